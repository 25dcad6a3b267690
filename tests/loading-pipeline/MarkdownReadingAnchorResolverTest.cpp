/*
 * Tests the reading-anchor resolver, which turns a markdown line into a block location of a
 * committed revision's snapshot and decides whether a cached anchor is kept, re-resolved or
 * replaced. A committed revision of a three-block text supplies the snapshot. A published state
 * and a freeze barrier supply the frozen page, from which a DOM observation becomes an exact
 * anchor and then a navigation target again. Whole anchors are compared, so document, revision,
 * location, baseline and layout all have to match.
 */
#include "tests/loading-pipeline/PipelineTestValues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirvex {
namespace {

namespace Resolver = MarkdownReadingAnchorResolver;

// Its document ID is the one that resolved anchors take from the frozen state.
const MarkdownDocumentEpoch anchorEpoch{"anchor-doc", 1};
// Blocks start on lines 1, 3 and 5.
const std::string anchorText = "# Title\n\nFirst paragraph of text.\n\nSecond paragraph here.\n";
// The two layouts differ only in width, so a test can tell whether an anchor kept its own layout
// or took the one passed in.
const CanvasLayoutContext narrow{.viewportWidth = 600, .scale = 1.0, .typographyVersion = 1};
const CanvasLayoutContext wide{.viewportWidth = 900, .scale = 1.0, .typographyVersion = 1};

// The block range defaults to empty, which the resolver treats as a bare line to resolve again.
CanvasVisualAnchor lineAnchor(std::string documentID, std::uint64_t revision, std::int64_t line, double baseline,
                              NSRange range = {0, 0}) {
    return CanvasVisualAnchor(std::move(documentID), revision,
                              CanvasSourceLocation{range, 0, line, CanvasMappingPrecision::nearestPrecedingBlock},
                              baseline, narrow);
}

TEST(MarkdownReadingAnchorResolverTest, ACachedAnchorIsKeptOrResolvedAnew) {
    CommittedMarkdownRevision revision = pipelinetest::committed(anchorText, anchorEpoch, 4);
    const auto& snapshot = revision.semanticArtifact.snapshot;
    CanvasSourceLocation third = Resolver::location(5, snapshot);
    EXPECT_EQ(third.line, 5);
    EXPECT_GT(third.blockRange.length, 0);
    EXPECT_EQ(Resolver::location(5, std::nullopt), Resolver::blockFallback(5));

    // A block of this very revision stays as it is, whatever the document argument.
    CanvasVisualAnchor named("anchor-doc", 4, third, 12, narrow);
    // Same revision and a real block range means the anchor is returned unchanged: the document
    // "other" and the wide layout are ignored.
    EXPECT_EQ(Resolver::resolvedAnchor(named, "other", 4, snapshot, wide), named);
    // An empty block range is resolved again: the cached line and baseline, the new layout.
    CanvasVisualAnchor lineOnly = lineAnchor("anchor-doc", 4, 6, 12);
    EXPECT_EQ(Resolver::resolvedAnchor(lineOnly, "anchor-doc", 4, snapshot, wide),
              CanvasVisualAnchor("anchor-doc", 4, third, 12, wide));
    // Another revision, even with a block: resolved in the new snapshot.
    EXPECT_EQ(Resolver::resolvedAnchor(named, "anchor-doc", 5, snapshot, wide),
              CanvasVisualAnchor("anchor-doc", 5, third, 12, wide));

    // A navigation anchor needs a snapshot and starts at baseline 0. A settled anchor falls back
    // to the bare line and keeps the given baseline of 30.
    EXPECT_EQ(Resolver::navigationAnchor(5, "anchor-doc", 4, std::nullopt, wide), std::nullopt);
    EXPECT_EQ(Resolver::navigationAnchor(5, "anchor-doc", 4, snapshot, wide),
              CanvasVisualAnchor("anchor-doc", 4, third, 0, wide));
    EXPECT_EQ(Resolver::settledAnchor(5, 30, "anchor-doc", 4, std::nullopt, wide),
              CanvasVisualAnchor("anchor-doc", 4, Resolver::blockFallback(5), 30, wide));

    EXPECT_EQ(Resolver::blockStartLine(third.blockRange, snapshot, 99), 5);
    EXPECT_EQ(Resolver::blockStartLine(NSRange{1, 1}, snapshot, 99), 99);
    EXPECT_EQ(Resolver::blockStartLine(lineAnchor("d", 1, 7, 0), std::nullopt), 7);
}

TEST(MarkdownReadingAnchorResolverTest, AcceptanceAndBaselinesFollowRevisionDocumentAndLayout) {
    struct Case {
        const char* name;
        CanvasVisualAnchor anchor;
        std::uint64_t revision;
        std::optional<std::string> documentID;
        bool accepted;
    };
    // An empty document ID matches any document or none. A named one must be equal, and the
    // revision must always be equal.
    const std::vector<Case> cases = {
        {"no document named, any document", lineAnchor("", 3, 1, 0), 3, "whatever", true},
        {"no document named, none given", lineAnchor("", 3, 1, 0), 3, std::nullopt, true},
        {"named, none given", lineAnchor("doc", 3, 1, 0), 3, std::nullopt, false},
        {"named and matching", lineAnchor("doc", 3, 1, 0), 3, "doc", true},
        {"another document", lineAnchor("doc", 3, 1, 0), 3, "other", false},
        {"another revision", lineAnchor("doc", 3, 1, 0), 4, "doc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Resolver::accepts(c.anchor, c.revision, c.documentID), c.accepted) << c.name;

    struct Layout {
        CanvasLayoutContext layout;
        double baseline;
    };
    CanvasVisualAnchor anchor = lineAnchor("doc", 1, 1, 40);
    // The cached baseline 40 survives only while the width stays within 0.5 of 600, the scale
    // within 0.001 of 1 and the typography version is unchanged. For example, 600.5 keeps 40,
    // while 600.6 gives 0.
    for (const Layout& l : std::vector<Layout>{{{600.5, 1.0, 1}, 40},
                                               {{600.6, 1.0, 1}, 0},
                                               {{600, 1.001, 1}, 40},
                                               {{600, 1.002, 1}, 0},
                                               {{600, 1.0, 2}, 0}}) {
        EXPECT_EQ(Resolver::effectiveBaseline(anchor, l.layout), l.baseline) << l.layout.viewportWidth;
    }
}

TEST(MarkdownReadingAnchorResolverTest, ALandingKeepsTheExactPositionOnlyWhenItWasExact) {
    CanvasVisualAnchor anchor("doc", 1, CanvasSourceLocation{{10, 20}, 7, 3, CanvasMappingPrecision::exact}, 5, narrow);
    // When both flags hold, the exact source is kept as it is. Revision 2, baseline 9 and the wide
    // layout are taken from the arguments.
    EXPECT_EQ(Resolver::landedAnchor(anchor, {true, true}, 2, "doc", 2, 9, wide),
              CanvasVisualAnchor("doc", 2, anchor.source, 9, wide));
    // Otherwise only the range survives: the offset drops to 0, the line becomes 2 and the
    // precision falls to nearest preceding block.
    EXPECT_EQ(Resolver::landedAnchor(anchor, {true, false}, 2, "doc", 2, 9, wide),
              CanvasVisualAnchor("doc", 2, CanvasSourceLocation{{10, 20}, 0, 2, CanvasMappingPrecision::nearestPrecedingBlock},
                                 9, wide));
}

TEST(MarkdownReadingAnchorResolverTest, TheFrozenPositionComesFromTheFrozenPageOnly) {
    CommittedMarkdownRevision revision = pipelinetest::committed(anchorText, anchorEpoch, 4);
    // The observation below carries the same 2 and 8, so it matches this published page.
    PublishedReadingState state = pipelinetest::published(revision, 2, 8);
    MarkdownReadingFreezeBarrier barrier;
    MarkdownReadingFreeze freeze = *barrier.begin(state);

    // The page saw the third block's text, three units in.
    const RenderedBlockPlan::Entry& entry = (*revision.semanticArtifact.blockIndex)[2];
    ASSERT_FALSE(entry.domProjection.segments.empty());
    const MarkdownDOMProjectionSegment& segment = entry.domProjection.segments[0];
    DOMAnchorObservation observation;
    observation.webContentEpoch = 2;
    observation.renderToken = 8;
    observation.blockLine = 5;
    observation.domUTF16Offset = 3;
    observation.anchorKey = entry.key;
    observation.segmentID = segment.id;
    observation.segmentUTF16Length = segment.domUTF16Length;
    observation.segmentDigest = segment.domDigest;
    observation.viewportBaseline = 21;
    observation.layoutContext = narrow;

    // With an intact freeze and a matching observation, the anchor is exact. Document and revision
    // come from the frozen state. Line, offset, baseline 21 and the narrow layout come from the
    // observation, not from the cached anchor or the wide argument.
    CanvasVisualAnchor observed = Resolver::freezeAnchor(freeze, observation, true, lineAnchor("", 4, 1, 50), wide);
    EXPECT_EQ(observed.documentID, "anchor-doc");
    EXPECT_EQ(observed.revision, 4u);
    EXPECT_EQ(observed.source.precision, CanvasMappingPrecision::exact);
    EXPECT_EQ(observed.source.line, 5);
    EXPECT_EQ(observed.source.utf16OffsetInBlock, 3);
    EXPECT_EQ(observed.viewportBaseline, 21);
    EXPECT_EQ(observed.layoutContext, narrow);
    // And back to the same page position.
    auto target = Resolver::navigationTarget(state, observed.source);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->blockKey, entry.key);
    EXPECT_EQ(target->segmentID, segment.id);
    EXPECT_EQ(target->domUTF16Offset, 3);

    // An observation of other page content, or a broken freeze: the cached line of the same
    // revision, at baseline 0 in the current layout.
    const CanvasSourceLocation third = Resolver::location(5, revision.semanticArtifact.snapshot);
    // Render token 9 differs from the frozen page's 8, so this observation is rejected.
    DOMAnchorObservation otherRender = observation;
    otherRender.renderToken = 9;
    for (const auto& [name, used, intact] : std::vector<std::tuple<const char*, DOMAnchorObservation, bool>>{
             {"other render", otherRender, true}, {"freeze broken", observation, false}}) {
        EXPECT_EQ(Resolver::freezeAnchor(freeze, used, intact, lineAnchor("", 4, 6, 50), wide),
                  CanvasVisualAnchor("anchor-doc", 4, third, 0, wide))
            << name;
    }
    // A cached anchor of another revision contributes nothing: line 1.
    EXPECT_EQ(Resolver::freezeAnchor(freeze, std::nullopt, true, lineAnchor("", 3, 6, 50), wide).source.line, 1);

    // A revision without a snapshot: the line alone, at least 1.
    CommittedMarkdownRevision bare = revision;
    bare.semanticArtifact.snapshot.reset();
    // The freeze is built directly here, with barrier number 7, around a state whose snapshot is
    // gone.
    MarkdownReadingFreeze bareFreeze{7, pipelinetest::published(bare, 2, 8)};
    EXPECT_EQ(Resolver::freezeAnchor(bareFreeze, observation, true, lineAnchor("", 4, 6, 50), wide),
              CanvasVisualAnchor("anchor-doc", 4, Resolver::blockFallback(5), 21, narrow));
    // The cached line -3 is raised to 1.
    EXPECT_EQ(Resolver::freezeAnchor(bareFreeze, std::nullopt, true, lineAnchor("", 4, -3, 50), wide).source,
              Resolver::blockFallback(1));
    // Without a snapshot, no page position can be found.
    EXPECT_EQ(Resolver::navigationTarget(pipelinetest::published(bare, 2, 8), observed.source), std::nullopt);
}

}  // namespace
}  // namespace lirvex
