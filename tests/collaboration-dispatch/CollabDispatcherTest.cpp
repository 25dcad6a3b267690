/*
 * Drives CollabDispatcher end to end against real AnnotationStore and CollabStore files in a
 * temporary directory, a ManualClock and scripted transports. The fixture builds the dispatcher's
 * Host from lambdas that read the fixture's sets (alive_, pushable_, armed_) and record what the
 * dispatcher reports (read grants, trace_, submitted outcomes, log lines). Each Host callback and
 * each fixture read of those records takes mutex_. The dispatcher is built lazily on first use, so
 * a test that swaps a store or adds a transport after one exists resets dispatcher_ to get one
 * built from the new state. submit() and recover() block on a Mailbox until the asynchronous
 * completion arrives, and TearDown checks that every logged line carries the "[Lirvex] " prefix.
 */
#include "tests/collaboration-dispatch/DispatchTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace lirvex {
namespace {

using DispatchOutcome = CollabDispatcher::Outcome;
using AttemptOutcome = DeliveryAttemptOutcome;
using Assignment = CollabDispatcher::Assignment;
using test::RowSummary;
using test::ScriptedTransport;
using test::T0;
// The document every round is about; its task id comes out as "doc:" followed by this path, and
// sessions registered with cwd "/work/app" sit in its directory.
const std::string docPath = "/work/app/notes.md";

// Gives each test a fresh temporary directory, both stores, a manual clock and empty records.
class CollabDispatcherTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir_ exists before either store is opened
    // under it. The CollabStore is given a session predicate that accepts every row.
    CollabDispatcherTest()
        : annotations_(std::make_shared<AnnotationStore>(dir_ / "annotations.sqlite", AnnotationStoreRole::app)),
          collab_(std::make_shared<CollabStore>(dir_ / "store", CollabStoreRole::app,
                                                [](const CollabSessionRow&) { return true; })),
          clock_(std::make_shared<ManualClock>()) {}

    // The dispatcher is destroyed first so that no callback can still append to log_ while the
    // lines are checked.
    void TearDown() override {
        dispatcher_.reset();
        std::lock_guard lock(mutex_);
        for (const auto& line : log_) EXPECT_TRUE(line.starts_with("[Lirvex] ")) << line;
    }

    // Wall time as the dispatcher sees it: T0 plus the manual clock in seconds. For example, after
    // clock_->advance(30) this gives T0 + 30, which is how retry times are compared.
    double now() const { return T0 + static_cast<double>(clock_->nowNanoseconds()) / 1e9; }

    // Host callbacks in positional order: which sessions are armed, whether a session row is alive
    // (membership in alive_), which providers may be pushed to, the transport map, read-grant
    // authorization, a provider mapping that returns its input, the didSubmit report and the log
    // sink.
    CollabDispatcher::Host host() {
        return CollabDispatcher::Host(
            [this] {
                std::lock_guard lock(mutex_);
                return armed_;
            },
            [this](const CollabSessionRow& row) {
                std::lock_guard lock(mutex_);
                return alive_.count(row.sessionID) > 0;
            },
            [this] {
                std::lock_guard lock(mutex_);
                return pushable_;
            },
            transports_,
            [this](const std::string& roundID, const std::string& path, const std::set<std::string>& threads,
                   const std::string& token) {
                // Both trace_ and grants_ are written here, so tests can check call order and
                // compare tokens between rounds.
                std::lock_guard lock(mutex_);
                trace_.push_back("authorize " + roundID);
                grants_.push_back({roundID, path, threads, token});
            },
            [](const std::string& provider) { return provider; },
            [this](const std::string& path, const DispatchOutcome& outcome) {
                std::lock_guard lock(mutex_);
                // A refused or unrecorded submission has no round id and is traced as "-".
                trace_.push_back("didSubmit " + outcome.roundID.value_or("-"));
                submitted_.push_back({path, outcome});
            },
            [this](const std::string& line) {
                std::lock_guard lock(mutex_);
                log_.push_back(line);
            });
    }

    // The Host passed at construction has no retry hook. This reads the dispatcher's host back,
    // adds a scheduleRetry that records each requested time in retries_ and sets it again, so
    // scheduled retries can be checked without any timer firing.
    CollabDispatcher& dispatcher() {
        if (!dispatcher_) {
            dispatcher_ = std::make_unique<CollabDispatcher>(annotations_, collab_, host(), clock_, [this] { return now(); });
            auto h = dispatcher_->host();
            h.scheduleRetry = [this](double at) {
                std::lock_guard lock(mutex_);
                retries_.push_back(at);
            };
            dispatcher_->setHost(h);
        }
        return *dispatcher_;
    }

    // Registers the scripted transport for its tier and replaces any earlier one. The returned
    // pointer lets a test inspect the calls the transport received or complete a held call.
    std::shared_ptr<ScriptedTransport> add(CollabDeliveryTransport tier, std::vector<std::optional<AttemptOutcome>> script) {
        auto transport = std::make_shared<ScriptedTransport>(tier, std::move(script));
        transports_[tier] = transport;
        return transport;
    }

    // Registers the session as idle at the current fake time. Only alive sessions go into alive_,
    // which the Host's liveness callback consults, so alive=false gives a known session that the
    // dispatcher treats as not alive.
    void session(const std::string& id, const std::string& cwd, bool alive = true, std::string provider = "codex") {
        collab_->registerSession({.sessionID = id, .provider = provider, .cwd = cwd, .lifecycle = "idle", .at = now()});
        std::lock_guard lock(mutex_);
        if (alive) alive_.insert(id);
    }

    // agent, when given, pins the annotation to a client; path selects the document and so the
    // task.
    Annotation annotation(std::string instruction, std::optional<std::string> agent = std::nullopt,
                          std::string path = docPath) {
        AnnotationDraft draft{{std::move(path), std::nullopt}, AnnotationScope::document(), std::move(instruction),
                              std::nullopt, std::move(agent), {}};
        std::optional<Result<Annotation, AnnotationStoreError>> result;
        // The annotation is stored directly in the delivered state. The callback arrives through
        // the main queue, which is drained one step at a time for up to 100 steps.
        annotations_->submit(draft, now(), AnnotationState::delivered, [&](auto value) { result.emplace(value); });
        for (int i = 0; i < 100 && !result; ++i) MainQueue::drainWaiting(1);
        EXPECT_TRUE(result && result->ok());
        return result->value();
    }

    // If no completion arrives, the expectation fails and a default Outcome is returned so the
    // test can go on reporting.
    DispatchOutcome submit(CollabDispatcher::Submission submission) {
        test::Mailbox<DispatchOutcome> box;
        dispatcher().submit(std::move(submission), [&](DispatchOutcome outcome) { box.put(outcome); });
        auto outcome = box.take();
        EXPECT_TRUE(outcome) << "no completion";
        return outcome.value_or(DispatchOutcome{});
    }
    // limit caps how many pending rounds one recovery pass may take up; if no answer arrives an
    // empty list is returned.
    std::vector<DispatchOutcome> recover(std::int64_t limit = 10) {
        test::Mailbox<std::vector<DispatchOutcome>> box;
        dispatcher().recoverPending(limit, [&](std::vector<DispatchOutcome> outcomes) { box.put(outcomes); });
        return box.take().value_or(std::vector<DispatchOutcome>{});
    }

    // Delivery rows of one round in the order the store returns them, reduced to comparable
    // summaries.
    std::vector<RowSummary> rows(const std::string& roundID) { return test::summaries(collab_->deliveriesOfRound(roundID)); }
    // The system notices of a thread, as their facts.
    std::vector<nlohmann::json> notices(const std::string& threadID) {
        // System notices carry no body; their facts are parsed from anchorJSON, and a missing
        // anchor parses as JSON null.
        std::vector<nlohmann::json> out;
        for (const auto& message : collab_->dumpMessagesByThread(threadID)) {
            if (message.authorKind != "system") continue;
            EXPECT_EQ(message.body, "");
            out.push_back(nlohmann::json::parse(message.anchorJSON.value_or("null")));
        }
        return out;
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // One read grant as passed to the authorize callback: the round, the document, the threads it
    // covers and its token.
    struct Grant {
        std::string roundID;
        std::string docPath;
        std::set<std::string> threads;
        std::string token;
    };

    // Declared first so the directory outlives everything opened inside it.
    test::TempDir dir_;
    std::shared_ptr<AnnotationStore> annotations_;
    std::shared_ptr<CollabStore> collab_;
    std::shared_ptr<ManualClock> clock_;
    // Transport per tier, handed to each Host that host() builds.
    std::map<CollabDeliveryTransport, std::shared_ptr<const DeliveryTransport>> transports_;
    // Guards every container declared below it, which Host callbacks and the test both touch.
    std::mutex mutex_;
    std::set<std::string> armed_;
    std::set<std::string> alive_;
    // Providers for which the push tier is allowed; the routing tests set {"codex"} to let push be
    // chosen.
    std::set<std::string> pushable_;
    std::vector<std::string> trace_;
    std::vector<Grant> grants_;
    std::vector<std::pair<std::string, DispatchOutcome>> submitted_;
    std::vector<std::string> log_;
    std::vector<double> retries_;
    // Declared last, so it is destroyed before the stores and records it calls into.
    std::unique_ptr<CollabDispatcher> dispatcher_;
};

// Happy path: one live session in the document's directory, push allowed and confirming, two
// annotations sent as one round.
TEST_F(CollabDispatcherTest, ARoundIsRecordedRoutedAndDelivered) {
    session("S1", "/work/app");
    pushable_ = {"codex"};
    auto push = add(CollabDeliveryTransport::push, {AttemptOutcome::confirmed()});
    auto first = annotation("改短");
    auto second = annotation("补一个例子");

    // A Round is its annotations and an optional pinned session id; nullopt leaves the choice to
    // routing.
    DispatchOutcome outcome = submit(CollabDispatcher::Round{{first, second}, std::nullopt});

    ASSERT_TRUE(outcome.roundID);
    const std::string roundID = *outcome.roundID;
    EXPECT_EQ(outcome.taskID, "doc:/work/app/notes.md");
    EXPECT_EQ(outcome.transport, CollabDispatcher::Transport::push);
    EXPECT_EQ(outcome.provider, "codex");
    EXPECT_EQ(outcome.sessionID, "S1");
    // S1 was not named by the submission; it was picked by recommendation.
    EXPECT_EQ(CollabDispatcher::assignmentText(outcome.assignment), "recommended:project_kin");
    EXPECT_EQ(outcome.attempt, AttemptOutcome::confirmed());
    EXPECT_TRUE(outcome.recorded());

    // The round's messages, the read grant, the rows, the host's report.
    auto messages = collab_->dumpMessages(outcome.taskID);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].body, "改短");
    EXPECT_EQ(messages[0].threadID, first.id);
    EXPECT_EQ(messages[0].roundID, roundID);
    EXPECT_EQ(messages[0].authorKind, "human");
    EXPECT_EQ(messages[1].body, "补一个例子");
    ASSERT_EQ(grants_.size(), 1u);
    EXPECT_EQ(grants_[0].roundID, roundID);
    EXPECT_EQ(grants_[0].docPath, docPath);
    EXPECT_EQ(grants_[0].threads, (std::set<std::string>{first.id, second.id}));
    // Rows are written per step and per thread: both threads' attempted rows come first, then both
    // confirmed rows.
    EXPECT_EQ(rows(roundID), (std::vector<RowSummary>{{first.id, "push", "attempted", std::nullopt, "S1"},
                                                      {second.id, "push", "attempted", std::nullopt, "S1"},
                                                      {first.id, "push", "confirmed", std::nullopt, "S1"},
                                                      {second.id, "push", "confirmed", std::nullopt, "S1"}}));
    ASSERT_EQ(submitted_.size(), 1u);
    EXPECT_EQ(submitted_[0], std::make_pair(docPath, outcome));
    EXPECT_TRUE(logLines().empty());

    // What the transport was handed: a recommended session must claim the task first.
    auto calls = push->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.target, (DeliveryTarget{"S1", "codex"}));
    EXPECT_EQ(call.envelope.kind, DeliveryEnvelope::Kind(DeliveryEnvelope::Round{}));
    EXPECT_EQ(call.envelope.annotationIDs(), (std::vector<std::string>{first.id, second.id}));
    EXPECT_EQ(call.envelope.roundID, roundID);
    EXPECT_EQ(call.envelope.readGrantToken, grants_[0].token);
    EXPECT_TRUE(call.envelope.requiresClaim);
    EXPECT_FALSE(call.envelope.fence);
    EXPECT_TRUE(call.envelope.context.empty());
    // A confirmed round leaves nothing pending, so recovery returns no outcomes.
    EXPECT_TRUE(recover().empty());  // delivered rounds are not offered again
}

// No push tier is allowed, so the round goes to the hook transport, which fails on every call.
TEST_F(CollabDispatcherTest, FailuresBackOffAsScheduledAndRecoveryRetries) {
    session("S1", "/work/app");
    add(CollabDeliveryTransport::hookInject, {AttemptOutcome::failed("钩子不可用")});
    auto only = annotation("改短");
    DispatchOutcome outcome = submit(CollabDispatcher::Round{{only}, std::nullopt});
    ASSERT_TRUE(outcome.roundID);
    const std::string roundID = *outcome.roundID;
    EXPECT_EQ(outcome.transport, CollabDispatcher::Transport::hook);
    EXPECT_EQ(outcome.attempt, AttemptOutcome::failed("钩子不可用"));
    // The first failure of the round schedules its retry 30 s after the fixed start time.
    EXPECT_EQ(retries_, std::vector<double>{T0 + 30});
    EXPECT_EQ(notices(only.id), (std::vector<nlohmann::json>{nlohmann::json::parse(
                                    R"({"round_id": ")" + roundID +
                                    R"(", "transport": "hook", "notice_kind": "all_failed", "target_provider": "codex",
                                        "target_session": "S1", "assignment": "recommended:project_kin",
                                        "notice": "attention"})")}));

    // Not yet due: nothing to recover. Then each retry fails again and waits twice as long.
    clock_->advance(29);
    EXPECT_TRUE(recover().empty());
    // Delay after each further failing recovery: the first recovery is the round's second failure
    // (60), then doubling until the 1800 s cap.
    const double delays[] = {60, 120, 240, 480, 960, 1800, 1800};
    double due = T0 + 30;
    for (double delay : delays) {
        SCOPED_TRACE(delay);
        // Jumps the clock exactly to the due time, so the round is due with no slack.
        clock_->advanceNanoseconds(static_cast<std::int64_t>((due - now()) * 1e9));
        auto outcomes = recover();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].roundID, roundID);
        EXPECT_EQ(outcomes[0].attempt, AttemptOutcome::failed("钩子不可用"));
        // Each retry time must equal the fake now plus the expected delay, both in what was
        // scheduled and in the last row's nextAttemptAt.
        due = now() + delay;
        EXPECT_EQ(retries_.back(), due);
        EXPECT_EQ(rows(roundID).back().nextAttemptAt, due);
    }
    // A recovered round is nobody's new submission: no second notice.
    EXPECT_EQ(notices(only.id).size(), 1u);
    auto lines = logLines();
    // The first line comes from the submission's failed tier, the second from the first recovery
    // pass.
    EXPECT_EQ(lines[0], "[Lirvex] 通道 hook_inject 未送达（failed(\"钩子不可用\")），换下一档");
    EXPECT_EQ(lines[1], "[Lirvex] 回收未派发的轮 " + roundID + "（1 条）");
}

// An attempt awaiting its receipt stays pending only while its session lives; once the session
// ends, recovery routes the round again.
TEST_F(CollabDispatcherTest, ARoundWhoseSessionEndedIsReroutedByRecovery) {
    session("S1", "/work/app");
    add(CollabDeliveryTransport::hookInject, {AttemptOutcome::awaitingReceipt()});
    auto first = annotation("改短");
    DispatchOutcome outcome = submit(CollabDispatcher::Round{{first}, std::nullopt});
    ASSERT_TRUE(outcome.roundID);
    EXPECT_EQ(outcome.sessionID, "S1");
    EXPECT_EQ(outcome.attempt, AttemptOutcome::awaitingReceipt());
    EXPECT_TRUE(recover().empty());  // handed over and not ended: nothing to do

    clock_->advance(5);
    collab_->registerSession({.sessionID = "S1",
                              .provider = "codex",
                              .cwd = "/work/app",
                              .lifecycle = "ended",
                              .endedAt = now(),
                              .at = now()});
    // "/work/app/sub/.." is chosen for the document in /work/app, so the cwd is matched after ".."
    // is resolved. S2 is a claude session, and the recovered round switches provider.
    session("S2", "/work/app/sub/..", true, "claude");
    auto outcomes = recover();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].roundID, outcome.roundID);
    EXPECT_EQ(outcomes[0].sessionID, "S2");
    EXPECT_EQ(outcomes[0].provider, "claude");
    EXPECT_EQ(outcomes[0].attempt, AttemptOutcome::awaitingReceipt());
    // The new attempt row names S2, the session now receiving the round.
    EXPECT_EQ(rows(*outcome.roundID).back(), (RowSummary{first.id, "hook_inject", "attempted", std::nullopt, "S2"}));
    EXPECT_EQ(grants_.size(), 2u);  // a fresh grant for the recovered round
    EXPECT_NE(grants_[0].token, grants_[1].token);
    EXPECT_EQ(submitted_.size(), 2u);
}

// A reply on an existing thread becomes its own round but stays in the task the thread was first
// sent to.
TEST_F(CollabDispatcherTest, AThreadReplyGoesToTheThreadsTaskWithItsContext) {
    session("S1", "/work/app");
    auto hook = add(CollabDeliveryTransport::hookInject, {AttemptOutcome::awaitingReceipt()});
    auto first = annotation("改短");
    DispatchOutcome round = submit(CollabDispatcher::Round{{first}, std::nullopt});
    // The document's next rounds go to another task; the reply stays with the thread's own.
    collab_->declareTask("T-other", "别的任务", std::nullopt, std::nullopt, now());

    DispatchOutcome reply = submit(CollabDispatcher::ThreadReply{first, "那就删掉吧", std::nullopt, std::nullopt});
    ASSERT_TRUE(reply.roundID);
    EXPECT_EQ(reply.taskID, round.taskID);
    EXPECT_NE(reply.roundID, round.roundID);
    EXPECT_EQ(reply.attempt, AttemptOutcome::awaitingReceipt());
    auto calls = hook->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The second call of the same hook transport carries the reply; unlike the round's envelope it
    // has a fence and non-empty context.
    const auto& envelope = calls[1].envelope;
    EXPECT_EQ(envelope.kind, DeliveryEnvelope::Kind(DeliveryEnvelope::ThreadReply{"那就删掉吧"}));
    EXPECT_EQ(envelope.annotationIDs(), std::vector<std::string>{first.id});
    ASSERT_TRUE(envelope.fence);
    EXPECT_FALSE(envelope.context.empty());
    // The reply's read grant covers only the thread replied to.
    EXPECT_EQ(grants_.back().threads, std::set<std::string>{first.id});

    auto messages = collab_->dumpMessagesByThread(first.id);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].body, "那就删掉吧");
    EXPECT_EQ(messages[1].roundID, reply.roundID);
    EXPECT_EQ(messages[1].taskID, round.taskID);
}

// No session is registered, so routing finds nobody and the transport is none.
TEST_F(CollabDispatcherTest, NobodyToReceiveWritesANoticeForRoundsOnly) {
    auto first = annotation("改短", "codex");
    auto last = annotation("补例子", "codex");
    DispatchOutcome outcome = submit(CollabDispatcher::Round{{first, last}, std::nullopt});
    ASSERT_TRUE(outcome.roundID);
    EXPECT_EQ(outcome.transport, CollabDispatcher::Transport::none);
    EXPECT_EQ(outcome.attempt, std::nullopt);
    EXPECT_EQ(outcome.provider, std::nullopt);
    EXPECT_EQ(outcome.assignment, Assignment::none());
    EXPECT_EQ(notices(last.id), (std::vector<nlohmann::json>{nlohmann::json::parse(
                                    R"({"round_id": ")" + *outcome.roundID +
                                    R"(", "transport": "none", "notice_kind": "not_connected", "assignment": "none",
                                        "notice": "attention"})")}));
    // The not-connected notice is attached to the round's last annotation only.
    EXPECT_TRUE(notices(first.id).empty());
    EXPECT_TRUE(rows(*outcome.roundID).empty());
    // The pinned client is remembered even though nothing was delivered.
    EXPECT_EQ(collab_->runtimeMeta("last_picked_client"), "codex");

    // A thread reply, and the same round offered again by recovery, write no notice.
    submit(CollabDispatcher::ThreadReply{first, "在吗", std::nullopt, std::nullopt});
    // Two outcomes come back, the undelivered round and the undelivered reply, and neither adds a
    // notice.
    auto outcomes = recover();
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(notices(last.id).size(), 1u);
    EXPECT_TRUE(notices(first.id).empty());

    // A pinned client whose session is not alive: the round waits for it in the hook queue.
    session("S1", "/elsewhere", false);
    add(CollabDeliveryTransport::hookInject, {AttemptOutcome::awaitingReceipt()});
    // Reset so the next dispatcher is built with the hook transport just added.
    dispatcher_.reset();
    auto waiting = submit(CollabDispatcher::Round{{annotation("再看看", "codex")}, std::nullopt});
    EXPECT_EQ(waiting.assignment, Assignment::waiting("codex"));
    EXPECT_EQ(waiting.transport, CollabDispatcher::Transport::hook);
    EXPECT_EQ(waiting.sessionID, std::nullopt);
}

// The push transport never answers, so each round only moves on when its deadline passes on the
// fake clock. The second round waits until the first has completed.
TEST_F(CollabDispatcherTest, TheDeadlineFiresOnTheFakeClockAndLaterWorkWaits) {
    session("S1", "/work/app");
    pushable_ = {"codex"};
    auto push = add(CollabDeliveryTransport::push, {std::nullopt});
    add(CollabDeliveryTransport::hookInject, {AttemptOutcome::awaitingReceipt()});
    auto first = annotation("改短");
    auto second = annotation("补例子");
    test::Mailbox<DispatchOutcome> box;
    dispatcher().submit(CollabDispatcher::Round{{first}, std::nullopt}, [&](DispatchOutcome o) {
        std::lock_guard lock(mutex_);
        trace_.push_back("completion " + o.roundID.value_or("-"));
        box.put(o);
    });
    dispatcher().submit(CollabDispatcher::Round{{second}, std::nullopt}, [&](DispatchOutcome o) {
        std::lock_guard lock(mutex_);
        trace_.push_back("completion " + o.roundID.value_or("-"));
        box.put(o);
    });
    // Moves the fake clock in half-second steps until an outcome arrives; returns how far it moved.
    // The deadline is set just after the transport is asked, so the clock may start a step late,
    // never early.
    auto advanceUntilOutcome = [&](std::optional<DispatchOutcome>& outcome) {
        double moved = 0;
        while (!outcome && moved < 60) {
            clock_->advance(0.5);
            moved += 0.5;
            outcome = box.takeWithin(std::chrono::milliseconds(50));
        }
        return moved;
    };
    // Waits until push has been called for the first round before moving the clock, so the
    // deadline is measured from the call.
    ASSERT_TRUE(push->waitForCall());
    std::optional<DispatchOutcome> firstOutcome;
    // At least 10 s of fake time passes before the first outcome, which is the hook's
    // awaitingReceipt after push timed out.
    EXPECT_GE(advanceUntilOutcome(firstOutcome), 10);
    ASSERT_TRUE(firstOutcome);
    EXPECT_EQ(firstOutcome->attempt, AttemptOutcome::awaitingReceipt());
    // Push is asked again only for the second round, after the first has completed.
    ASSERT_TRUE(push->waitForCall());
    std::optional<DispatchOutcome> secondOutcome;
    EXPECT_GE(advanceUntilOutcome(secondOutcome), 10);
    ASSERT_TRUE(secondOutcome);
    const std::string a = *firstOutcome->roundID;
    const std::string b = *secondOutcome->roundID;
    std::lock_guard lock(mutex_);
    // Authorize, didSubmit and completion run in that order for each round, and the two rounds
    // never interleave.
    EXPECT_EQ(trace_, (std::vector<std::string>{"authorize " + a, "didSubmit " + a, "completion " + a,
                                                "authorize " + b, "didSubmit " + b, "completion " + b}));
    EXPECT_EQ(log_, (std::vector<std::string>{"[Lirvex] 通道 push 未送达（failed(\"传输 push 超时\")），换下一档",
                                              "[Lirvex] 通道 push 未送达（failed(\"传输 push 超时\")），换下一档"}));
}

// An empty round is rejected before anything is recorded or routed.
TEST_F(CollabDispatcherTest, EmptyAndRefusedSubmissionsAreNotRouted) {
    DispatchOutcome empty = submit(CollabDispatcher::Round{{}, std::nullopt});
    EXPECT_EQ(empty.taskID, "");
    EXPECT_EQ(empty.recordError, "空轮");
    EXPECT_FALSE(empty.recorded());
    EXPECT_TRUE(submitted_.empty());
    EXPECT_TRUE(logLines().empty());
    // The rejection happens before the store file is ever created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "store" / "store.sqlite"));

    // A store that may not record rounds (a command-line role) refuses; nothing is routed.
    collab_ = std::make_shared<CollabStore>(dir_ / "cli-store", CollabStoreRole::cliAppend,
                                            [](const CollabSessionRow&) { return true; });
    add(CollabDeliveryTransport::hookInject, {AttemptOutcome::awaitingReceipt()});
    dispatcher_.reset();
    DispatchOutcome refused = submit(CollabDispatcher::Round{{annotation("改短")}, std::nullopt});
    ASSERT_TRUE(refused.recordError);
    EXPECT_FALSE(refused.recordError->empty());
    // The task id is still derived from the document even though nothing was recorded.
    EXPECT_EQ(refused.taskID, "doc:/work/app/notes.md");
    EXPECT_EQ(refused.roundID, std::nullopt);
    EXPECT_EQ(refused.transport, CollabDispatcher::Transport::none);
    EXPECT_EQ(refused.attempt, std::nullopt);
    EXPECT_EQ(logLines(), std::vector<std::string>{"[Lirvex] 送出未记账，不派发：" + *refused.recordError});
    // The refused outcome is still reported to the host through didSubmit, but no read grant is
    // issued.
    ASSERT_EQ(submitted_.size(), 1u);
    EXPECT_EQ(submitted_[0].second, refused);
    EXPECT_TRUE(grants_.empty());
}

// Both rounds are recorded while no session exists, so both stay pending. One annotation is then
// deleted before recovery.
TEST_F(CollabDispatcherTest, RecoverySkipsRoundsWhoseAnnotationsAreGone) {
    auto kept = annotation("留下");
    // A separate document, so the deleted annotation's round belongs to a different task.
    auto gone = annotation("删掉", std::nullopt, "/work/app/other.md");
    DispatchOutcome keptRound = submit(CollabDispatcher::Round{{kept}, std::nullopt});
    DispatchOutcome goneRound = submit(CollabDispatcher::Round{{gone}, std::nullopt});
    std::optional<Result<Unit, AnnotationStoreError>> deleted;
    annotations_->delete_(gone.id, [&](auto result) { deleted.emplace(result); });
    for (int i = 0; i < 100 && !deleted; ++i) MainQueue::drainWaiting(1);
    ASSERT_TRUE(deleted && deleted->ok());

    // The session only appears now, so recovery is the first chance to deliver either round.
    session("S1", "/work/app");
    add(CollabDeliveryTransport::hookInject, {AttemptOutcome::awaitingReceipt()});
    dispatcher_.reset();
    auto outcomes = recover();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].roundID, keptRound.roundID);
    EXPECT_EQ(outcomes[0].sessionID, "S1");
    // The round whose annotation was deleted gets no delivery rows.
    EXPECT_TRUE(rows(*goneRound.roundID).empty());
}

// A round pinned to another session takes the task over from the session that claimed it.
TEST_F(CollabDispatcherTest, APinnedSessionTakesOverFromTheHolder) {
    session("S1", "/work/app");
    session("S2", "/elsewhere", true, "claude");
    add(CollabDeliveryTransport::hookInject, {AttemptOutcome::awaitingReceipt()});
    auto first = annotation("改短");
    DispatchOutcome round = submit(CollabDispatcher::Round{{first}, std::nullopt});
    // S1 claims the task before the pinned round is submitted.
    collab_->claimTask(round.taskID, "S1", now());

    DispatchOutcome pinned = submit(CollabDispatcher::Round{{annotation("换人")}, std::string("S2")});
    EXPECT_EQ(pinned.sessionID, "S2");
    // The pinned session replaces the holder, which is reported as "reassigned", and the task's
    // claim moves to S2.
    EXPECT_EQ(CollabDispatcher::assignmentText(pinned.assignment), "reassigned");
    EXPECT_EQ(collab_->taskSnapshot(round.taskID).claimedBy, "S2");
    // armed_ is empty, so the pinned candidate is not armed.
    EXPECT_FALSE(std::get<Assignment::Explicit>(pinned.assignment.value).candidate.armed);
}

}  // namespace
}  // namespace lirvex
