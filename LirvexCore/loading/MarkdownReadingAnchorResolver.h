#pragma once

// Keeps the reading position while the document under the page changes: carries a visual anchor
// (document, revision, block-relative source location, distance from the viewport top, layout)
// into a new revision, builds one from a line, from a scroll's landing report or from the page's
// observation of a frozen revision, and tells whether an anchor still applies. Pure functions; a
// missing snapshot, an unusable observation or an unmatched page position degrade to the block
// start of the best line known.

#include "LirvexCore/canvas/CanvasDOMProjectionOracle.h"
#include "LirvexCore/canvas/CanvasPageResults.h"
#include "LirvexCore/canvas/CanvasSourceLocation.h"
#include "LirvexCore/canvas/DOMAnchorObservationLedger.h"
#include "LirvexCore/loading/MarkdownReadingFreezeBarrier.h"
#include "LirvexCore/markdown/EditorSemanticSnapshot.h"
#include "LirvexCore/reading/MarkdownReadingModel.h"
#include "LirvexCore/reading/SharedValue.h"

#include <cstdint>
#include <optional>
#include <string>

namespace lirvex::MarkdownReadingAnchorResolver {

using Snapshot = std::optional<SharedValue<EditorSemanticSnapshot>>;

// The line alone: no block known.
CanvasSourceLocation blockFallback(std::int64_t line);
// The start of the block at (or before) the line, or the line alone.
CanvasSourceLocation location(std::int64_t forLine, const Snapshot& snapshot);

// The cached anchor itself while it names a block of this very revision; otherwise its line
// resolved anew in the snapshot, at its baseline, in the given layout.
CanvasVisualAnchor resolvedAnchor(const CanvasVisualAnchor& cached, const std::string& documentID,
                                  std::uint64_t revision, const Snapshot& snapshot,
                                  const CanvasLayoutContext& layoutContext);
// The block starting at (or before) the line at the viewport top; none without a snapshot or block.
std::optional<CanvasVisualAnchor> navigationAnchor(std::int64_t line, const std::string& documentID,
                                                   std::uint64_t revision, const Snapshot& snapshot,
                                                   const CanvasLayoutContext& layoutContext);
CanvasVisualAnchor settledAnchor(std::int64_t line, double viewportBaseline, const std::string& documentID,
                                 std::uint64_t revision, const Snapshot& snapshot,
                                 const CanvasLayoutContext& layoutContext);
// After a programmatic scroll: the anchor's block; its exact position only when the landing was.
CanvasVisualAnchor landedAnchor(const CanvasVisualAnchor& anchor, const CanvasScrollLanding& landing,
                                std::int64_t blockLine, const std::string& documentID, std::uint64_t revision,
                                double baseline, const CanvasLayoutContext& layoutContext);
// The reading position within a frozen revision, from the page's observation when it belongs to
// the frozen page content, else from the cached line (same revision) or line 1.
CanvasVisualAnchor freezeAnchor(const MarkdownReadingFreeze& freeze, const std::optional<DOMAnchorObservation>& observation,
                                bool isFreezeIntact, const CanvasVisualAnchor& cached,
                                const CanvasLayoutContext& currentLayoutContext);

// Same revision, and the same document unless the anchor names none.
bool accepts(const CanvasVisualAnchor& anchor, std::uint64_t revision, const std::optional<std::string>& documentID);
// The anchor's baseline in a compatible layout, else 0.
double effectiveBaseline(const CanvasVisualAnchor& anchor, const CanvasLayoutContext& currentLayoutContext);
std::int64_t blockStartLine(NSRange blockRange, const Snapshot& snapshot, std::int64_t fallbackLine);
std::int64_t blockStartLine(const CanvasVisualAnchor& anchor, const Snapshot& snapshot);
// The page position of a source location in the published revision; none without a snapshot.
std::optional<CanvasDOMNavigationTarget> navigationTarget(const PublishedReadingState& state,
                                                          const CanvasSourceLocation& source);

}  // namespace lirvex::MarkdownReadingAnchorResolver
