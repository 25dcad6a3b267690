/*
 * Checks two ledgers that keep late or repeated answers from acting on newer state. The anchor
 * observation ledger hands out numbered requests for the page shown in a given layout and holds at
 * most one pending request. Resolving an answer turns it into an observation or a rejection, or
 * ignores it. The scroll gesture ledger records the active gesture generation and the last settled
 * one, so an end notice can be told apart as ignored, settled or resumed.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// The identity and the remaining fields are the same in every call, so only the epoch and the
// render token tell receipts apart.
MarkdownDOMReceipt shownReceipt(std::uint64_t webContentEpoch, std::uint64_t renderToken) {
    MarkdownSemanticIdentity identity({"doc", 1}, {MarkdownContentIdentity{1, ContentDigest("")}, std::nullopt}, {});
    return {identity, webContentEpoch, renderToken, MarkdownDOMPresentationPhase::complete(), 0};
}

const CanvasLayoutContext requestLayout{.viewportWidth = 800, .scale = 1.0, .typographyVersion = 1};

// Echoes the three values that resolve compares with the request. It fills the rest with fixed
// values that the observation test reads back.
CanvasAnchorObservationPayload answerTo(const DOMAnchorObservationRequest& request) {
    return {
        .webContentEpoch = request.webContentEpoch,
        .renderToken = request.renderToken,
        .observationRequestID = request.observationRequestID,
        .blockLine = 12,
        .domUTF16Offset = 4,
        .anchorKey = "af63bd4c8601b7df-0",
        .segmentID = "s1",
        .segmentUTF16Length = 20,
        .segmentDigest = 77,
        .viewportBaseline = 31.5,
    };
}

TEST(DOMAnchorObservationLedgerTest, IssuingSupersedesAndCancellingUsesUpIdentifiers) {
    DOMAnchorObservationLedger ledger;
    EXPECT_EQ(ledger, (DOMAnchorObservationLedger{0, std::nullopt}));

    auto first = ledger.issue(shownReceipt(2, 9), requestLayout);
    EXPECT_EQ(first, (DOMAnchorObservationRequest{2, 9, 1, requestLayout}));
    // Issuing while request 1 is still pending advances the counter twice, so the new request gets
    // 3, not 2.
    auto second = ledger.issue(shownReceipt(2, 10), requestLayout);
    EXPECT_EQ(second.observationRequestID, 3u);
    EXPECT_EQ(ledger.pending, second);
    // The superseded request's answer is not the outstanding one's: nothing changes.
    EXPECT_EQ(ledger.resolve(answerTo(first), first, shownReceipt(2, 9), requestLayout),
              DOMAnchorObservationLedger::Resolution(DOMAnchorObservationLedger::Ignored{}));
    EXPECT_EQ(ledger.pending, second);

    // Cancelling by identifier acts only when it names the pending request.
    EXPECT_EQ(ledger.cancel(1), std::nullopt);
    EXPECT_EQ(ledger.pending, second);
    // Cancelling returns the pending request and also advances the counter, from 3 to 4.
    EXPECT_EQ(ledger.cancel(3), second);
    EXPECT_EQ(ledger, (DOMAnchorObservationLedger{4, std::nullopt}));
    // With nothing pending, cancel returns nothing and leaves the counter at 4.
    EXPECT_EQ(ledger.cancel(), std::nullopt);
    EXPECT_EQ(ledger.currentRequestID, 4u);
    EXPECT_EQ(ledger.resolve(answerTo(second), second, shownReceipt(2, 10), requestLayout),
              DOMAnchorObservationLedger::Resolution(DOMAnchorObservationLedger::Ignored{}));

    // After an idle period the next request takes the next identifier only.
    EXPECT_EQ(ledger.issue(shownReceipt(3, 1), requestLayout).observationRequestID, 5u);
    // With no identifier, cancel drops whatever is pending and advances the counter again.
    EXPECT_EQ(ledger.cancel()->observationRequestID, 5u);
    EXPECT_EQ(ledger.currentRequestID, 6u);
}

TEST(DOMAnchorObservationLedgerTest, AnAnswerIsObservedOnlyForTheShownContentInACompatibleLayout) {
    using Ledger = DOMAnchorObservationLedger;
    // Each row changes the payload's echoed values, the receipt shown on arrival, or the current
    // layout. "payload for other content" shows that agreeing with the shown page is not enough:
    // the payload must match the request. Width may differ by 0.4 points but not 0.6, and a scale
    // of 1.25 or another typography version fails.
    struct Row {
        const char* what;
        bool withPayload;
        std::uint64_t payloadEpoch, payloadToken, payloadID;
        std::optional<MarkdownDOMReceipt> current;
        CanvasLayoutContext currentLayout;
        bool observed;
    };
    // The request below is for web-content epoch 2, render token 9, identifier 1.
    const Row rows[] = {
        {"matching", true, 2, 9, 1, shownReceipt(2, 9), requestLayout, true},
        {"no payload", false, 2, 9, 1, shownReceipt(2, 9), requestLayout, false},
        {"page rendered since", true, 2, 9, 1, shownReceipt(2, 10), requestLayout, false},
        {"page reloaded since", true, 2, 9, 1, shownReceipt(3, 9), requestLayout, false},
        {"nothing shown", true, 2, 9, 1, std::nullopt, requestLayout, false},
        {"payload for other content", true, 2, 8, 1, shownReceipt(2, 8), requestLayout, false},
        {"payload for another epoch", true, 1, 9, 1, shownReceipt(1, 9), requestLayout, false},
        {"payload for another request", true, 2, 9, 7, shownReceipt(2, 9), requestLayout, false},
        {"width 0.4 points off", true, 2, 9, 1, shownReceipt(2, 9), {800.4, 1.0, 1}, true},
        {"width 0.6 points off", true, 2, 9, 1, shownReceipt(2, 9), {800.6, 1.0, 1}, false},
        {"zoomed", true, 2, 9, 1, shownReceipt(2, 9), {800, 1.25, 1}, false},
        {"other typography", true, 2, 9, 1, shownReceipt(2, 9), {800, 1.0, 2}, false},
    };
    for (const auto& row : rows) {
        // Each row gets a fresh ledger, so its request is always identifier 1.
        Ledger ledger;
        auto request = ledger.issue(shownReceipt(2, 9), requestLayout);
        auto payload = answerTo(request);
        payload.webContentEpoch = row.payloadEpoch;
        payload.renderToken = row.payloadToken;
        payload.observationRequestID = row.payloadID;
        auto resolution = ledger.resolve(row.withPayload ? std::optional(payload) : std::nullopt, request, row.current,
                                         row.currentLayout);
        if (row.observed) {
            // The observation carries the request's layout, not the one in force now.
            EXPECT_EQ(resolution, Ledger::Resolution(Ledger::Observed{DOMAnchorObservation(payload, requestLayout)}))
                << row.what;
        } else {
            EXPECT_EQ(resolution, Ledger::Resolution(Ledger::Rejected{})) << row.what;
        }
        // Answered either way: the request is no longer pending and a repeat is ignored.
        EXPECT_EQ(ledger, (Ledger{1, std::nullopt})) << row.what;
        // A rejection leaves the counter at 1, unlike a cancel. The second resolve finds nothing
        // pending.
        EXPECT_EQ(ledger.resolve(payload, request, row.current, row.currentLayout), Ledger::Resolution(Ledger::Ignored{}))
            << row.what;
    }
}

TEST(DOMAnchorObservationLedgerTest, ObservationsCopyThePayloadAndMatchTheirRequest) {
    const DOMAnchorObservationRequest request{2, 9, 5, requestLayout};
    // The observation takes the layout passed in here, not the request's layout.
    const DOMAnchorObservation observation(answerTo(request), {800.3, 1.0, 1});
    EXPECT_EQ(observation.blockLine, 12);
    EXPECT_EQ(observation.domUTF16Offset, 4);
    EXPECT_EQ(observation.anchorKey, "af63bd4c8601b7df-0");
    EXPECT_EQ(observation.segmentID, "s1");
    EXPECT_EQ(observation.segmentUTF16Length, 20);
    EXPECT_EQ(observation.segmentDigest, 77u);
    EXPECT_EQ(observation.viewportBaseline, 31.5);
    EXPECT_EQ(observation.layoutContext, (CanvasLayoutContext{800.3, 1.0, 1}));

    // Matching needs equal epoch, token and identifier plus a compatible layout. 800.3 against 800
    // is 0.3 points apart, and 801 is 0.7 apart.
    EXPECT_TRUE(observation.matches(request));
    EXPECT_FALSE(observation.matches({2, 9, 6, requestLayout}));
    EXPECT_FALSE(observation.matches({2, 10, 5, requestLayout}));
    EXPECT_FALSE(observation.matches({3, 9, 5, requestLayout}));
    EXPECT_FALSE(observation.matches({2, 9, 5, {801, 1.0, 1}}));
}

TEST(ManualScrollGestureLedgerTest, LateAndRepeatedNoticesCannotEndANewerGesture) {
    using Settlement = ManualScrollGestureLedger::Settlement;
    // Each step gives the call, its generation, its answer, and the active and settled generations
    // expected afterwards.
    struct Step {
        enum { begin, end, reset } call;
        std::uint64_t generation;
        int answer;  // begin: 1 accepted, 0 refused; end: the settlement
        std::uint64_t active, settled;
    };
    // In these steps a begin is refused only below the active generation. An end below the active
    // generation is ignored. An end above the settled one settles and raises both generations,
    // even without a begin, as with 4. Any other end resumes. Reset clears only the active
    // generation, so generation 1 then resumes.
    const Step steps[] = {
        {Step::begin, 1, 1, 1, 0},
        {Step::begin, 2, 1, 2, 0},                                  // a newer gesture began first
        {Step::end, 1, static_cast<int>(Settlement::ignored), 2, 0},  // the older one's end is late
        {Step::begin, 1, 0, 2, 0},                                  // smaller than the active one
        {Step::end, 2, static_cast<int>(Settlement::settled), 2, 2},
        {Step::end, 2, static_cast<int>(Settlement::resumed), 2, 2},  // repeated end
        {Step::begin, 2, 1, 2, 2},                                  // the same generation again
        {Step::end, 4, static_cast<int>(Settlement::settled), 4, 4},  // an end without its begin
        {Step::reset, 0, 0, 0, 4},
        {Step::begin, 1, 1, 1, 4},                                  // a new page counts from 1
        {Step::end, 1, static_cast<int>(Settlement::resumed), 1, 4},  // generation 4 had settled
        {Step::end, 5, static_cast<int>(Settlement::settled), 5, 5},
    };
    ManualScrollGestureLedger ledger;
    EXPECT_EQ(ledger, (ManualScrollGestureLedger{0, 0}));
    int index = 0;
    for (const auto& step : steps) {
        switch (step.call) {
            case Step::begin: EXPECT_EQ(ledger.begin(step.generation), step.answer == 1) << "step " << index; break;
            case Step::end:
                EXPECT_EQ(ledger.end(step.generation), static_cast<Settlement>(step.answer)) << "step " << index;
                break;
            case Step::reset: ledger.reset(); break;
        }
        // Both generations are checked after every step, including reset, which returns nothing.
        EXPECT_EQ(ledger, (ManualScrollGestureLedger{step.active, step.settled})) << "step " << index;
        ++index;
    }
}

}  // namespace
}  // namespace lirvex
