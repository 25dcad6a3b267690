#pragma once

// Exact source positions onto DOM text positions of the rendered blocks and back, through the
// blocks' DOM text projections. Every answer from the page is checked against the segment's length
// and digest: a page that shows other text than the native side believes falls back to the start
// of the nearest block and never yields a wrong position inside a segment.

#include "LirvexCore/canvas/CanvasSemanticMapper.h"
#include "LirvexCore/canvas/CanvasSourceLocation.h"
#include "LirvexCore/editor/MarkdownDOMProjection.h"
#include "LirvexCore/markdown/EditorSemanticSnapshot.h"
#include "LirvexCore/reading/SharedValue.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// A rendered block as the oracle reads it: the key the page carries in `data-lirvex-key` and the
// block's DOM projection. The block plan's entries are one such type.
template <class Entry>
concept CanvasDOMProjectionEntry = requires(const Entry& entry) {
    { entry.key } -> std::convertible_to<const std::string&>;
    { entry.domProjection } -> std::convertible_to<const MarkdownDOMBlockProjection&>;
};

namespace canvas_detail {

// The entries seen through their two properties, so the look-ups are compiled once.
struct ProjectionEntries {
    std::size_t count = 0;
    std::function<const std::string&(std::size_t)> key;
    std::function<const MarkdownDOMBlockProjection&(std::size_t)> projection;
};

std::optional<CanvasDOMNavigationTarget> navigationTarget(const SharedValue<EditorSemanticSnapshot>& snapshot,
                                                          std::u16string_view source, const ProjectionEntries& entries,
                                                          const CanvasSourceLocation& location);

struct PageObservation {
    std::int64_t blockLine = 0;
    const std::optional<std::string>& blockKey;
    const std::optional<std::string>& segmentID;
    std::int64_t domUTF16Offset = 0;
    std::optional<std::int64_t> domUTF16Length;
    std::optional<std::uint32_t> domDigest;
};

std::optional<CanvasSourceLocation> sourceLocation(const SharedValue<EditorSemanticSnapshot>& snapshot,
                                                   std::u16string_view source, const ProjectionEntries& entries,
                                                   const PageObservation& observation);

}  // namespace canvas_detail

template <CanvasDOMProjectionEntry Entry>
class CanvasDOMProjectionOracle {
public:
    CanvasDOMProjectionOracle(SharedValue<EditorSemanticSnapshot> snapshot, SharedValue<std::u16string> source,
                              SharedValue<std::vector<Entry>> entries)
        : snapshot_(std::move(snapshot)), source_(std::move(source)), entries_(std::move(entries)) {}

    const EditorSemanticSnapshot& snapshot() const { return *snapshot_; }
    const std::u16string& source() const { return *source_; }
    const std::vector<Entry>& entries() const { return *entries_; }  // in page order

    // The page position of an exact source location; absent for a fallback location, one the
    // snapshot does not confirm, one inside a composed character, or one no segment shows.
    std::optional<CanvasDOMNavigationTarget> navigationTarget(const CanvasSourceLocation& location) const {
        return canvas_detail::navigationTarget(snapshot_, *source_, view(), location);
    }

    // The source position of what the page reported; the start of the block starting at (or
    // before) `blockLine` whenever the report does not match the projection exactly.
    std::optional<CanvasSourceLocation> sourceLocation(std::int64_t blockLine, const std::optional<std::string>& blockKey,
                                                       const std::optional<std::string>& segmentID,
                                                       std::int64_t domUTF16Offset,
                                                       std::optional<std::int64_t> domUTF16Length,
                                                       std::optional<std::uint32_t> domDigest) const {
        return canvas_detail::sourceLocation(snapshot_, *source_, view(),
                                             {blockLine, blockKey, segmentID, domUTF16Offset, domUTF16Length, domDigest});
    }

    friend bool operator==(const CanvasDOMProjectionOracle&, const CanvasDOMProjectionOracle&) = default;

private:
    canvas_detail::ProjectionEntries view() const {
        const auto* entries = &*entries_;
        return {
            .count = entries->size(),
            .key = [entries](std::size_t i) -> const std::string& { return (*entries)[i].key; },
            .projection = [entries](std::size_t i) -> const MarkdownDOMBlockProjection& {
                return (*entries)[i].domProjection;
            },
        };
    }

    SharedValue<EditorSemanticSnapshot> snapshot_;
    SharedValue<std::u16string> source_;
    SharedValue<std::vector<Entry>> entries_;
};

}  // namespace lirvex
