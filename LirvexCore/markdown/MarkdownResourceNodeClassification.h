#pragma once

// Whether a parsed paragraph holds nothing but resources (images, images wrapped in links, links
// to files beside the document), and which, in order. The nodes point into the parsed tree: a
// classification is valid only while that tree lives unchanged, so it is computed when needed and
// never kept.

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

struct cmark_node;

namespace lirvex {

struct MarkdownResourceNodeClassification {
    struct ImageNode {
        cmark_node* source = nullptr;     // what stands in the paragraph: the image, or the link around it
        cmark_node* image = nullptr;
        cmark_node* outerLink = nullptr;  // none for a bare image

        friend bool operator==(const ImageNode&, const ImageNode&) = default;
    };
    // A link to a local destination.
    struct Attachment {
        cmark_node* node = nullptr;

        friend bool operator==(const Attachment&, const Attachment&) = default;
    };
    using Item = std::variant<ImageNode, Attachment>;

    std::vector<Item> items;  // never empty

    // Nothing unless `paragraph` is a paragraph whose direct children are only resources, white
    // space and line breaks, with at least one resource.
    static std::optional<MarkdownResourceNodeClassification> classify(cmark_node* paragraph);

    // A link destination that names a file beside the document: not empty, no anchor, no mail
    // address, and either no URL at all, a relative reference or a "file" URL.
    static bool isLocalDestination(std::string_view destination);
    // The link whose only child is an image, or nothing.
    static cmark_node* wrappedImage(cmark_node* link);

    std::size_t imageCount() const;

    friend bool operator==(const MarkdownResourceNodeClassification&, const MarkdownResourceNodeClassification&) = default;
};

}  // namespace lirvex
