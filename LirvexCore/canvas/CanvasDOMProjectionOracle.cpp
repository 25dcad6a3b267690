/*
 * Maps an exact source position to a DOM text position inside one segment of a rendered block's
 * projection, and maps it back. navigationTarget confirms the location against the snapshot, then
 * walks the entries in page order for the first segment that maps it. sourceLocation finds the
 * reported block and segment, checks the page's length and digest, maps the offset back and
 * confirms the block through the semantic mapper. Both directions require the final source index
 * to be a grapheme boundary. sourceLocation answers the mapper's nearest location for the block
 * line whenever a check fails.
 */
#include "LirvexCore/canvas/CanvasDOMProjectionOracle.h"

#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/foundation/Unicode.h"

#include <algorithm>

namespace lirvex::canvas_detail {

namespace {

// A position a caret can stand on: never between the halves of a surrogate pair or inside a
// combining sequence, so a mapped position always names a whole character.
bool isComposedCharacterBoundary(std::u16string_view source, std::int64_t index) {
    // Indices outside 0 through source.size() are rejected before the grapheme test; the end of
    // the text, where the index equals size, counts as a position.
    if (index < 0 || index > static_cast<std::int64_t>(source.size())) return false;
    return Unicode::isGraphemeBoundary(source, static_cast<std::size_t>(index));
}

// Boundaries map only exact offsets, so an offset lying between two listed boundaries finds none
// and yields null. `side` chooses which coordinate is matched, and the first boundary with that
// value wins.
const MarkdownDOMProjectionBoundary* boundaryWhere(const MarkdownDOMProjectionSegment& segment,
                                                   std::int64_t MarkdownDOMProjectionBoundary::*side,
                                                   std::int64_t offset) {
    const auto& boundaries = segment.mapping.boundaries();
    auto found = std::ranges::find(boundaries, offset, side);
    return found == boundaries.end() ? nullptr : &*found;
}

// The DOM offset showing `sourceOffset` (from the segment's source start), if the segment maps it.
std::optional<std::int64_t> domOffset(const MarkdownDOMProjectionSegment& segment, std::int64_t sourceOffset) {
    // An identity mapping shows the source text unchanged, so the offset passes through as long as
    // it does not pass the segment's end; a segment 5 units long maps offsets 0 through 5.
    if (segment.mapping.isIdentity()) {
        if (sourceOffset <= segment.domUTF16Length) return sourceOffset;
        return std::nullopt;
    }
    auto* boundary = boundaryWhere(segment, &MarkdownDOMProjectionBoundary::sourceUTF16Offset, sourceOffset);
    if (!boundary) return std::nullopt;
    return boundary->domUTF16Offset;
}

// The source offset (from the segment's source start) shown at `domOffset`, if the segment maps it.
std::optional<std::int64_t> sourceOffset(const MarkdownDOMProjectionSegment& segment, std::int64_t domOffset) {
    if (segment.mapping.isIdentity()) {
        if (domOffset <= segment.sourceRange.length) return domOffset;
        return std::nullopt;
    }
    auto* boundary = boundaryWhere(segment, &MarkdownDOMProjectionBoundary::domUTF16Offset, domOffset);
    if (!boundary) return std::nullopt;
    return boundary->sourceUTF16Offset;
}

}  // namespace

std::optional<CanvasDOMNavigationTarget> navigationTarget(const SharedValue<EditorSemanticSnapshot>& snapshot,
                                                          std::u16string_view source, const ProjectionEntries& entries,
                                                          const CanvasSourceLocation& location) {
    if (location.precision != CanvasMappingPrecision::exact) return std::nullopt;
    // Only a location this very snapshot confirms: one made for another revision may name a range
    // that no longer is a block.
    auto confirmed = CanvasSemanticMapper(snapshot).exactLocation(location.blockRange, location.utf16OffsetInBlock);
    if (!confirmed || confirmed->blockRange != location.blockRange ||
        confirmed->utf16OffsetInBlock != location.utf16OffsetInBlock || confirmed->line != location.line ||
        confirmed->precision != CanvasMappingPrecision::exact) {
        return std::nullopt;
    }
    auto index = location.characterIndex();
    if (!isComposedCharacterBoundary(source, index)) return std::nullopt;

    // Source ranges are tested inclusively at both ends, so an index at the seam of two segments
    // goes to the first segment in page order that maps it. A segment whose mapping has no
    // boundary at that index is skipped, and a later segment may still match.
    for (std::size_t e = 0; e < entries.count; ++e) {
        const auto& projection = entries.projection(e);
        if (projection.isBlockOnly) continue;
        for (const auto& segment : projection.segments) {
            if (index < segment.sourceRange.location || index > segment.sourceRange.upperBound()) continue;
            auto offset = domOffset(segment, index - segment.sourceRange.location);
            if (!offset) continue;
            return CanvasDOMNavigationTarget{
                .blockKey = entries.key(e),
                .segmentID = segment.id,
                .domUTF16Offset = *offset,
                .domUTF16Length = segment.domUTF16Length,
                .domDigest = segment.domDigest,
            };
        }
    }
    return std::nullopt;
}

std::optional<CanvasSourceLocation> sourceLocation(const SharedValue<EditorSemanticSnapshot>& snapshot,
                                                   std::u16string_view source, const ProjectionEntries& entries,
                                                   const PageObservation& observation) {
    CanvasSemanticMapper mapper(snapshot);
    auto fallback = mapper.nearestLocation(observation.blockLine);
    // Without all four segment facts the report cannot be checked against a projection, so only
    // the block line is used.
    if (!observation.blockKey || !observation.segmentID || !observation.domUTF16Length || !observation.domDigest) {
        return fallback;
    }

    std::size_t e = 0;
    while (e < entries.count && !detail::sameText(entries.key(e), *observation.blockKey)) ++e;
    if (e == entries.count) return fallback;
    const auto& projection = entries.projection(e);
    // The key must name a non-block-only block that starts on the reported line; the same key on
    // another line means the page and the plan disagree.
    if (projection.startLine != observation.blockLine || projection.isBlockOnly) return fallback;

    auto segment = std::ranges::find_if(projection.segments, [&](const MarkdownDOMProjectionSegment& candidate) {
        return detail::sameText(candidate.id, *observation.segmentID);
    });
    if (segment == projection.segments.end()) return fallback;
    // The page measured other text than the projection describes: no offset in it can be trusted.
    if (segment->domUTF16Length != *observation.domUTF16Length || segment->domDigest != *observation.domDigest) {
        return fallback;
    }
    if (observation.domUTF16Offset < 0 || observation.domUTF16Offset > *observation.domUTF16Length) return fallback;

    auto offset = sourceOffset(*segment, observation.domUTF16Offset);
    if (!offset) return fallback;
    auto index = segment->sourceRange.location + *offset;
    if (!isComposedCharacterBoundary(source, index)) return fallback;

    auto length = snapshot->utf16Length();
    // The index may equal the text's length when the caret stands at the very end. Clamping to the
    // last unit, or to 0 for empty text, lets the mapper find the final block, and the inclusive
    // range check below still accepts the end. With length 100 and index 100, unit 99 is looked
    // up, and a block whose range ends at 100 accepts the index.
    auto found = mapper.location(std::min(std::max<std::int64_t>(length - 1, 0), index));
    if (!found || found->precision != CanvasMappingPrecision::exact || index < found->blockRange.location ||
        index > found->blockRange.upperBound()) {
        return fallback;
    }
    return CanvasSourceLocation{
        .blockRange = found->blockRange,
        .utf16OffsetInBlock = index - found->blockRange.location,
        .line = found->line,
        .precision = CanvasMappingPrecision::exact,
    };
}

}  // namespace lirvex::canvas_detail
