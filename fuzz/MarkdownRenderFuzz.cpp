// Random Markdown through the renderer and every pass: nothing crashes, the HTML is well-formed
// UTF-8 with no source-position attribute left, and the passes add only markup: with no highlight
// marker in the text, the HTML's text outside tags is exactly that of the library's own HTML.
// Links: lirvex_markdown
#include "LirvexCore/markdown/Markdown.h"
#include "LirvexCore/foundation/Unicode.h"
#include "fuzz/FuzzSupport.h"

#include <cmark-gfm.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using lirvex::fuzz::check;

std::string outsideTags(const std::string& html) {
    std::string text;
    bool inTag = false;
    for (char c : html) {
        if (c == '<') inTag = true;
        if (!inTag) text.push_back(c);
        if (c == '>') inTag = false;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const lirvex::MarkdownRenderer renderer;
    const std::string html = renderer.render(text);
    check(lirvex::Unicode::isValidUTF8(html), "the HTML is well-formed UTF-8", text, html);
    if (text.find("sourcepos") == std::string::npos) {
        check(html.find("data-sourcepos") == std::string::npos, "no source position is left", text, html);
    }

    auto parse = lirvex::MarkdownRenderer::parse(text);
    if (!parse) {
        check(html.empty(), "a text the parse refuses renders nothing", text, html);
        return 0;
    }
    std::size_t blocks = 0;
    for (cmark_node* child = cmark_node_first_child(parse->root()); child; child = cmark_node_next(child)) ++blocks;
    check(renderer.renderBlocks(text).size() <= blocks, "at most one fragment per top-level block");

    if (!lirvex::MarkdownRenderer::containsHighlightMarker(text)) {
        char* plain = cmark_render_html_with_mem(parse->root(), lirvex::MarkdownRenderer::options, parse->extensions(),
                                                 cmark_get_default_mem_allocator());
        const std::string library = lirvex::MarkdownRenderer::rewriteSourcePositions(plain ? plain : "");
        std::free(plain);
        check(outsideTags(html) == outsideTags(library), "the passes change markup only", library, html);
    }
    return 0;
}
