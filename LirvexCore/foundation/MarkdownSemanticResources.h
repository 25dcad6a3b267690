#pragma once

// The images and attachments of the paragraphs of a Markdown text that hold only resources, as
// the semantic snapshot describes them. Plain values; strings compare by canonical equivalence.

#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/foundation/Unicode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lirvex {

namespace detail {
inline bool sameText(const std::string& a, const std::string& b) { return a == b || Unicode::canonicallyEqual(a, b); }
inline bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}
}  // namespace detail

struct MarkdownSemanticImage {
    NSRange range;                                    // the image's source, or that of the link around it
    std::string destination;                          // as the parser gives it; empty when none
    std::string alternativeText;                      // the description as plain text
    std::optional<std::string> title;                 // absent when none or empty
    std::optional<std::string> outerLinkDestination;  // the wrapping link's destination, when not empty

    friend bool operator==(const MarkdownSemanticImage& a, const MarkdownSemanticImage& b) {
        return a.range == b.range && detail::sameText(a.destination, b.destination) &&
               detail::sameText(a.alternativeText, b.alternativeText) && detail::sameText(a.title, b.title) &&
               detail::sameText(a.outerLinkDestination, b.outerLinkDestination);
    }
};

// A link to a local or relative file in a resource paragraph.
struct MarkdownSemanticAttachment {
    NSRange range;
    std::string destination;
    std::string label;  // the link text as plain text
    std::optional<std::string> title;

    friend bool operator==(const MarkdownSemanticAttachment& a, const MarkdownSemanticAttachment& b) {
        return a.range == b.range && detail::sameText(a.destination, b.destination) &&
               detail::sameText(a.label, b.label) && detail::sameText(a.title, b.title);
    }
};

// One item of a resource group: an image or an attachment, in this case order.
struct MarkdownSemanticResourceItem {
    std::variant<MarkdownSemanticImage, MarkdownSemanticAttachment> value;

    static MarkdownSemanticResourceItem image(MarkdownSemanticImage image) { return {std::move(image)}; }
    static MarkdownSemanticResourceItem attachment(MarkdownSemanticAttachment attachment) {
        return {std::move(attachment)};
    }

    const NSRange& range() const {
        return std::visit([](const auto& item) -> const NSRange& { return item.range; }, value);
    }
    const std::string& destination() const {
        return std::visit([](const auto& item) -> const std::string& { return item.destination; }, value);
    }

    friend bool operator==(const MarkdownSemanticResourceItem&, const MarkdownSemanticResourceItem&) = default;
};

// The resources of one paragraph that holds nothing else.
struct MarkdownSemanticResourceGroup {
    NSRange range;  // from the start of the first item to the end of the last
    std::vector<MarkdownSemanticResourceItem> items;
    std::vector<std::int64_t> sourceLines;  // the items' lines, consecutive repeats dropped

    friend bool operator==(const MarkdownSemanticResourceGroup&, const MarkdownSemanticResourceGroup&) = default;
};

}  // namespace lirvex
