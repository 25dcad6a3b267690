#pragma once

// The headings of a Markdown text in document order, and the heading a view's top line falls under.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct cmark_node;

namespace lirvex {

struct OutlineItem {
    std::int64_t level = 1;  // 1 to 6
    std::string title;       // the heading's plain text
    std::int64_t line = 1;   // where the heading starts (the text line of an underlined heading)

    friend bool operator==(const OutlineItem&, const OutlineItem&) = default;
};

namespace MarkdownOutline {

// Parsed without extensions, so a pipe table, for example, is not recognised here.
std::vector<OutlineItem> extract(std::string_view markdown);
// From a tree parsed with any options and extensions; the tree is only read.
std::vector<OutlineItem> extract(cmark_node* root);
// The last item starting at or before `topLine`; none when no item does.
std::optional<std::size_t> currentIndex(const std::vector<OutlineItem>& outline, std::int64_t topLine);

}  // namespace MarkdownOutline
}  // namespace lirvex
