/*
 * Carries a reading position, meaning a document, a revision, a block-relative source location, a
 * viewport baseline and a layout, from one state of the page to another, with no state kept
 * between calls. `location` and `blockFallback` are the base that `resolvedAnchor` and
 * `settledAnchor` build on. `navigationAnchor` yields nothing where they would fall back.
 * `freezeAnchor` trusts the page's observation only when it was taken on the content that was
 * published when the freeze began. `oracle` translates between page positions and source
 * positions.
 */
#include "LirvexCore/loading/MarkdownReadingAnchorResolver.h"

#include "LirvexCore/canvas/CanvasSemanticMapper.h"
#include "LirvexCore/foundation/Unicode.h"

#include <algorithm>

namespace lirvex::MarkdownReadingAnchorResolver {
namespace {

// The page-to-source translation of a revision: its snapshot, its text and its block index.
CanvasDOMProjectionOracle<RenderedBlockPlanEntry> oracle(const CommittedMarkdownRevision& revision,
                                                         const SharedValue<EditorSemanticSnapshot>& snapshot) {
    // The oracle works in UTF-16 offsets, so the whole revision text is converted again on every
    // call; its cost grows with the length of the document.
    return CanvasDOMProjectionOracle<RenderedBlockPlanEntry>(snapshot, Unicode::toUTF16(*revision.sourceArtifact.text),
                                                             revision.semanticArtifact.blockIndex);
}

}  // namespace

// The empty block range {0, 0} is what `resolvedAnchor` reads as "no block known", so an anchor
// built from this fallback is resolved again on its next use.
CanvasSourceLocation blockFallback(std::int64_t line) {
    return CanvasSourceLocation{.blockRange = {0, 0}, .utf16OffsetInBlock = 0, .line = line,
                                .precision = CanvasMappingPrecision::nearestPrecedingBlock};
}

// Without a snapshot, or when the mapper finds no block at or before the line, only the line
// survives.
CanvasSourceLocation location(std::int64_t forLine, const Snapshot& snapshot) {
    if (!snapshot) return blockFallback(forLine);
    return CanvasSemanticMapper(*snapshot).nearestLocation(forLine).value_or(blockFallback(forLine));
}

CanvasVisualAnchor resolvedAnchor(const CanvasVisualAnchor& cached, const std::string& documentID,
                                  std::uint64_t revision, const Snapshot& snapshot,
                                  const CanvasLayoutContext& layoutContext) {
    // All three tests must hold to reuse the cache. For example, a cached revision 7 against a
    // current revision 8 is resolved again from its line, keeping its baseline but taking the new
    // document ID and layout.
    if (cached.revision == revision && !cached.documentID.empty() && cached.source.blockRange.length > 0) return cached;
    return CanvasVisualAnchor(documentID, revision, location(cached.source.line, snapshot), cached.viewportBaseline,
                              layoutContext);
}

std::optional<CanvasVisualAnchor> navigationAnchor(std::int64_t line, const std::string& documentID,
                                                   std::uint64_t revision, const Snapshot& snapshot,
                                                   const CanvasLayoutContext& layoutContext) {
    // Unlike `location`, this never falls back: the caller is told there is nothing to navigate
    // to. The baseline of 0 puts the block at the viewport top.
    if (!snapshot) return std::nullopt;
    auto found = CanvasSemanticMapper(*snapshot).nearestLocation(line);
    if (!found) return std::nullopt;
    return CanvasVisualAnchor(documentID, revision, *found, 0, layoutContext);
}

CanvasVisualAnchor settledAnchor(std::int64_t line, double viewportBaseline, const std::string& documentID,
                                 std::uint64_t revision, const Snapshot& snapshot,
                                 const CanvasLayoutContext& layoutContext) {
    // The caller's baseline is kept; without a block, the anchor holds the line alone.
    return CanvasVisualAnchor(documentID, revision, location(line, snapshot), viewportBaseline, layoutContext);
}

CanvasVisualAnchor landedAnchor(const CanvasVisualAnchor& anchor, const CanvasScrollLanding& landing,
                                std::int64_t blockLine, const std::string& documentID, std::uint64_t revision,
                                double baseline, const CanvasLayoutContext& layoutContext) {
    // Document ID, revision, baseline and layout come from the arguments, never from the anchor.
    CanvasSourceLocation source = anchor.source;
    // An inexact landing keeps the anchor's block range but drops its offset and line, so only the
    // block start is claimed. An exact landing keeps the source untouched, precision included.
    if (!landing.exact) {
        source.utf16OffsetInBlock = 0;
        source.line = blockLine;
        source.precision = CanvasMappingPrecision::nearestPrecedingBlock;
    }
    return CanvasVisualAnchor(documentID, revision, source, baseline, layoutContext);
}

CanvasVisualAnchor freezeAnchor(const MarkdownReadingFreeze& freeze, const std::optional<DOMAnchorObservation>& observation,
                                bool isFreezeIntact, const CanvasVisualAnchor& cached,
                                const CanvasLayoutContext& currentLayoutContext) {
    const CommittedMarkdownRevision& revision = freeze.committedRevision();
    const MarkdownDOMReceipt& receipt = freeze.receipt();
    const std::uint64_t logicalRevision = revision.semanticIdentity.contentIdentity.logicalRevision;
    // The observation counts only when the freeze is intact and both its epoch and its render
    // token match the freeze's receipt, that is, when it describes the frozen page content.
    const DOMAnchorObservation* used =
        observation && isFreezeIntact && observation->webContentEpoch == receipt.webContentEpoch &&
                observation->renderToken == receipt.renderToken
            ? &*observation
            : nullptr;

    std::int64_t line = used ? used->blockLine : (cached.revision == logicalRevision ? cached.source.line : 1);
    // Clamped so that the fallback never names a line below 1, whatever line the observation or
    // the cache carried.
    const CanvasSourceLocation fallback = blockFallback(std::max<std::int64_t>(line, 1));
    std::optional<CanvasSourceLocation> source;
    if (const auto& snapshot = revision.semanticArtifact.snapshot) {
        if (used) {
            // An exact page position is mapped through its anchor key, segment, offset, length and
            // digest; if the oracle cannot match them, the block fallback is used.
            source = oracle(revision, *snapshot)
                         .sourceLocation(used->blockLine, used->anchorKey, used->segmentID, used->domUTF16Offset,
                                         used->segmentUTF16Length, used->segmentDigest);
        } else {
            source = CanvasSemanticMapper(*snapshot).nearestLocation(line);
        }
    }
    // Baseline and layout are taken from the observation only when it was used; otherwise the
    // anchor sits at the viewport top in the current layout.
    return CanvasVisualAnchor(revision.semanticIdentity.documentEpoch.documentID, logicalRevision,
                              source.value_or(fallback), used ? used->viewportBaseline : 0,
                              used ? used->layoutContext : currentLayoutContext);
}

bool accepts(const CanvasVisualAnchor& anchor, std::uint64_t revision, const std::optional<std::string>& documentID) {
    if (anchor.revision != revision) return false;
    // An anchor with an empty document ID matches any document, even an absent one. A named anchor
    // needs a present ID that `detail::sameText` accepts.
    return anchor.documentID.empty() || (documentID && detail::sameText(anchor.documentID, *documentID));
}

double effectiveBaseline(const CanvasVisualAnchor& anchor, const CanvasLayoutContext& currentLayoutContext) {
    // A baseline measured under an incompatible layout is dropped to 0.
    return anchor.layoutContext.isCompatible(currentLayoutContext) ? anchor.viewportBaseline : 0;
}

std::int64_t blockStartLine(NSRange blockRange, const Snapshot& snapshot, std::int64_t fallbackLine) {
    if (!snapshot) return fallbackLine;
    // Offset 0 within the block range gives the line where the block starts; a range the mapper
    // cannot place yields the caller's line.
    auto found = CanvasSemanticMapper(*snapshot).exactLocation(blockRange, 0);
    return found ? found->line : fallbackLine;
}

std::int64_t blockStartLine(const CanvasVisualAnchor& anchor, const Snapshot& snapshot) {
    // The anchor's own line serves as the fallback.
    return blockStartLine(anchor.source.blockRange, snapshot, anchor.source.line);
}

std::optional<CanvasDOMNavigationTarget> navigationTarget(const PublishedReadingState& state,
                                                          const CanvasSourceLocation& source) {
    const CommittedMarkdownRevision& revision = state.committedRevision;
    // Without a snapshot, no page position can be derived.
    if (!revision.semanticArtifact.snapshot) return std::nullopt;
    return oracle(revision, *revision.semanticArtifact.snapshot).navigationTarget(source);
}

}  // namespace lirvex::MarkdownReadingAnchorResolver
