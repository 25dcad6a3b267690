/*
 * Exercises DeliveryAttempts::start directly: starting at the routed tier, each tier's transport
 * is asked in turn, and attempted, failed or confirmed rows are written to a real CollabStore. A
 * failure moves on to the next lower tier, and only the last usable tier's failure schedules a
 * retry, with a back-off that grows with the round's earlier failed rows. Work runs on a
 * SerialQueue driven by a ManualClock, so transport deadlines fire only when a test moves the
 * clock and syncs the queue. Each start builds a fresh Context from fixture members, and outcomes
 * come back through a Mailbox.
 */
#include "tests/collaboration-dispatch/DispatchTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <map>

namespace lirvex {
namespace {

using Outcome = DeliveryAttemptOutcome;
using test::RowSummary;
using test::ScriptedTransport;
using test::T0;
// Thread ids in upper case; the default envelope lowercases threadA while the expected rows still
// name it in upper case.
constexpr const char* threadA = "6F1C1E9A-3B4D-4C5E-8F60-718293A4B5C6";
constexpr const char* threadB = "7A2D2F0B-4C5E-4D6F-9071-8293A4B5C6D7";
// Every delivery in these tests belongs to this one round, which rows() reads back.
constexpr const char* roundID = "01JROUND0000000000000000AA";

class DeliveryAttemptsTest : public ::testing::Test {
protected:
    DeliveryAttemptsTest()
        : store_(std::make_shared<CollabStore>(dir_.path(), CollabStoreRole::app,
                                               [](const CollabSessionRow&) { return true; })),
          clock_(std::make_shared<ManualClock>()),
          queue_(std::make_shared<SerialQueue>("test.delivery-attempts", clock_)) {}

    double now() const { return T0 + static_cast<double>(clock_->nowNanoseconds()) / 1e9; }

    // Built on each start, so a test that replaces store_ or adds a transport is seen by the next
    // delivery. A tier with no transport yields nullptr, which is how a missing tier is modelled.
    DeliveryAttempts::Context context() {
        DeliveryAttempts::Context context;
        context.queue = queue_;
        context.store = store_;
        context.now = [this] { return now(); };
        context.transport = [this](CollabDeliveryTransport tier) -> std::shared_ptr<const DeliveryTransport> {
            auto found = transports_.find(tier);
            return found == transports_.end() ? nullptr : found->second;
        };
        context.log = [this](const std::string& line) { log_.push_back(line); };
        context.scheduleRetry = [this](double at) { retries_.push_back(at); };
        return context;
    }

    // Each id becomes an annotation on /work/doc.md in the first round of that document's task.
    DeliveryEnvelope envelope(std::vector<std::string> ids = {lowercase(threadA)}) {
        DeliveryEnvelope envelope;
        for (auto& id : ids) envelope.annotations.push_back(test::dispatchAnnotation(id, "/work/doc.md", "改"));
        envelope.taskID = "doc:/work/doc.md";
        envelope.roundID = roundID;
        envelope.roundSeq = 1;
        return envelope;
    }
    static std::string lowercase(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    std::shared_ptr<ScriptedTransport> add(CollabDeliveryTransport tier, std::vector<std::optional<Outcome>> script) {
        auto transport = std::make_shared<ScriptedTransport>(tier, std::move(script));
        transports_[tier] = transport;
        return transport;
    }

    // Starts a delivery on the queue; the outcome arrives in `outcomes_`.
    void start(DeliveryEnvelope envelope, CollabDeliveryTransport routed) {
        queue_->async([this, envelope = std::move(envelope), routed] {
            DeliveryAttempts::start(context(), envelope, {"S1", "codex"}, routed,
                                    [this](Outcome outcome) { outcomes_.put(outcome); });
        });
    }
    // Blocks until the outcome arrives, or returns failed("no outcome") if none does.
    Outcome deliver(DeliveryEnvelope envelope, CollabDeliveryTransport routed) {
        start(std::move(envelope), routed);
        return outcomes_.take().value_or(Outcome::failed("no outcome"));
    }
    std::vector<RowSummary> rows() { return test::summaries(store_->deliveriesOfRound(roundID)); }
    // Expected summary of one row sent to S1; next is the retry time, set only on the failure that
    // schedules a retry.
    static RowSummary row(const char* thread, const char* transport, const char* kind,
                          std::optional<double> next = std::nullopt) {
        return {thread, transport, kind, next, "S1"};
    }

    test::TempDir dir_;
    std::shared_ptr<CollabStore> store_;
    std::shared_ptr<ManualClock> clock_;
    std::map<CollabDeliveryTransport, std::shared_ptr<const DeliveryTransport>> transports_;
    std::vector<std::string> log_;
    std::vector<double> retries_;
    test::Mailbox<Outcome> outcomes_;
    // Declared last: stopped before what its work uses goes away.
    std::shared_ptr<SerialQueue> queue_;
};

// n is taken as the count of failures: 0 and 1 both give 30, each further one doubles, and from n
// = 7 on the cap applies (30 × 2⁶ = 1920 > 1800).
TEST(DeliveryBackOffTest, DoublesFromThirtySecondsUpToHalfAnHour) {
    const std::vector<std::pair<std::int64_t, double>> cases = {
        {0, 30}, {1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 960}, {7, 1800}, {8, 1800}, {1000, 1800},
    };
    for (auto [n, delay] : cases) EXPECT_EQ(DeliveryAttempts::backOffDelay(n), delay) << n;
}

// arm fails, push confirms, and the hook is never asked. Since the delivery succeeded, no retry is
// scheduled.
TEST_F(DeliveryAttemptsTest, AFailedTierFallsThroughToTheNextWithoutARetry) {
    add(CollabDeliveryTransport::arm, {Outcome::failed("没有等待者")});
    auto push = add(CollabDeliveryTransport::push, {Outcome::confirmed()});
    add(CollabDeliveryTransport::hookInject, {Outcome::awaitingReceipt()});
    EXPECT_EQ(deliver(envelope(), CollabDeliveryTransport::arm), Outcome::confirmed());
    EXPECT_EQ(rows(), (std::vector<RowSummary>{row(threadA, "arm", "attempted"), row(threadA, "arm", "failed"),
                                               row(threadA, "push", "attempted"), row(threadA, "push", "confirmed")}));
    EXPECT_EQ(log_, std::vector<std::string>{"[Lirvex] 通道 arm 未送达（failed(\"没有等待者\")），换下一档"});
    EXPECT_TRUE(retries_.empty());
    ASSERT_EQ(push->calls().size(), 1u);
    EXPECT_EQ(push->calls()[0].target, (DeliveryTarget{"S1", "codex"}));
}

// A queued hook delivery ends on awaitingReceipt with one attempted row, no failure row, no log
// line and no retry.
TEST_F(DeliveryAttemptsTest, TheHookQueueAwaitsTheReceiptSilently) {
    add(CollabDeliveryTransport::hookInject, {Outcome::awaitingReceipt()});
    EXPECT_EQ(deliver(envelope(), CollabDeliveryTransport::hookInject), Outcome::awaitingReceipt());
    EXPECT_EQ(rows(), std::vector<RowSummary>{row(threadA, "hook_inject", "attempted")});
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(retries_.empty());
}

// unavailable from the lowest usable tier counts as a failure: its failed row carries the retry
// time T0 + 30.
TEST_F(DeliveryAttemptsTest, TheLastUsableTierFailingSchedulesARetry) {
    add(CollabDeliveryTransport::push, {Outcome::unavailable()});
    add(CollabDeliveryTransport::arm, {Outcome::confirmed()});  // above the routed tier: never asked
    EXPECT_EQ(deliver(envelope(), CollabDeliveryTransport::push), Outcome::unavailable());
    EXPECT_EQ(rows(), (std::vector<RowSummary>{row(threadA, "push", "attempted"),
                                               row(threadA, "push", "failed", T0 + 30)}));
    EXPECT_EQ(retries_, std::vector<double>{T0 + 30});
    EXPECT_EQ(log_, std::vector<std::string>{"[Lirvex] 通道 push 未送达（unavailable），换下一档"});
}

// Tiers are only tried from the routed one downward, so an arm transport alone serves neither push
// nor pull. With nothing to try, no rows, logs or retries are written.
TEST_F(DeliveryAttemptsTest, NoTransportAtOrBelowTheRoutedTierWritesNothing) {
    add(CollabDeliveryTransport::arm, {Outcome::confirmed()});
    EXPECT_EQ(deliver(envelope(), CollabDeliveryTransport::push), Outcome::unavailable());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(retries_.empty());
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(deliver(envelope(), CollabDeliveryTransport::pull), Outcome::unavailable());
}

// The earlier failed rows belong to threadB of another session, yet count toward this round's
// back-off. Case {1, 2, 60}: the one earlier row plus this failure gives n = 2 and 60 s, even
// though this failure writes a failed row for each of the two threads.
TEST_F(DeliveryAttemptsTest, EarlierFailedRowsOfTheRoundSetTheBackOff) {
    // failed rows already recorded → delay of the next failure, counting every thread's rows
    struct Case {
        int failedRowsBefore;
        int annotations;
        double delay;
    };
    const std::vector<Case> cases = {{0, 1, 30}, {1, 1, 60}, {3, 1, 240}, {6, 1, 1800}, {1, 2, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failedRowsBefore) + " failed rows before");
        // Each case gets its own directory and store, so rows from one case cannot leak into the
        // next.
        test::TempDir dir;
        store_ = std::make_shared<CollabStore>(dir.path(), CollabStoreRole::app,
                                               [](const CollabSessionRow&) { return true; });
        for (int i = 0; i < c.failedRowsBefore; ++i) {
            store_->appendDeliveries({threadB},
                                     {.roundID = roundID,
                                      .taskID = "doc:/work/doc.md",
                                      .sessionID = "S0",
                                      .provider = "codex",
                                      .transport = CollabDeliveryTransport::hookInject,
                                      .kind = CollabDeliveryKind::failed,
                                      .nextAttemptAt = T0 - 100,
                                      .at = T0 - 100});
        }
        retries_.clear();
        add(CollabDeliveryTransport::hookInject, {Outcome::failed("x")});
        std::vector<std::string> ids = {threadA};
        if (c.annotations == 2) ids.push_back(threadB);
        EXPECT_EQ(deliver(envelope(ids), CollabDeliveryTransport::hookInject), Outcome::failed("x"));
        EXPECT_EQ(retries_, std::vector<double>{T0 + c.delay});
        auto all = rows();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().nextAttemptAt, T0 + c.delay);
        // The earlier rows plus one attempted and one failed row per annotation.
        EXPECT_EQ(all.size(), static_cast<std::size_t>(c.failedRowsBefore + 2 * c.annotations));
        // Drops the case's store and drains the queue before the case's directory goes out of
        // scope.
        store_.reset();
        queue_->sync([] {});
    }
}

// push never answers; its 10 s deadline on the fake clock moves the delivery on to the hook tier.
TEST_F(DeliveryAttemptsTest, ADeadlineOnTheFakeClockMovesOnAndALateAnswerIsIgnored) {
    auto push = add(CollabDeliveryTransport::push, {std::nullopt});  // hangs
    auto hook = add(CollabDeliveryTransport::hookInject, {Outcome::awaitingReceipt()});
    start(envelope(), CollabDeliveryTransport::push);
    ASSERT_TRUE(push->waitForCall());
    // Lets start run so the deadline is armed before the clock moves.
    queue_->sync([] {});  // the deadline is set
    clock_->advance(9.999);
    queue_->sync([] {});
    EXPECT_EQ(outcomes_.count(), 0u);
    EXPECT_EQ(hook->calls().size(), 0u);
    // The clock reaches exactly 10 s, and the deadline fires.
    clock_->advance(0.001);
    EXPECT_EQ(outcomes_.take(), Outcome::awaitingReceipt());
    EXPECT_EQ(log_, std::vector<std::string>{"[Lirvex] 通道 push 未送达（failed(\"传输 push 超时\")），换下一档"});

    // The command finally succeeds: nothing more is written or reported.
    push->completeHeld(Outcome::confirmed());
    queue_->sync([] {});
    EXPECT_EQ(outcomes_.count(), 1u);
    EXPECT_EQ(rows(), (std::vector<RowSummary>{row(threadA, "push", "attempted"), row(threadA, "push", "failed"),
                                               row(threadA, "hook_inject", "attempted")}));
    // The timed-out push failure scheduled no retry, because a lower tier was still tried.
    EXPECT_EQ(rows()[1].nextAttemptAt, std::nullopt);
}

// The held answer is delivered from another thread before the deadline; moving the clock 60 s
// later changes nothing.
TEST_F(DeliveryAttemptsTest, AnAnswerBeforeTheDeadlineWinsAndTheDeadlineDoesNothing) {
    auto hook = add(CollabDeliveryTransport::hookInject, {std::nullopt});
    start(envelope(), CollabDeliveryTransport::hookInject);
    ASSERT_TRUE(hook->waitForCall());
    queue_->sync([] {});
    std::thread([&] { hook->completeHeld(Outcome::confirmed()); }).join();  // from another thread
    EXPECT_EQ(outcomes_.take(), Outcome::confirmed());
    clock_->advance(60);
    queue_->sync([] {});
    EXPECT_EQ(outcomes_.count(), 1u);
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(rows(), (std::vector<RowSummary>{row(threadA, "hook_inject", "attempted"),
                                               row(threadA, "hook_inject", "confirmed")}));
}

TEST_F(DeliveryAttemptsTest, AllThreeTiersTimingOutTakeThreeDeadlines) {
    add(CollabDeliveryTransport::arm, {std::nullopt});
    add(CollabDeliveryTransport::push, {std::nullopt});
    auto hook = add(CollabDeliveryTransport::hookInject, {std::nullopt});
    start(envelope({threadA, threadB}), CollabDeliveryTransport::arm);
    // Syncs before each 10 s step so the next tier's deadline is armed before the clock passes it.
    for (int i = 0; i < 3; ++i) {
        queue_->sync([] {});
        clock_->advance(10);
    }
    EXPECT_EQ(outcomes_.take(), Outcome::failed("传输 hook_inject 超时"));
    // Three failures in this delivery, the last one 30 s in: 30 × 2² later.
    EXPECT_EQ(retries_, std::vector<double>{T0 + 30 + 120});
    EXPECT_EQ(log_.size(), 3u);
    EXPECT_EQ(rows().size(), 12u);  // attempted and failed, per tier, per annotation
    EXPECT_EQ(hook->calls().size(), 1u);
}

}  // namespace
}  // namespace lirvex
