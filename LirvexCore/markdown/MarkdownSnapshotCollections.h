#pragma once

// The pipe tables and the resource groups of a parsed document, as the semantic snapshot holds
// them. Internal to the snapshot builder; the tree is only read.

#include "LirvexCore/editor/MarkdownSemanticTable.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/markdown/MarkdownResourceNodeClassification.h"

#include <string>
#include <string_view>
#include <vector>

struct cmark_node;

namespace lirvex {

class MarkdownSourceCoordinates;

struct MarkdownSnapshotResources {
    std::vector<MarkdownSemanticResourceGroup> resourceGroups;
    std::vector<MarkdownSemanticImageGroup> imageGroups;
    std::vector<MarkdownSemanticAttachment> attachments;
};

class MarkdownSnapshotCollections {
public:
    MarkdownSnapshotCollections(std::u16string_view source, const MarkdownSourceCoordinates& coordinates)
        : source_(source), coordinates_(coordinates) {}

    std::vector<MarkdownSemanticTable> collectTables(cmark_node* root) const;
    MarkdownSnapshotResources collectResources(cmark_node* root) const;
    // Runs of consecutive lines that hold only resources, inside a paragraph that also holds other text.
    std::vector<MarkdownResourceNodeClassification> lineResourceClassifications(cmark_node* paragraph) const;
    // The text and code of the node's descendants, a space for each line break.
    static std::string plainText(cmark_node* node);

private:
    std::u16string_view source_;
    const MarkdownSourceCoordinates& coordinates_;
};

}  // namespace lirvex
