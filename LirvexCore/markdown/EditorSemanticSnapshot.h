#pragma once

// The structural description of one Markdown text at one revision: blocks, one record per line,
// Mermaid blocks, tables, resources, semantic ranges, the heading outline and how the parser's
// positions mapped onto the text. Immutable; whether its parts agree with each other and lie inside
// the text is decided once, when the value is made, and a value that fails can never be installed.

#include "LirvexCore/editor/MarkdownMappingDiagnostics.h"
#include "LirvexCore/editor/MarkdownParserConfiguration.h"
#include "LirvexCore/editor/MarkdownSemanticBlock.h"
#include "LirvexCore/editor/MarkdownSemanticMermaidBlock.h"
#include "LirvexCore/editor/MarkdownSemanticRange.h"
#include "LirvexCore/editor/MarkdownSemanticTable.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/markdown/MarkdownOutline.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct cmark_node;

namespace lirvex {

namespace MarkdownTree {
class Allowance;
}

class MarkdownSourceCoordinates;

class EditorSemanticSnapshot {
public:
    static constexpr std::int64_t mappingSchemaVersion = 5;

    // Absent navigation and projection lists (and their running maxima) are derived from `blocks`
    // and `ranges`; given ones are used unchanged and then checked.
    EditorSemanticSnapshot(EditorSemanticSnapshotIdentity identity, std::int64_t utf16Length,
                           std::vector<MarkdownSemanticBlock> blocks, std::vector<MarkdownSemanticLine> lines,
                           std::vector<MarkdownSemanticMermaidBlock> mermaidBlocks,
                           std::vector<MarkdownSemanticTable> tables,
                           std::vector<MarkdownSemanticResourceGroup> resourceGroups,
                           std::vector<MarkdownSemanticImageGroup> imageGroups,
                           std::vector<MarkdownSemanticAttachment> attachments,
                           std::vector<MarkdownSemanticRange> ranges, std::vector<OutlineItem> outline,
                           MarkdownMappingDiagnostics mapping,
                           std::optional<std::vector<MarkdownSemanticBlock>> navigationBlocks = std::nullopt,
                           std::optional<std::vector<std::int64_t>> navigationPrefixMaxEnds = std::nullopt,
                           std::optional<std::vector<MarkdownSemanticRange>> projectionRanges = std::nullopt,
                           std::optional<std::vector<std::int64_t>> projectionPrefixMaxEnds = std::nullopt,
                           std::int64_t rejectedProjectionRangeCount = 0);

    // Describes `source` as parsed into `root` (with source positions). Reads the tree only; fills
    // the coordinates' range cache. Never fails: what cannot be verified becomes diagnostics. Only
    // running out of memory throws (std::bad_alloc).
    static EditorSemanticSnapshot build(cmark_node* root, const EditorSemanticSnapshotIdentity& identity,
                                        std::u16string_view source, const MarkdownSourceCoordinates& coordinates);
    // The same within `allowance` (a document's passes, MarkdownTree.h), which what the value
    // holds is taken from: none as soon as a part would pass what is left, or when memory runs
    // out. A part whose size can grow faster than the text (the block kinds of every line) is
    // weighed before it is made, and so is each range.
    static std::optional<EditorSemanticSnapshot> build(cmark_node* root, const EditorSemanticSnapshotIdentity& identity,
                                                       std::u16string_view source,
                                                       const MarkdownSourceCoordinates& coordinates,
                                                       MarkdownTree::Allowance allowance);

    const EditorSemanticSnapshotIdentity& identity() const { return identity_; }
    std::int64_t utf16Length() const { return utf16Length_; }
    const std::vector<MarkdownSemanticBlock>& blocks() const { return blocks_; }
    const std::vector<MarkdownSemanticBlock>& navigationBlocks() const { return navigationBlocks_; }
    const std::vector<std::int64_t>& navigationPrefixMaxEnds() const { return navigationPrefixMaxEnds_; }
    const std::vector<MarkdownSemanticLine>& lines() const { return lines_; }
    const std::vector<MarkdownSemanticMermaidBlock>& mermaidBlocks() const { return mermaidBlocks_; }
    const std::vector<MarkdownSemanticTable>& tables() const { return tables_; }
    const std::vector<MarkdownSemanticResourceGroup>& resourceGroups() const { return resourceGroups_; }
    const std::vector<MarkdownSemanticImageGroup>& imageGroups() const { return imageGroups_; }
    const std::vector<MarkdownSemanticAttachment>& attachments() const { return attachments_; }
    const std::vector<MarkdownSemanticRange>& ranges() const { return ranges_; }
    const std::vector<MarkdownSemanticRange>& projectionRanges() const { return projectionRanges_; }
    const std::vector<std::int64_t>& projectionPrefixMaxEnds() const { return projectionPrefixMaxEnds_; }
    std::int64_t rejectedProjectionRangeCount() const { return rejectedProjectionRangeCount_; }
    const std::vector<OutlineItem>& outline() const { return outline_; }
    const MarkdownMappingDiagnostics& mapping() const { return mapping_; }

    bool isInstallable() const { return installationIsValid_; }
    EditorSemanticMappingIdentity mappingIdentity() const;
    // Consistent, made for exactly this identity, and for a text of this length.
    bool canInstall(const EditorSemanticSnapshotIdentity& as, std::int64_t utf16Length) const;
    // The same description under another identity; nothing is recomputed.
    EditorSemanticSnapshot reidentified(const EditorSemanticSnapshotIdentity& as) const;

    friend bool operator==(const EditorSemanticSnapshot&, const EditorSemanticSnapshot&) = default;

private:
    bool check() const;

    EditorSemanticSnapshotIdentity identity_;
    std::int64_t utf16Length_ = 0;
    std::vector<MarkdownSemanticBlock> blocks_;
    std::vector<MarkdownSemanticBlock> navigationBlocks_;
    std::vector<std::int64_t> navigationPrefixMaxEnds_;
    std::vector<MarkdownSemanticLine> lines_;
    std::vector<MarkdownSemanticMermaidBlock> mermaidBlocks_;
    std::vector<MarkdownSemanticTable> tables_;
    std::vector<MarkdownSemanticResourceGroup> resourceGroups_;
    std::vector<MarkdownSemanticImageGroup> imageGroups_;
    std::vector<MarkdownSemanticAttachment> attachments_;
    std::vector<MarkdownSemanticRange> ranges_;
    std::vector<MarkdownSemanticRange> projectionRanges_;
    std::vector<std::int64_t> projectionPrefixMaxEnds_;
    std::int64_t rejectedProjectionRangeCount_ = 0;
    std::vector<OutlineItem> outline_;
    MarkdownMappingDiagnostics mapping_;
    bool installationIsValid_ = false;
};

}  // namespace lirvex
