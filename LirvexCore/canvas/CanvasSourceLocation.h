#pragma once

// Where a reading position sits in the Markdown source, and the layout in which a page measurement
// was taken. Reading positions, navigation targets and annotations are kept in source terms so
// they survive re-rendering; the page only ever reports DOM positions, which the mapper and the
// projection oracle translate.

#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/foundation/NSRange.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

namespace lirvex {

enum class CanvasMappingPrecision {
    exact,                  // inside a block found for the requested position
    nearestPrecedingBlock,  // the start of a block chosen because none matched exactly
};

struct CanvasSourceLocation {
    NSRange blockRange;                  // the block in the source, UTF-16
    std::int64_t utf16OffsetInBlock = 0;  // from the block start
    std::int64_t line = 1;               // 1-based source line of the position
    CanvasMappingPrecision precision = CanvasMappingPrecision::nearestPrecedingBlock;

    // The source index, with the offset held inside the block.
    std::int64_t characterIndex() const {
        return blockRange.location + std::min(blockRange.length, std::max<std::int64_t>(utf16OffsetInBlock, 0));
    }

    friend bool operator==(const CanvasSourceLocation&, const CanvasSourceLocation&) = default;
};

struct CanvasLayoutContext {
    static constexpr std::int64_t typographySchemaVersion = 1;

    double viewportWidth = 0;  // points
    double scale = 1.0;
    std::int64_t typographyVersion = typographySchemaVersion;

    // Close enough that a baseline measured in one still holds in the other: sub-point width
    // jitter and rounding of the zoom do not reflow text, a typography change does.
    bool isCompatible(const CanvasLayoutContext& other) const {
        return std::abs(viewportWidth - other.viewportWidth) <= 0.5 && std::abs(scale - other.scale) <= 0.001 &&
               typographyVersion == other.typographyVersion;
    }

    friend bool operator==(const CanvasLayoutContext&, const CanvasLayoutContext&) = default;
};

// The reading position kept across revisions: a source location plus how far below the viewport
// top it was shown.
struct CanvasVisualAnchor {
    std::string documentID;
    std::uint64_t revision = 0;  // logical revision of the text the anchor refers to
    CanvasSourceLocation source;
    double viewportBaseline = 0;  // points from the viewport top
    CanvasLayoutContext layoutContext;

    CanvasVisualAnchor(std::string documentID, std::uint64_t revision, CanvasSourceLocation source,
                       double viewportBaseline, CanvasLayoutContext layoutContext)
        : documentID(std::move(documentID)), revision(revision), source(source), viewportBaseline(viewportBaseline),
          layoutContext(layoutContext) {}

    // A line-only position: no block is known yet, so the location names the line alone.
    CanvasVisualAnchor(std::uint64_t revision, std::int64_t line, double verticalOffset)
        : revision(revision),
          source{.blockRange = {0, 0}, .utf16OffsetInBlock = 0, .line = line,
                 .precision = CanvasMappingPrecision::nearestPrecedingBlock},
          viewportBaseline(verticalOffset),
          layoutContext{.viewportWidth = 0, .scale = 1.0, .typographyVersion = 1} {}

    static CanvasVisualAnchor documentStart() { return CanvasVisualAnchor(0, 1, 0); }

    CanvasVisualAnchor atRevision(std::uint64_t other) const {
        auto copy = *this;
        copy.revision = other;
        return copy;
    }

    friend bool operator==(const CanvasVisualAnchor& a, const CanvasVisualAnchor& b) {
        return detail::sameText(a.documentID, b.documentID) && a.revision == b.revision && a.source == b.source &&
               a.viewportBaseline == b.viewportBaseline && a.layoutContext == b.layoutContext;
    }
};

// A text position on the page: the segment of a keyed block, an offset in its DOM text, and the
// segment's length and digest, which the page checks before it scrolls there.
struct CanvasDOMNavigationTarget {
    std::string blockKey;
    std::string segmentID;
    std::int64_t domUTF16Offset = 0;
    std::int64_t domUTF16Length = 0;
    std::uint32_t domDigest = 0;

    friend bool operator==(const CanvasDOMNavigationTarget& a, const CanvasDOMNavigationTarget& b) {
        return detail::sameText(a.blockKey, b.blockKey) && detail::sameText(a.segmentID, b.segmentID) &&
               a.domUTF16Offset == b.domUTF16Offset && a.domUTF16Length == b.domUTF16Length &&
               a.domDigest == b.domDigest;
    }
};

}  // namespace lirvex
