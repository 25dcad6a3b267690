/*
 * Tests the policies and value types used to send rendered Markdown blocks to the page. They cover
 * tail batch sizing, when a patch is preferred, presentation phases and pause rules, the JSON
 * array payload, and the command sequencer. The sequencer hands out render tokens, request IDs and
 * batch ordinals, and checks acknowledgements against commands. Every test starts from new values,
 * and the sequencer tests follow the order makeCommand, acknowledge, reset.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// In the table, the budget is first held to 8192–65536 bytes. It then grows by a quarter below 3
// ms, halves above 6 ms, and is clamped again: 32768 after 2 ms gives 40960, 1000 is raised to
// 8192 and after 1 ms gives 10240, and 60000 after 0 ms gives 75000, capped to 65536.
TEST(MarkdownTailBatchPolicyTest, TheTailBudgetFollowsTheApplyTime) {
    struct Case {
        std::int64_t current;
        double milliseconds;
        std::int64_t expected;
    };
    // A time that is not a number leaves the budget as it is.
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    // 3.0 and 6.0 ms both keep 32768, so both ends of the band count as in range; 16383 halves to
    // 8191 and rises back to the 8192 floor.
    const std::vector<Case> cases = {
        {32768, 2.0, 40960}, {32768, 7.0, 16384}, {32768, 4.5, 32768},
        {65536, 1.0, 65536}, {1000, 10.0, 8192},  {1000, 1.0, 10240},
        {32768, 6.0, 32768}, {32768, 3.0, 32768}, {16383, 7.0, 8192},
        {16384, 7.0, 8192},  {20000, 7.0, 10000}, {200000, 4.0, 65536},
        {60000, 0.0, 65536}, {32768, notANumber, 32768},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MarkdownTailBatchPolicy::adjustedByteBudget(c.current, c.milliseconds), c.expected)
            << c.current << " after " << c.milliseconds << " ms";
    }
}

TEST(MarkdownTailBatchPolicyTest, APatchIsPreferredWhileAtMostFourFifthsOfTheBlocksTravel) {
    struct Case {
        std::int64_t transmitted, total;
        bool prefers;
    };
    // Every row prefers a patch exactly when transmitted × 5 ≤ total × 4: 8 of 10 gives 40 ≤ 40,
    // true, while 1 of 0 gives 5 ≤ 0, false.
    for (const Case& c : std::vector<Case>{{8, 10, true}, {9, 10, false}, {0, 0, true}, {1, 0, false},
                                           {0, 10, true}, {4, 5, true}, {1, 1, false}}) {
        EXPECT_EQ(MarkdownTailBatchPolicy::prefersPatch({"{}", c.transmitted, c.total}), c.prefers)
            << c.transmitted << " of " << c.total;
    }
}

TEST(MarkdownTailBatchPolicyTest, PhasesAndPauses) {
    // An unfinished load is a prefix phase carrying both counts; the last flag makes it complete
    // whatever the counts.
    EXPECT_EQ(MarkdownTailBatchPolicy::phase(3, 10, false), MarkdownDOMPresentationPhase::prefix(3, 10));
    EXPECT_EQ(MarkdownTailBatchPolicy::phase(3, 10, true), MarkdownDOMPresentationPhase::complete());

    // Nonessential work pauses when either flag is set.
    EXPECT_FALSE(MarkdownTailBatchPolicy::isNonessentialWorkPaused(false, false));
    EXPECT_TRUE(MarkdownTailBatchPolicy::isNonessentialWorkPaused(true, false));
    EXPECT_TRUE(MarkdownTailBatchPolicy::isNonessentialWorkPaused(false, true));

    struct Case {
        bool manualScroll, editing, inactive, demanded, paused;
    };
    // Being demanded overrides editing and inactivity (fourth row) but not manual scrolling (first
    // row); any one reason alone pauses the work.
    for (const Case& c : std::vector<Case>{{true, false, false, true, true},
                                           {false, true, false, false, true},
                                           {false, false, true, false, true},
                                           {false, true, true, true, false},
                                           {false, false, false, false, false}}) {
        EXPECT_EQ(MarkdownTailBatchPolicy::isProgressiveWorkPaused(c.manualScroll, c.editing, c.inactive, c.demanded),
                  c.paused);
    }
}

TEST(MarkdownDOMPayloadTest, WritesACompactArrayWithSlashesEscaped) {
    EXPECT_EQ(MarkdownDOMPayload::htmlArrayLiteral({}), "[]");
    // The array is compact, and every "/" is written as "\/", so "</" never appears in the
    // payload.
    EXPECT_EQ(MarkdownDOMPayload::htmlArrayLiteral({"<p>a/b</p>"}), R"(["<p>a\/b<\/p>"])");
    EXPECT_EQ(MarkdownDOMPayload::htmlArrayLiteral({"<p class=\"x\">中</p>", "\n"}),
              R"(["<p class=\"x\">中<\/p>","\n"])");
    // A byte that can never occur in UTF-8 gives an empty array rather than an error.
    EXPECT_EQ(MarkdownDOMPayload::htmlArrayLiteral({std::string("\xff")}), "[]");
}

// A fixed identity (logical revision 1, digest of "x", epoch "doc" 1, default parser settings)
// shared by every command in these tests.
MarkdownSemanticIdentity sequencingIdentity() {
    MarkdownContentVersion version{MarkdownContentIdentity{1, ContentDigest("x")}, std::nullopt};
    return MarkdownSemanticIdentity(MarkdownDocumentEpoch{"doc", 1}, version, MarkdownParserConfiguration{});
}

// Echoes the command's identity, page epoch, token, phase and ordinal with an accepted status, so
// it matches that command.
MarkdownDOMAck ackOf(const MarkdownDOMCommand& command) {
    return MarkdownDOMAck{MarkdownDOMAckStatus::accepted(), command.semanticIdentity, command.webContentEpoch,
                          command.targetToken, command.targetPhase, command.batchOrdinal, 1, 1.0};
}

// With nothing sent or acknowledged, every command kind may use only ordinal 0.
TEST(MarkdownDOMCommandSequencerTest, AFreshSequencerAcceptsOnlyOrdinalZero) {
    MarkdownDOMCommandSequencer sequencer;
    for (auto kind : {MarkdownDOMCommandKind::set, MarkdownDOMCommandKind::append, MarkdownDOMCommandKind::update,
                      MarkdownDOMCommandKind::patch}) {
        EXPECT_TRUE(sequencer.acceptsBatchOrdinal(0, kind, std::nullopt)) << rawValue(kind);
        EXPECT_FALSE(sequencer.acceptsBatchOrdinal(1, kind, std::nullopt)) << rawValue(kind);
        EXPECT_FALSE(sequencer.acceptsBatchOrdinal(-1, kind, std::nullopt)) << rawValue(kind);
    }
}

TEST(MarkdownDOMCommandSequencerTest, ARenderStartsANewTokenAndAppendsContinueIt) {
    MarkdownDOMCommandSequencer sequencer;
    const auto identity = sequencingIdentity();
    const auto prefix = MarkdownDOMPresentationPhase::prefix(2, 5);

    // Each set starts a new render token, 1 and then 2. The expected base stays 0 because nothing
    // has been acknowledged.
    auto first = sequencer.makeCommand(MarkdownDOMCommandKind::set, identity, 9, 0, prefix, std::nullopt);
    auto second = sequencer.makeCommand(MarkdownDOMCommandKind::set, identity, 9, 0, prefix, std::nullopt);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->targetToken, 1u);
    EXPECT_EQ(second->targetToken, 2u);
    EXPECT_EQ(first->expectedBaseToken, 0u);
    EXPECT_EQ(second->expectedBaseToken, 0u);
    // Request IDs count up from 1 per command made; the second command's render artifact id is 2
    // as well.
    EXPECT_EQ(first->requestID, 1u);
    EXPECT_EQ(second->requestID, 2u);
    EXPECT_EQ(second->renderArtifact.id, 2u);

    // An append while a set with token 5 and ordinal 0 is in flight.
    MarkdownDOMCommand inFlight = *first;
    // Stands for a set in flight with token 5 and ordinal 0.
    inFlight.targetToken = 5;
    // Ordinal 2 cannot follow the in-flight ordinal 0, so no command is made.
    auto refused = sequencer.makeCommand(MarkdownDOMCommandKind::append, identity, 9, 2, prefix, inFlight);
    EXPECT_FALSE(refused.has_value());
    // A refused command takes no request ID.
    EXPECT_EQ(sequencer.latestRequestID, 2u);
    // Ordinal 1 continues the in-flight render: same token, and that token as the expected base.
    auto append = sequencer.makeCommand(MarkdownDOMCommandKind::append, identity, 9, 1,
                                        MarkdownDOMPresentationPhase::complete(), inFlight);
    ASSERT_TRUE(append.has_value());
    EXPECT_EQ(append->targetToken, 5u);
    EXPECT_EQ(append->expectedBaseToken, 5u);
    EXPECT_EQ(append->batchOrdinal, 1);
    EXPECT_EQ(append->commandKind, MarkdownDOMCommandKind::append);

    // Acknowledged: the next append needs ordinal 2, and a new render goes above every token.
    sequencer.acknowledge(ackOf(*append));
    EXPECT_EQ(sequencer.acknowledgedRenderToken, 5u);
    EXPECT_EQ(sequencer.acknowledgedBatchOrdinal, 1);
    EXPECT_TRUE(sequencer.acceptsBatchOrdinal(2, MarkdownDOMCommandKind::append, std::nullopt));
    // A new render with no command in flight takes token 6, one above the highest seen, and
    // expects the acknowledged token 5 as its base.
    auto update = sequencer.makeCommand(MarkdownDOMCommandKind::update, identity, 9, 0, prefix, std::nullopt);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->targetToken, 6u);
    EXPECT_EQ(update->expectedBaseToken, 5u);

    // reset brings every counter back to a default-constructed sequencer.
    sequencer.reset();
    EXPECT_EQ(sequencer, MarkdownDOMCommandSequencer{});
}

TEST(MarkdownDOMCommandSequencerTest, AnAcknowledgementMatchesOnlyItsOwnCommand) {
    MarkdownDOMCommandSequencer sequencer;
    auto command = *sequencer.makeCommand(MarkdownDOMCommandKind::set, sequencingIdentity(), 4, 0,
                                          MarkdownDOMPresentationPhase::prefix(1, 3), std::nullopt);
    MarkdownDOMAck ack = ackOf(command);
    EXPECT_TRUE(MarkdownDOMCommandSequencer::matches(ack, command));
    // matches ignores the status, so a refusal still pairs with its command.
    ack.status = MarkdownDOMAckStatus::baseMismatch();  // the status is not compared
    EXPECT_TRUE(MarkdownDOMCommandSequencer::matches(ack, command));

    struct Case {
        const char* name;
        void (*change)(MarkdownDOMAck&);
    };
    // Each case alters one compared field: page epoch, token, ordinal, or phase (prefix counts or
    // complete); any single change breaks the match.
    for (const Case& c : std::vector<Case>{
             {"page", [](MarkdownDOMAck& a) { a.webContentEpoch += 1; }},
             {"token", [](MarkdownDOMAck& a) { a.targetToken += 1; }},
             {"ordinal", [](MarkdownDOMAck& a) { a.batchOrdinal += 1; }},
             {"mounted", [](MarkdownDOMAck& a) { a.phase = MarkdownDOMPresentationPhase::prefix(2, 3); }},
             {"complete", [](MarkdownDOMAck& a) { a.phase = MarkdownDOMPresentationPhase::complete(); }},
         }) {
        MarkdownDOMAck changed = ackOf(command);
        c.change(changed);
        EXPECT_FALSE(MarkdownDOMCommandSequencer::matches(changed, command)) << c.name;
    }
}

}  // namespace
}  // namespace lirvex
