#pragma once

// What the cmark-gfm command does for a text, in-process: the library's own parse with the
// renderer's options and extensions, and its HTML render. The baseline of the in-process Markdown
// benchmarks.

#include "LirvexCore/LirvexCore.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace lirvex::bench {

// The size of the HTML the library makes of `markdown`.
inline std::size_t libraryHTML(const std::string& markdown) {
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    cmark_parser* parser = cmark_parser_new(MarkdownRenderer::options);
    for (const char* name : {"table", "strikethrough", "tasklist", "autolink", "tagfilter"}) {
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* root = cmark_parser_finish(parser);
    char* html = cmark_render_html(root, MarkdownRenderer::options, cmark_parser_get_syntax_extensions(parser));
    const std::size_t size = std::strlen(html);
    std::free(html);
    cmark_node_free(root);
    cmark_parser_free(parser);
    return size;
}

}  // namespace lirvex::bench
