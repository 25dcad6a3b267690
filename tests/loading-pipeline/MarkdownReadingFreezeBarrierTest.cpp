/*
 * Tests the freeze barrier, which issues numbered freeze tokens from a consistent published state
 * and gates publishes while a freeze is active. It also tracks whether the page changed during the
 * freeze. A freeze ends only through its own token, and end reports the dirty flag. The issued
 * counter is never reset, so old tokens cannot act on later freezes.
 */
#include "tests/loading-pipeline/PipelineTestValues.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

const MarkdownDocumentEpoch freezeEpoch{"freeze-doc", 2};

TEST(MarkdownReadingFreezeBarrierTest, AFreezeBeginsOnlyFromAConsistentStateAndOnlyOnce) {
    MarkdownReadingFreezeBarrier barrier;
    EXPECT_FALSE(barrier.begin(std::nullopt).has_value());

    PublishedReadingState state = pipelinetest::published(pipelinetest::committed("# A\n", freezeEpoch), 1, 3);
    PublishedReadingState inconsistent = state;
    // A receipt whose logical revision disagrees makes the state inconsistent. The failed begin
    // leaves the barrier equal to a fresh one, so no number is used up.
    inconsistent.domPresentation.receipt.semanticIdentity.contentIdentity.logicalRevision += 1;
    EXPECT_FALSE(barrier.begin(inconsistent).has_value());
    EXPECT_EQ(barrier, MarkdownReadingFreezeBarrier{});

    // The dirty flag survives begin, so a caller setting it before the freeze still sees it
    // reported by end.
    barrier.isDOMDirtyWhileFrozen = true;  // left alone by begin
    auto first = barrier.begin(state);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->barrier, 1u);
    EXPECT_EQ(first->receipt().renderToken, 3u);
    EXPECT_TRUE(barrier.isFrozen());
    EXPECT_TRUE(barrier.isDOMDirtyWhileFrozen);
    // Only one freeze at a time: a second begin is refused while the first is active.
    EXPECT_FALSE(barrier.begin(state).has_value());

    // The first token ends it and reports the dirty flag; a second end answers nothing.
    EXPECT_EQ(barrier.end(*first), std::optional<bool>(true));
    EXPECT_FALSE(barrier.isFrozen());
    EXPECT_FALSE(barrier.isDOMDirtyWhileFrozen);
    EXPECT_EQ(barrier.end(*first), std::nullopt);

    // Numbers never repeat: the old token cannot end the next freeze.
    auto second = barrier.begin(state);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->barrier, 2u);
    EXPECT_EQ(barrier.end(*first), std::nullopt);
    EXPECT_TRUE(barrier.isFrozen());
    EXPECT_EQ(barrier.end(*second), std::optional<bool>(false));
}

TEST(MarkdownReadingFreezeBarrierTest, PublishesDuringAFreezeNeedItsOwnNumber) {
    MarkdownReadingFreezeBarrier barrier;
    // With no freeze, every publish passes, numbered or not.
    EXPECT_TRUE(barrier.allowsPublish(std::nullopt));
    EXPECT_TRUE(barrier.allowsPublish(7));

    auto freeze = barrier.begin(pipelinetest::published(pipelinetest::committed("a\n", freezeEpoch), 1, 1));
    ASSERT_TRUE(freeze.has_value());
    // During a freeze, only a publish carrying the freeze's own number passes.
    EXPECT_FALSE(barrier.allowsPublish(std::nullopt));
    EXPECT_FALSE(barrier.allowsPublish(freeze->barrier + 1));
    EXPECT_TRUE(barrier.allowsPublish(freeze->barrier));

    barrier.isDOMDirtyWhileFrozen = true;
    // A publish under another number leaves the flag set. Only the freeze's own number clears it.
    barrier.notePublished(freeze->barrier + 1);
    EXPECT_TRUE(barrier.isDOMDirtyWhileFrozen);
    barrier.notePublished(freeze->barrier);
    EXPECT_FALSE(barrier.isDOMDirtyWhileFrozen);

    // A freeze is active only for the same document ID and epoch number, and only while this token
    // still holds the barrier.
    EXPECT_TRUE(barrier.isActive(*freeze, freezeEpoch));
    EXPECT_FALSE(barrier.isActive(*freeze, std::nullopt));
    EXPECT_FALSE(barrier.isActive(*freeze, MarkdownDocumentEpoch{"freeze-doc", 3}));
    EXPECT_FALSE(barrier.isActive(*freeze, MarkdownDocumentEpoch{"other", 2}));

    barrier.isDOMDirtyWhileFrozen = true;
    // Clear drops the freeze and the flag but keeps the issued count at 1, so the next number is
    // still new.
    barrier.clear();
    EXPECT_FALSE(barrier.isFrozen());
    EXPECT_FALSE(barrier.isDOMDirtyWhileFrozen);
    EXPECT_FALSE(barrier.isActive(*freeze, freezeEpoch));
    EXPECT_EQ(barrier.issuedBarrier, 1u);
}

}  // namespace
}  // namespace lirvex
