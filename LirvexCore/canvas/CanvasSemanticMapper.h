#pragma once

// Source positions (a character index, a line, a block range and offset) onto the navigation
// blocks of a document's semantic snapshot. Pure look-ups over the snapshot's sorted blocks, their
// running maximum ends and the line starts; callable from any thread.

#include "LirvexCore/canvas/CanvasSourceLocation.h"
#include "LirvexCore/editor/MarkdownSemanticBlock.h"
#include "LirvexCore/markdown/EditorSemanticSnapshot.h"
#include "LirvexCore/reading/SharedValue.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace lirvex {

class CanvasSemanticMapper {
public:
    explicit CanvasSemanticMapper(SharedValue<EditorSemanticSnapshot> snapshot) : snapshot_(std::move(snapshot)) {}

    const EditorSemanticSnapshot& snapshot() const { return *snapshot_; }
    // The blocks positions map onto: the snapshot's navigation blocks.
    const std::vector<MarkdownSemanticBlock>& anchorBlocks() const { return snapshot_->navigationBlocks(); }

    // The start of the shortest block starting at `line`, else of the last block starting before
    // it; always `nearestPrecedingBlock`, since a line names no position inside its block.
    std::optional<CanvasSourceLocation> nearestLocation(std::int64_t blockStartingAtLine) const;
    // The innermost block holding the index (clamped into the text), else the start of the block
    // before it (or of the first block).
    std::optional<CanvasSourceLocation> location(std::int64_t atCharacterIndex) const;
    // The position in the block with exactly this range, the offset held inside it.
    std::optional<CanvasSourceLocation> exactLocation(NSRange blockRange, std::int64_t utf16OffsetInBlock) const;
    std::optional<std::int64_t> blockStartLine(NSRange blockRange) const;

    friend bool operator==(const CanvasSemanticMapper&, const CanvasSemanticMapper&) = default;

private:
    std::int64_t lineOf(std::int64_t index) const;
    CanvasSourceLocation locationIn(const MarkdownSemanticBlock& block, std::int64_t index,
                                    CanvasMappingPrecision precision) const;

    SharedValue<EditorSemanticSnapshot> snapshot_;
};

}  // namespace lirvex
