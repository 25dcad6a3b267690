/*
 * Flattens Markdown into plain reading text by walking the parsed tree once, in document order.
 * Text and inline code add their literals, code blocks add theirs, soft and hard breaks add a
 * space or a line feed, and every other inline node adds nothing of its own. Paragraphs, headings
 * and code blocks each start with an empty line, except the first.
 */
#include "LirvexCore/markdown/ReferenceMarkdownRenderer.h"

#include "LirvexCore/markdown/MarkdownRenderer.h"

#include <cmark-gfm.h>

namespace lirvex::ReferenceMarkdownRenderer {
namespace {

bool isBlock(cmark_node* node) { return (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK; }

// Blocks whose own content is text: a separator goes before each one but the first.
bool holdsText(cmark_node_type type) {
    return type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING || type == CMARK_NODE_CODE_BLOCK;
}

}  // namespace

ReferenceMarkdownContent render(std::string_view markdown, MarkdownRenderProfile /*profile*/) {
    // A text whose references could expand past their budget is not parsed: it stays as written.
    const auto parsed = MarkdownParse::of(markdown, CMARK_OPT_DEFAULT, {});
    if (!parsed) return {std::string(markdown), MarkdownRenderProfile::referenceReadOnly};
    cmark_node* document = parsed->root();
    std::string text;
    text.reserve(markdown.size());
    bool started = false;
    cmark_iter* iter = cmark_iter_new(document);
    // With no iterator the loop never runs and an empty text comes back. Example: "# A\n\nb
    // *c*\nd" gives "A", then "\n\n" before the paragraph, "b ", "c" from inside the emphasis, a
    // space for the soft break and "d", which makes "A\n\nb c d".
    for (cmark_event_type event; iter && (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter);
        const cmark_node_type type = cmark_node_get_type(node);
        if (isBlock(node)) {
            if (holdsText(type)) {
                if (started) text.append("\n\n");
                started = true;
            }
            if (type == CMARK_NODE_CODE_BLOCK) {
                std::string_view code = cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "";
                // Only one final line feed is removed, so a literal ending in two line feeds keeps
                // one.
                if (code.ends_with('\n')) code.remove_suffix(1);
                text.append(code);
            }
            continue;
        }
        switch (type) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
                if (const char* literal = cmark_node_get_literal(node)) text.append(literal);
                break;
            case CMARK_NODE_SOFTBREAK: text.push_back(' '); break;
            case CMARK_NODE_LINEBREAK: text.push_back('\n'); break;
            default: break;
        }
    }
    if (iter) cmark_iter_free(iter);
    return {std::move(text), MarkdownRenderProfile::referenceReadOnly};
}

}  // namespace lirvex::ReferenceMarkdownRenderer
