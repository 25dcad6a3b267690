/*
 * Parses with the core renderer, renders the tree to HTML with its options and extensions, and
 * copies out the C string before freeing it.
 */
#include "LirvexQuickLook/QuickLookRendering.h"

#include "LirvexCore/markdown/MarkdownRenderer.h"

#include <cmark-gfm.h>

#include <cstdlib>

namespace lirvex {

std::string renderMarkdownDocument(std::string_view markdown) {
    auto parse = MarkdownRenderer::parse(markdown);
    if (!parse) return {};
    char* html = cmark_render_html(parse->root(), MarkdownRenderer::options, parse->extensions());
    if (!html) return {};
    std::string out(html);
    std::free(html);
    return out;
}

}  // namespace lirvex
