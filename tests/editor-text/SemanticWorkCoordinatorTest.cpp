/*
 * Tests the coordinator that runs semantic work off the main thread and posts its results and idle
 * callbacks to the main queue. A shared Gate holds each gated worker after it records its start,
 * so a test can submit or cancel further requests while work is provably running and read the
 * diagnostics before releasing it. Every callback arrives through MainQueue, so each test drains
 * the queue with drainUntil before checking its log. The cases cover latest-request-wins merging,
 * empty results, posted idle callbacks, cancelAll, and destroying the coordinator while work still
 * runs.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// Stands in for the semantic snapshot: what the worker saw.
struct FakeSnapshot {
    // Text the worker read from the request source, so the log shows which submission a delivered
    // result came from.
    std::u16string text;
    // Copied from the request identity, which lets a test check the delivered revision, as in
    // "result 4".
    std::uint64_t revision = 0;
};

using Coordinator = SemanticWorkCoordinator<FakeSnapshot>;
using Diagnostics = EditorSemanticWorkDiagnostics;

// Holds workers until the test lets them go, and tells the test which ones have started.
class Gate {
public:
    // Blocks the worker thread until open() has run; open_ is never reset, so once it is opened
    // every later waiter passes straight through.
    void waitUntilOpen() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and the case where open() ran before this wait
        // began.
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // notify_all, because both workers held at the gate and waitForStarts wait on the same
        // condition variable.
        changed_.notify_all();
    }
    // Records start order under the lock; the tests compare it through started() to prove which
    // requests reached the worker.
    void markStarted(const std::string& name) {
        std::lock_guard lock(mutex_);
        started_.push_back(name);
        changed_.notify_all();
    }
    // Returns false if fewer than count workers start within ten seconds, so a stuck coordinator
    // fails an ASSERT instead of hanging the test.
    bool waitForStarts(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.size() >= count; });
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> started_;
};

// Every request names document "doc", so within a test the requests differ only in text and
// revision.
Coordinator::Request request(std::u16string text, std::uint64_t revision) {
    EditorSemanticSnapshotIdentity identity;
    identity.documentID = "doc";
    identity.revision = revision;
    return {ChunkedText(text, {}, revision).snapshot(), identity};
}

// Runs main-queue work until the flag is set (or a generous deadline passes).
void drainUntil(const bool& done) {
    // The deadline keeps a lost callback from hanging the run; the expectations that follow then
    // report the failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) MainQueue::drainWaiting(0.05);
}

// Lets the held workers go and runs main-queue work until the coordinator reports itself idle,
// logging "idle" then.
void releaseAndWaitUntilIdle(Coordinator& coordinator, Gate& gate, std::vector<std::string>& log) {
    bool idle = false;
    // Registered before the gate opens, so it can only fire after the held work has ended.
    coordinator.whenIdle([&] {
        log.push_back("idle");
        idle = true;
    });
    gate.open();
    drainUntil(idle);
}

// A worker that waits at the gate, then builds the snapshot unless it sees its cancellation;
// `ignoresCancellation` makes it build one anyway.
Coordinator::Worker gatedWorker(std::shared_ptr<Gate> gate, bool ignoresCancellation = false) {
    // The lambda holds the Gate through a shared_ptr, so the gate stays alive even after the
    // coordinator that owns the worker is destroyed.
    return [gate, ignoresCancellation](const Coordinator::Request& r,
                                       const Coordinator::CancellationCheck& isCancelled) -> std::optional<FakeSnapshot> {
        // Marks the start before waiting, so waitForStarts returns while this worker is still
        // blocked in waitUntilOpen.
        gate->markStarted(Unicode::toUTF8(r.source.text()));
        gate->waitUntilOpen();
        // Cancellation is checked only after the gate opens, so any cancellation made while the
        // worker was held takes effect here.
        if (isCancelled() && !ignoresCancellation) return std::nullopt;
        return FakeSnapshot{r.source.text(), r.identity.revision};
    };
}

TEST(SemanticWorkCoordinatorTest, LatestRequestWinsWhileWorkRuns) {
    auto gate = std::make_shared<Gate>();
    // The worker ignores cancellation, so A still returns a snapshot and the test shows that the
    // coordinator itself drops it.
    Coordinator coordinator(gatedWorker(gate, true));
    std::vector<std::string> log;
    auto record = [&](const char* name) {
        return [&log, name](std::optional<FakeSnapshot> result) {
            log.push_back(std::string(name) + (result ? " " + Unicode::toUTF8(result->text) : " none"));
        };
    };
    coordinator.submit(request(u"A", 1), record("A"));
    ASSERT_TRUE(gate->waitForStarts(1));
    coordinator.submit(request(u"B", 2), record("B"));
    coordinator.submit(request(u"C", 3), record("C"));
    Diagnostics busy;
    busy.runningWork = 1;
    busy.queuedWork = 1;
    busy.cancelledRequests = 2;
    busy.mergedRequests = 1;
    // Trace: A is running; B queues behind it; C then replaces B. That cancels A and B
    // (cancelledRequests 2), counts one merge, and leaves only C queued.
    EXPECT_EQ(coordinator.diagnostics(), busy);

    releaseAndWaitUntilIdle(coordinator, *gate, log);
    EXPECT_EQ(log, (std::vector<std::string>{"C C", "idle"}));  // A's result is discarded, B never runs
    EXPECT_EQ(gate->started(), (std::vector<std::string>{"A", "C"}));
    Diagnostics done;
    done.cancelledRequests = 2;
    done.mergedRequests = 1;
    done.completedButDiscarded = 1;
    done.completedResults = 1;
    EXPECT_EQ(coordinator.diagnostics(), done);

    // These calls only add to the counters the caller reports: successfulInstalls goes from 0 to 1
    // and completedButDiscarded from 1 to 2.
    coordinator.didInstallResult();
    coordinator.didDiscardCompletedResult();
    done.successfulInstalls = 1;
    done.completedButDiscarded = 2;
    EXPECT_EQ(coordinator.diagnostics(), done);
}

TEST(SemanticWorkCoordinatorTest, DeliversAnEmptyResultWithoutCountingIt) {
    // The worker always yields an empty optional, so the callback must still run, on the main
    // thread, with no value.
    Coordinator coordinator([](const Coordinator::Request&, const Coordinator::CancellationCheck&) {
        return std::optional<FakeSnapshot>();
    });
    bool called = false;
    // Starts out holding a value, so EXPECT_FALSE below proves the callback replaced it with the
    // empty result.
    std::optional<FakeSnapshot> delivered = FakeSnapshot{};
    coordinator.submit(request(u"x", 1), [&](std::optional<FakeSnapshot> result) {
        EXPECT_TRUE(MainQueue::isMainThread());
        delivered = std::move(result);
        called = true;
    });
    drainUntil(called);
    ASSERT_TRUE(called);
    EXPECT_FALSE(delivered.has_value());
    bool idle = false;
    coordinator.whenIdle([&] { idle = true; });
    drainUntil(idle);
    // All-zero diagnostics: an empty result counts neither as completed nor as discarded.
    EXPECT_EQ(coordinator.diagnostics(), Diagnostics{});
}

TEST(SemanticWorkCoordinatorTest, IdleCallbacksArePostedNeverCalledInPlace) {
    auto gate = std::make_shared<Gate>();
    Coordinator coordinator(gatedWorker(gate));
    std::vector<std::string> log;
    // Even with nothing running, the callback is queued rather than run inside whenIdle, so the
    // log stays empty until the drain.
    coordinator.whenIdle([&] { log.push_back("idle at once"); });
    EXPECT_TRUE(log.empty());
    MainQueue::drain();
    EXPECT_EQ(log, (std::vector<std::string>{"idle at once"}));

    coordinator.submit(request(u"text", 4), [&](std::optional<FakeSnapshot> result) {
        log.push_back(result ? "result " + std::to_string(result->revision) : "none");
    });
    bool idle = false;
    coordinator.whenIdle([&] { log.push_back("first waiter"); });
    coordinator.whenIdle([&] {
        log.push_back("second waiter");
        idle = true;
    });
    ASSERT_TRUE(gate->waitForStarts(1));
    // The worker is held, so draining now releases neither the result nor the two waiters.
    MainQueue::drain();
    EXPECT_EQ(log.size(), 1u);  // nothing is released while the work runs
    gate->open();
    drainUntil(idle);
    // The result is delivered before the idle waiters, and the waiters run in the order they were
    // registered.
    EXPECT_EQ(log, (std::vector<std::string>{"idle at once", "result 4", "first waiter", "second waiter"}));
}

TEST(SemanticWorkCoordinatorTest, CancelAllDropsResultsButReleasesWaitersWhenTheWorkEnds) {
    auto gate = std::make_shared<Gate>();
    Coordinator coordinator(gatedWorker(gate));
    // cancelAll on an idle coordinator leaves every counter at zero.
    coordinator.cancelAll();  // idle: nothing changes
    EXPECT_EQ(coordinator.diagnostics(), Diagnostics{});

    std::vector<std::string> log;
    coordinator.submit(request(u"running", 1), [&](auto) { log.push_back("running delivered"); });
    ASSERT_TRUE(gate->waitForStarts(1));
    coordinator.submit(request(u"waiting", 2), [&](auto) { log.push_back("waiting delivered"); });
    // Cancels the running request and drops the queued one, but runningWork stays 1 until the
    // worker actually returns.
    coordinator.cancelAll();
    Diagnostics cancelled;
    cancelled.runningWork = 1;
    cancelled.cancelledRequests = 2;  // the running work and the dropped waiting one
    EXPECT_EQ(coordinator.diagnostics(), cancelled);
    coordinator.cancelAll();  // the running work is counted once
    EXPECT_EQ(coordinator.diagnostics(), cancelled);

    // Neither submit callback runs, yet whenIdle still fires once the cancelled work has ended.
    releaseAndWaitUntilIdle(coordinator, *gate, log);
    EXPECT_EQ(log, (std::vector<std::string>{"idle"}));
    cancelled.runningWork = 0;
    // After the worker returns, runningWork falls to 0 and the cancelled run is counted as
    // completed but discarded.
    cancelled.completedButDiscarded = 1;
    EXPECT_EQ(coordinator.diagnostics(), cancelled);
    // Only "running" appears: the dropped request never reached the worker.
    EXPECT_EQ(gate->started(), (std::vector<std::string>{"running"}));
}

TEST(SemanticWorkCoordinatorTest, ReleasingTheCoordinatorDropsTheRunningWork) {
    auto gate = std::make_shared<Gate>();
    // Set when the last copy of the worker is gone, that is when the running task has ended.
    struct Probe {
        std::promise<void> gone;
        // Fulfils the promise when the last shared_ptr to the Probe goes, which happens when the
        // last copy of the wrapping worker is destroyed.
        ~Probe() { gone.set_value(); }
    };
    auto probe = std::make_shared<Probe>();
    auto ended = probe->gone.get_future();
    auto inner = gatedWorker(gate);
    // The wrapper captures probe, so the probe's lifetime follows the worker copies held by the
    // coordinator and its running task.
    Coordinator::Worker worker = [inner, probe = std::move(probe)](const auto& r, const auto& check) { return inner(r, check); };

    bool delivered = false;
    bool idle = false;
    auto coordinator = std::make_unique<Coordinator>(std::move(worker));
    coordinator->submit(request(u"doomed", 1), [&](auto) { delivered = true; });
    coordinator->whenIdle([&] { idle = true; });
    ASSERT_TRUE(gate->waitForStarts(1));
    // Destroys the coordinator while its worker is still blocked at the gate.
    coordinator.reset();
    gate->open();
    // Waits for the task to finish and release the worker; only after that can any posted callback
    // be in the queue.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // This drain would run any delivery or idle callback; both flags stay false, so destruction
    // suppressed both.
    MainQueue::drain();
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(idle);
}

}  // namespace
}  // namespace lirvex
