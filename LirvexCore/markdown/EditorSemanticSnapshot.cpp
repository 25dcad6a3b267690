/*
 * Holds one checked description of a Markdown text. The constructor takes the parts and derives
 * any navigation or projection list that is not given, together with its running maximum ends. It
 * then runs check once and stores the verdict in installationIsValid_. Each navigation or
 * projection list is ordered by start, and its running maxima say how far the ranges up to each
 * index reach. canInstall joins the stored verdict with an identity and length match. reidentified
 * changes only the identity, which check never reads, so the copied verdict still holds.
 */
#include "LirvexCore/markdown/EditorSemanticSnapshot.h"

#include <algorithm>

namespace lirvex {
namespace {

using Int = std::int64_t;
using BlockCase = MarkdownSemanticBlockKind::Case;

// A range is inside a text of `length` units when it starts at 0 or later, is at least
// `minimumLength` long, and ends at or before `length`. A minimum of 0 admits empty ranges and 1
// refuses them. With length 5, {3,2} ends at 5 and passes, while {4,2} ends at 6 and fails.
bool inside(NSRange r, Int length, Int minimumLength) {
    return r.location >= 0 && r.length >= minimumLength && r.upperBound() <= length;
}
// The ends are inclusive, so equal ranges pass, and so does an empty inner range at the outer end.
bool within(NSRange inner, NSRange outer) {
    return inner.location >= outer.location && inner.upperBound() <= outer.upperBound();
}

// Entry i is the largest end among values 0 through i. Ends 5, 3, 8 give 5, 5, 8. An empty input
// gives an empty result. The start at 0 matches what check recomputes.
template <class T, class End>
std::vector<Int> runningMaxEnds(const std::vector<T>& values, End end) {
    std::vector<Int> result;
    result.reserve(values.size());
    Int maximum = 0;
    for (const auto& value : values) {
        maximum = std::max(maximum, end(value));
        result.push_back(maximum);
    }
    return result;
}

Int blockEnd(const MarkdownSemanticBlock& b) { return b.range.upperBound(); }
Int rangeEnd(const MarkdownSemanticRange& r) { return r.range.upperBound(); }

// Lists, table headers, rows and cells, footnote definitions and any other kind fall to default
// and are not navigation blocks.
bool isNavigationKind(BlockCase kind) {
    switch (kind) {
        case BlockCase::heading:
        case BlockCase::paragraph:
        case BlockCase::blockQuote:
        case BlockCase::listItem:
        case BlockCase::codeBlock:
        case BlockCase::htmlBlock:
        case BlockCase::thematicBreak:
        case BlockCase::table: return true;
        default: return false;
    }
}

// Sorted by start, then shorter first. The stable sort keeps the input order of blocks with equal
// ranges. Ordering by start is what check requires of the navigation list.
std::vector<MarkdownSemanticBlock> navigationBlocksOf(const std::vector<MarkdownSemanticBlock>& blocks) {
    std::vector<MarkdownSemanticBlock> result;
    for (const auto& block : blocks) {
        if (isNavigationKind(block.kind.kind)) result.push_back(block);
    }
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        if (a.range.location != b.range.location) return a.range.location < b.range.location;
        return a.range.length < b.range.length;
    });
    return result;
}

std::vector<Int> navigationPrefixMaxEndsOf(const std::vector<MarkdownSemanticBlock>& blocks) {
    return runningMaxEnds(blocks, blockEnd);
}
std::vector<Int> projectionPrefixMaxEndsOf(const std::vector<MarkdownSemanticRange>& ranges) {
    return runningMaxEnds(ranges, rangeEnd);
}

}  // namespace

EditorSemanticSnapshot::EditorSemanticSnapshot(
    EditorSemanticSnapshotIdentity identity, Int utf16Length, std::vector<MarkdownSemanticBlock> blocks,
    std::vector<MarkdownSemanticLine> lines, std::vector<MarkdownSemanticMermaidBlock> mermaidBlocks,
    std::vector<MarkdownSemanticTable> tables, std::vector<MarkdownSemanticResourceGroup> resourceGroups,
    std::vector<MarkdownSemanticImageGroup> imageGroups, std::vector<MarkdownSemanticAttachment> attachments,
    std::vector<MarkdownSemanticRange> ranges, std::vector<OutlineItem> outline, MarkdownMappingDiagnostics mapping,
    std::optional<std::vector<MarkdownSemanticBlock>> navigationBlocks,
    std::optional<std::vector<Int>> navigationPrefixMaxEnds,
    std::optional<std::vector<MarkdownSemanticRange>> projectionRanges,
    std::optional<std::vector<Int>> projectionPrefixMaxEnds, Int rejectedProjectionRangeCount)
    : identity_(std::move(identity)),
      utf16Length_(utf16Length),
      blocks_(std::move(blocks)),
      lines_(std::move(lines)),
      mermaidBlocks_(std::move(mermaidBlocks)),
      tables_(std::move(tables)),
      resourceGroups_(std::move(resourceGroups)),
      imageGroups_(std::move(imageGroups)),
      attachments_(std::move(attachments)),
      ranges_(std::move(ranges)),
      rejectedProjectionRangeCount_(rejectedProjectionRangeCount),
      outline_(std::move(outline)),
      mapping_(std::move(mapping)) {
    // A given list is taken as it is, not sorted or refiltered. If it is out of order or its
    // maxima disagree, check fails and the snapshot cannot be installed.
    navigationBlocks_ = navigationBlocks ? std::move(*navigationBlocks) : navigationBlocksOf(blocks_);
    navigationPrefixMaxEnds_ =
        navigationPrefixMaxEnds ? std::move(*navigationPrefixMaxEnds) : navigationPrefixMaxEndsOf(navigationBlocks_);
    // A derived projection list drops only block-role ranges and keeps the order of ranges_. check
    // still requires every projection range to be non-empty and ordered by start.
    if (projectionRanges) {
        projectionRanges_ = std::move(*projectionRanges);
    } else {
        for (const auto& range : ranges_) {
            if (range.role != MarkdownSemanticRole::block) projectionRanges_.push_back(range);
        }
    }
    projectionPrefixMaxEnds_ =
        projectionPrefixMaxEnds ? std::move(*projectionPrefixMaxEnds) : projectionPrefixMaxEndsOf(projectionRanges_);
    // Runs last, once every member is set, because check reads all of them. Nothing changes the
    // parts afterwards, so the verdict stays current.
    installationIsValid_ = check();
}

// Returns false at the first broken rule. Ranges must lie inside the text, listed orders must
// hold, and the diagnostics must show every positioned node verified.
bool EditorSemanticSnapshot::check() const {
    const Int L = utf16Length_;
    // Entry i of the maxima belongs to entry i of its list, so the lengths must match.
    if (navigationBlocks_.size() != navigationPrefixMaxEnds_.size()) return false;
    if (projectionRanges_.size() != projectionPrefixMaxEnds_.size()) return false;
    {
        Int maximum = 0;
        Int previous = 0;
        for (std::size_t i = 0; i < navigationBlocks_.size(); ++i) {
            const NSRange r = navigationBlocks_[i].range;
            // Starts may repeat but never go back, and each stored maximum must equal the one
            // recomputed here.
            if (!inside(r, L, 0) || (i > 0 && r.location < previous)) return false;
            previous = r.location;
            maximum = std::max(maximum, r.upperBound());
            if (navigationPrefixMaxEnds_[i] != maximum) return false;
        }
    }
    {
        Int maximum = 0;
        Int previous = 0;
        for (std::size_t i = 0; i < projectionRanges_.size(); ++i) {
            const auto& p = projectionRanges_[i];
            // Projection ranges are never block-role and never empty, unlike the navigation
            // blocks, which may be empty.
            if (p.role == MarkdownSemanticRole::block || !inside(p.range, L, 1)) return false;
            if (i > 0 && p.range.location < previous) return false;
            previous = p.range.location;
            maximum = std::max(maximum, p.range.upperBound());
            if (projectionPrefixMaxEnds_[i] != maximum) return false;
        }
    }
    // One rejected source position, or a positioned node left unverified, is enough to make the
    // whole snapshot uninstallable.
    if (mapping_.positionedNodeCount != mapping_.verifiedNodeCount || !mapping_.rejectedPositions.empty()) return false;
    // An empty text may have no lines, but any other text needs a first line starting at offset 0.
    if (L != 0 && (lines_.empty() || lines_.front().contentRange.location != 0)) return false;
    for (const auto& r : ranges_) {
        if (!inside(r.range, L, 0)) return false;
    }
    for (const auto& b : blocks_) {
        if (!inside(b.range, L, 0)) return false;
    }
    for (const auto& m : mermaidBlocks_) {
        // Mermaid line numbers are 1-based, and a block may start and end on the same line.
        if (!inside(m.range, L, 1) || !within(m.contentRange, m.range)) return false;
        if (m.startLine < 1 || m.startLine > m.endLine) return false;
    }
    for (const auto& t : tables_) {
        // The first row must be the header, and every row has exactly one cell per column
        // alignment.
        if (t.alignments.empty() || !inside(t.range, L, 0) || !within(t.delimiterRange, t.range)) return false;
        if (t.rows.empty() || !t.rows.front().isHeader) return false;
        for (const auto& row : t.rows) {
            if (!within(row.range, t.range) || row.cells.size() != t.alignments.size()) return false;
            for (const auto& cell : row.cells) {
                if (!within(cell.range, row.range)) return false;
            }
        }
    }
    for (const auto& g : resourceGroups_) {
        // Every resource group needs at least one item and at least one source line, and each line
        // number is 1 or more.
        if (!inside(g.range, L, 0) || g.items.empty() || g.sourceLines.empty()) return false;
        for (Int line : g.sourceLines) {
            if (line < 1) return false;
        }
        for (const auto& item : g.items) {
            const NSRange r = item.range();
            if (r.length < 1 || !within(r, g.range)) return false;
        }
    }
    for (const auto& g : imageGroups_) {
        if (!inside(g.range, L, 0) || g.images.empty()) return false;
        for (const auto& image : g.images) {
            if (image.range.length < 1 || !within(image.range, g.range)) return false;
        }
    }
    for (const auto& a : attachments_) {
        if (!inside(a.range, L, 1)) return false;
    }
    {
        Int previous = 0;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const auto& line = lines_[i];
            // Line numbers must run 1, 2, 3… with no gap, so a line missing from the list fails
            // the whole snapshot.
            if (line.number != static_cast<Int>(i) + 1 || !inside(line.contentRange, L, 0)) return false;
            if (i > 0 && line.contentRange.location < previous) return false;
            previous = line.contentRange.location;
        }
    }
    for (const auto& item : outline_) {
        if (item.level < 1 || item.level > 6) return false;
        if (item.line < 1 || item.line > static_cast<Int>(lines_.size())) return false;
        const auto& kinds = lines_[static_cast<std::size_t>(item.line - 1)].blockKinds;
        if (std::find(kinds.begin(), kinds.end(), MarkdownSemanticBlockKind::heading(item.level)) == kinds.end()) {
            return false;
        }
    }
    return true;
}

// Bundles the identity, the text length, the class's schema version constant and the mapping
// diagnostics.
EditorSemanticMappingIdentity EditorSemanticSnapshot::mappingIdentity() const {
    return {identity_, utf16Length_, mappingSchemaVersion, mapping_};
}

// All three must hold. A valid snapshot offered under another identity, or for a text of another
// length, is refused.
bool EditorSemanticSnapshot::canInstall(const EditorSemanticSnapshotIdentity& as, Int utf16Length) const {
    return installationIsValid_ && as == identity_ && utf16Length == utf16Length_;
}

// The copy keeps installationIsValid_ unchanged, which is sound because check never reads the
// identity.
EditorSemanticSnapshot EditorSemanticSnapshot::reidentified(const EditorSemanticSnapshotIdentity& as) const {
    EditorSemanticSnapshot copy = *this;
    copy.identity_ = as;
    return copy;
}

}  // namespace lirvex
