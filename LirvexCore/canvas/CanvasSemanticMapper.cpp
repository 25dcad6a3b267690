/*
 * Maps source positions onto a shared semantic snapshot by binary searches over its navigation
 * blocks and line starts. Lookups by index and by range need the blocks sorted by start location,
 * and the lookup by line needs them sorted by start line. location picks the innermost block
 * holding an index, exactLocation matches a block's exact range, and nearestLocation matches a
 * start line. All of them build their result through locationIn, which clamps the offset into the
 * block and takes the line from lineOf.
 */
#include "LirvexCore/canvas/CanvasSemanticMapper.h"

#include <algorithm>
#include <iterator>

namespace lirvex {

namespace {
std::int64_t blockLocation(const MarkdownSemanticBlock& block) { return block.range.location; }
}  // namespace

std::int64_t CanvasSemanticMapper::lineOf(std::int64_t index) const {
    const auto& lines = snapshot_->lines();
    auto after = std::ranges::upper_bound(lines, index, {},
                                          [](const MarkdownSemanticLine& line) { return line.contentRange.location; });
    return std::max<std::int64_t>(1, after - lines.begin());
}

CanvasSourceLocation CanvasSemanticMapper::locationIn(const MarkdownSemanticBlock& block, std::int64_t index,
                                                      CanvasMappingPrecision precision) const {
    // The offset is clamped into [0, length]: for a block at 100 of length 20, index 130 gives 20
    // and index 90 gives 0. The line is computed from the index as passed.
    return {
        .blockRange = block.range,
        .utf16OffsetInBlock = std::min(block.range.length, std::max<std::int64_t>(index - block.range.location, 0)),
        .line = lineOf(index),
        .precision = precision,
    };
}

// Nested blocks such as a list and its first item can share a start, so the loop scans every block
// with that start for one of the same length. If none matches, the result is absent.
std::optional<CanvasSourceLocation> CanvasSemanticMapper::exactLocation(NSRange blockRange,
                                                                       std::int64_t utf16OffsetInBlock) const {
    const auto& blocks = anchorBlocks();
    auto it = std::ranges::lower_bound(blocks, blockRange.location, {}, blockLocation);
    for (; it != blocks.end() && it->range.location == blockRange.location; ++it) {
        if (it->range.length == blockRange.length) {
            auto offset = std::min(blockRange.length, std::max<std::int64_t>(utf16OffsetInBlock, 0));
            return locationIn(*it, blockRange.location + offset, CanvasMappingPrecision::exact);
        }
    }
    return std::nullopt;
}

std::optional<CanvasSourceLocation> CanvasSemanticMapper::nearestLocation(std::int64_t blockStartingAtLine) const {
    const auto& blocks = anchorBlocks();
    // std::equal_range rather than the ranges form, whose subrange clang 14 cannot use with libstdc++ 12.
    struct ByStartLine {
        // equal_range compares in both directions (element against value and value against
        // element), so both overloads are required.
        bool operator()(const MarkdownSemanticBlock& block, std::int64_t line) const { return block.startLine < line; }
        bool operator()(std::int64_t line, const MarkdownSemanticBlock& block) const { return line < block.startLine; }
    };
    auto [first, last] = std::equal_range(blocks.begin(), blocks.end(), blockStartingAtLine, ByStartLine{});
    const MarkdownSemanticBlock* chosen = nullptr;
    if (first != last) {
        // A list and its first item start on the same line; the item is the closer target.
        chosen = &*std::min_element(first, last, [](const auto& a, const auto& b) { return a.range.length < b.range.length; });
    } else if (first != blocks.begin()) {
        // first is where blocks starting after the line begin, so the block before it is the last
        // one starting before the line.
        chosen = &*std::prev(first);
    } else {
        // Every block starts after the requested line.
        return std::nullopt;
    }
    return locationIn(*chosen, chosen->range.location, CanvasMappingPrecision::nearestPrecedingBlock);
}

std::optional<CanvasSourceLocation> CanvasSemanticMapper::location(std::int64_t atCharacterIndex) const {
    const auto& blocks = anchorBlocks();
    const auto& prefixMaxEnds = snapshot_->navigationPrefixMaxEnds();
    auto length = snapshot_->utf16Length();
    if (length <= 0 || blocks.empty()) return std::nullopt;
    // For example, with a length of 50, index -5 becomes 0 and index 1000 becomes 49.
    auto index = std::clamp<std::int64_t>(atCharacterIndex, 0, length - 1);

    // Blocks before the first whose running maximum end passes the index all end at or before it.
    auto from = static_cast<std::size_t>(std::ranges::upper_bound(prefixMaxEnds, index) - prefixMaxEnds.begin());
    const MarkdownSemanticBlock* innermost = nullptr;
    // Since blocks are sorted by start, the scan stops at the first block starting after the
    // index. Only a strictly shorter block replaces the current one, so among blocks of equal
    // length the earlier one is kept.
    for (auto i = from; i < blocks.size() && blocks[i].range.location <= index; ++i) {
        const auto& block = blocks[i];
        if (index < block.range.upperBound() && (!innermost || block.range.length < innermost->range.length)) {
            innermost = &block;
        }
    }
    if (innermost) return locationIn(*innermost, index, CanvasMappingPrecision::exact);

    // The index falls in a gap between blocks, so the result is the last block starting at or
    // before it, or the first block if all start later. For blocks 0–10 and 20–30, index 15 maps
    // to the start of the block at 0.
    auto after = std::ranges::upper_bound(blocks, index, {}, blockLocation);
    const auto& preceding = after == blocks.begin() ? blocks.front() : *std::prev(after);
    return locationIn(preceding, preceding.range.location, CanvasMappingPrecision::nearestPrecedingBlock);
}

std::optional<std::int64_t> CanvasSemanticMapper::blockStartLine(NSRange blockRange) const {
    // Offset 0 makes the reported line the line of the block's own start.
    auto found = exactLocation(blockRange, 0);
    if (!found) return std::nullopt;
    return found->line;
}

}  // namespace lirvex
