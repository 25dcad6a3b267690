/*
 * Decides whether a parsed paragraph holds only resources. `classify` walks the paragraph's direct
 * children in order and records bare images, links whose only child is an image, and links to
 * local destinations. It gives nothing at the first child of any other kind, or at text that is
 * not blank. `wrappedImage` and `isLocalDestination` are the tests it applies to each link.
 */
#include "LirvexCore/markdown/MarkdownResourceNodeClassification.h"

#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/markdown/MarkdownTree.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace lirvex {
namespace {

// Decodes UTF-8 one code point at a time. U8_NEXT yields a negative value for a malformed
// sequence, so invalid bytes count as non-blank. Empty text counts as blank.
bool isAllWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

}  // namespace

bool MarkdownResourceNodeClassification::isLocalDestination(std::string_view destination) {
    if (destination.empty() || destination.starts_with('#') || destination.starts_with("mailto:")) return false;
    // A destination that does not parse as a URL is taken for a file name, not refused.
    const auto url = URL::parse(destination);
    // A relative reference such as "images/a.png" parses with an empty scheme and is local; one
    // with scheme "https" is not.
    return !url || url->scheme.empty() || url->scheme == "file";
}

cmark_node* MarkdownResourceNodeClassification::wrappedImage(cmark_node* link) {
    if (!MarkdownTree::isType(link, CMARK_NODE_LINK)) return nullptr;
    cmark_node* child = cmark_node_first_child(link);
    return MarkdownTree::isType(child, CMARK_NODE_IMAGE) && !cmark_node_next(child) ? child : nullptr;
}

std::optional<MarkdownResourceNodeClassification> MarkdownResourceNodeClassification::classify(cmark_node* paragraph) {
    if (!MarkdownTree::isType(paragraph, CMARK_NODE_PARAGRAPH)) return std::nullopt;
    MarkdownResourceNodeClassification result;
    for (cmark_node* child = cmark_node_first_child(paragraph); child; child = cmark_node_next(child)) {
        switch (cmark_node_get_type(child)) {
            // A bare image is its own source and has no outer link.
            case CMARK_NODE_IMAGE: result.items.emplace_back(ImageNode{child, child, nullptr}); break;
            case CMARK_NODE_LINK:
                // The image test comes before the destination test, so a link around an image
                // counts as an image even when its destination is remote.
                if (cmark_node* image = wrappedImage(child)) {
                    result.items.emplace_back(ImageNode{child, image, child});
                } else if (isLocalDestination(MarkdownTree::url(child))) {
                    result.items.emplace_back(Attachment{child});
                } else {
                    // A link to a non-local destination that wraps no image rejects the whole
                    // paragraph.
                    return std::nullopt;
                }
                break;
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK: break;
            case CMARK_NODE_TEXT:
                if (!isAllWhiteSpace(MarkdownTree::literal(child))) return std::nullopt;
                break;
            default: return std::nullopt;
        }
    }
    // A paragraph of only white space and breaks holds no resource, so it gets no classification.
    if (result.items.empty()) return std::nullopt;
    return result;
}

std::size_t MarkdownResourceNodeClassification::imageCount() const {
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const Item& item) {
        return std::holds_alternative<ImageNode>(item);
    }));
}

}  // namespace lirvex
