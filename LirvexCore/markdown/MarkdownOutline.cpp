/*
 * Parses a text with default options and no extensions, then walks the tree and collects each
 * heading's level, its plain title and its start line. currentIndex then picks, from that list,
 * the heading that a given line falls under.
 */
#include "LirvexCore/markdown/MarkdownOutline.h"

#include "LirvexCore/markdown/MarkdownRenderer.h"
#include "LirvexCore/markdown/MarkdownTree.h"

#include <cmark-gfm.h>

namespace lirvex::MarkdownOutline {
std::vector<OutlineItem> extract(std::string_view markdown) {
    // A text whose references could expand past their budget is not parsed, as for the renderer.
    const auto parsed = MarkdownParse::of(markdown, CMARK_OPT_DEFAULT, {});
    // A refused parse gives an empty outline.
    if (!parsed) return {};
    return extract(parsed->root());
}

std::vector<OutlineItem> extract(cmark_node* root) {
    std::vector<OutlineItem> items;
    const auto iter = MarkdownTree::iterate(root);
    if (!iter) return items;
    std::optional<std::string> title;
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        const cmark_node_type type = cmark_node_get_type(node);
        if (type == CMARK_NODE_HEADING) {
            if (event == CMARK_EVENT_ENTER) {
                // Entering a heading starts an empty title. Text, code spans and breaks inside the
                // heading append to it until the heading is exited.
                title.emplace();
            } else if (event == CMARK_EVENT_EXIT && title) {
                items.push_back({cmark_node_get_heading_level(node), std::string(MarkdownTree::trimmedOfBlanks(*title)),
                                 cmark_node_get_start_line(node)});
                title.reset();
            }
            continue;
        }
        if (event != CMARK_EVENT_ENTER || !title) continue;
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
            if (const char* literal = cmark_node_get_literal(node)) title->append(literal);
        } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
            // Soft and hard breaks become one space, so a heading that spans lines reads as one
            // line.
            title->push_back(' ');
        }
    }
    return items;
}

std::optional<std::size_t> currentIndex(const std::vector<OutlineItem>& outline, std::int64_t topLine) {
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < outline.size(); ++i) {
        if (outline[i].line <= topLine) index = i;
    }
    return index;
}

}  // namespace lirvex::MarkdownOutline
