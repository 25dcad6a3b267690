// The document work scheduler: its concurrency limit, the order of waiting jobs, and cancellation
// before and during a job with the counters it feeds. Jobs are held on gates the test opens, so
// nothing depends on timing.

#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// A gate jobs wait at until the test opens it.
class JobGate {
public:
    // Opening twice would call `set_value` a second time on the same promise, so each gate is
    // opened exactly once.
    void open() { promise_.set_value(); }
    // Any number of jobs can wait here, because the future is shared and can be waited on
    // repeatedly.
    void pass() const { opened_.wait(); }

private:
    std::promise<void> promise_;
    // This initializer depends on `promise_` being declared first; reordering the two members
    // would read a promise that has not yet been constructed.
    std::shared_future<void> opened_ = promise_.get_future().share();
};

// What jobs have started, in order, and how many ran at once.
class JobLog {
public:
    // Updates the running count and the maximum under the same lock so the maximum reflects a true
    // overlap, and wakes `waitForStarts`.
    void started(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
        ++running_;
        mostAtOnce_ = std::max(mostAtOnce_, running_);
        changed_.notify_all();
    }
    // Does not notify, because nothing waits on a job finishing; `mostAtOnce_` was already taken
    // at start.
    void finished() {
        std::lock_guard lock(mutex_);
        --running_;
    }
    void waitForStarts(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Waits for at least `count` starts, so the log has been filled before the test reads the
        // names or the scheduler counters.
        changed_.wait(lock, [&] { return names_.size() >= count; });
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }
    int mostAtOnce() {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    int running_ = 0;
    int mostAtOnce_ = 0;
};

struct SchedulerFixture : ::testing::Test {
    std::shared_ptr<DocumentPipelineDiagnostics> diagnostics = DocumentPipelineDiagnostics::create();
    JobLog log;

    // A job that logs its start, waits at `gate`, and returns its name.
    auto heldJob(const std::string& name, const JobGate& gate) {
        // The gate is captured by reference and must outlive the job; every test keeps its gates
        // alive until it has collected the results.
        return [this, name, &gate] {
            log.started(name);
            gate.pass();
            log.finished();
            return name;
        };
    }
};

using DocumentWorkSchedulerTest = SchedulerFixture;

TEST_F(DocumentWorkSchedulerTest, RunsAtMostItsLimitAndTheThirdJobWaits) {
    DocumentWorkScheduler scheduler(2, diagnostics);
    EXPECT_EQ(scheduler.label(), "ai.lirvex.document-work");
    EXPECT_EQ(scheduler.maximumConcurrentWork(), 2);
    JobGate first, second, third;
    // With a limit of 2, `c` stays queued until `a` or `b` returns.
    auto a = scheduler.perform(OperationQueuePriority::normal, heldJob("a", first));
    auto b = scheduler.perform(OperationQueuePriority::normal, heldJob("b", second));
    auto c = scheduler.perform(OperationQueuePriority::normal, heldJob("c", third));
    log.waitForStarts(2);
    auto snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.activeHeavyWork, 2);
    EXPECT_EQ(snapshot.queuedHeavyWork, 1);
    auto started = log.names();
    std::sort(started.begin(), started.end());  // the two start side by side, in either order
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));

    // Releasing `b` frees a slot, and waiting for the third start confirms that `c` took it before
    // the remaining gates open.
    second.open();
    EXPECT_EQ(b.get(), "b");
    log.waitForStarts(3);
    third.open();
    first.open();
    EXPECT_EQ(a.get(), "a");
    EXPECT_EQ(c.get(), "c");
    EXPECT_EQ(log.mostAtOnce(), 2);

    // A job without a return value still goes through the queue and the counters.
    scheduler.perform(OperationQueuePriority::normal, [] {}).get();  // a job without a result
    snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.peakHeavyWork, 2);
    EXPECT_EQ(snapshot.queuedHeavyWork, 0);
    // The caller is completed before the active count drops, so it may still read 1 for a moment.
    EXPECT_LE(snapshot.activeHeavyWork, 1);
    // The process-wide scheduler is expected to use the same limit of 2.
    EXPECT_EQ(DocumentWorkScheduler::shared().maximumConcurrentWork(), 2);
}

TEST_F(DocumentWorkSchedulerTest, ManyJobsNeverRunMoreThanTwoAtOnce) {
    DocumentWorkScheduler scheduler(2, diagnostics);
    JobGate open;
    // The gate is opened before submission, so jobs never block and the limit alone decides how
    // many overlap.
    open.open();
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 40; ++i) results.push_back(scheduler.perform(OperationQueuePriority::normal, heldJob(std::to_string(i), open)));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), std::to_string(i));
    EXPECT_LE(log.mostAtOnce(), 2);
    EXPECT_LE(diagnostics->snapshot().peakHeavyWork, 2);
}

TEST_F(DocumentWorkSchedulerTest, WaitingJobsStartByPriorityThenInSubmissionOrder) {
    DocumentWorkScheduler scheduler(1, diagnostics);
    JobGate blocker, open;
    open.open();
    // The blocker runs first despite its lowest priority because it is the only job when
    // submitted; waiting for its start ensures everything else queues behind it.
    auto first = scheduler.perform(OperationQueuePriority::veryLow, heldJob("blocker", blocker));
    log.waitForStarts(1);
    std::vector<std::future<std::string>> waiting;
    const std::vector<std::pair<OperationQueuePriority, std::string>> submitted = {
        {OperationQueuePriority::low, "low"},           {OperationQueuePriority::normal, "normal 1"},
        {OperationQueuePriority::veryHigh, "veryHigh"}, {OperationQueuePriority::veryLow, "veryLow"},
        {OperationQueuePriority::high, "high"},         {OperationQueuePriority::normal, "normal 2"},
    };
    for (const auto& [priority, name] : submitted) waiting.push_back(scheduler.perform(priority, heldJob(name, open)));
    blocker.open();
    for (auto& result : waiting) result.get();
    // The expected order takes priority first, then submission order within a priority: "normal 1"
    // comes before "normal 2".
    EXPECT_EQ(log.names(), (std::vector<std::string>{"blocker", "veryHigh", "high", "normal 1", "normal 2", "low",
                                                     "veryLow"}));
}

TEST_F(DocumentWorkSchedulerTest, ACallerCancelledWhileItsJobWaitsFailsOnlyWhenTheQueueReachesIt) {
    DocumentWorkScheduler scheduler(1, diagnostics);
    JobGate blocker;
    auto first = scheduler.perform(OperationQueuePriority::normal, heldJob("blocker", blocker));
    log.waitForStarts(1);

    std::atomic<bool> invoked = false;
    std::stop_source caller;
    // This overload ignores cancellation inside the job; only the token passed as the last
    // argument can stop it.
    auto cancelled = scheduler.perform(OperationQueuePriority::normal, [&] {
        invoked = true;
        return 1;
    }, caller.get_token());
    // The stop request is counted at once, even though the job stays queued, so the queue count
    // still includes it.
    caller.request_stop();
    caller.request_stop();  // a second request counts nothing more
    auto snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.cancelledHeavyWork, 1);
    EXPECT_EQ(snapshot.queuedHeavyWork, 1);
    // The queue is held by the blocker, so the cancelled caller cannot have been completed yet.
    EXPECT_EQ(cancelled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    blocker.open();
    // When the single slot frees, the scheduler reaches the cancelled job, completes it with
    // `CancellationError` without calling it, and counts no discarded result.
    EXPECT_THROW(cancelled.get(), CancellationError);
    EXPECT_FALSE(invoked);
    EXPECT_EQ(first.get(), "blocker");
    snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.queuedHeavyWork, 0);
    EXPECT_EQ(snapshot.cancelledHeavyWork, 1);
    EXPECT_EQ(snapshot.discardedHeavyWorkResults, 0);
}

TEST_F(DocumentWorkSchedulerTest, ACallerAlreadyCancelledAtSubmissionStillQueuesButNeverRuns) {
    DocumentWorkScheduler scheduler(2, diagnostics);
    std::stop_source caller;
    caller.request_stop();
    std::atomic<bool> invoked = false;
    // The probe lets a running job ask whether its caller has stopped; this job never calls it.
    auto result = scheduler.performCancellable(OperationQueuePriority::high, [&](const DocumentWorkCancellationProbe&) {
        invoked = true;
        return std::string("ran");
    }, caller.get_token());
    // A token that is already stopped is counted at submission, yet the caller only learns of it
    // through the future.
    EXPECT_EQ(diagnostics->snapshot().cancelledHeavyWork, 1);  // the handler ran at once
    EXPECT_THROW(result.get(), CancellationError);
    EXPECT_FALSE(invoked);
    EXPECT_EQ(diagnostics->snapshot().queuedHeavyWork, 0);
}

TEST_F(DocumentWorkSchedulerTest, CancellationDuringAJobWinsOverItsResultAndItsError) {
    DocumentWorkScheduler scheduler(2, diagnostics);
    struct Case {
        const char* name;
        bool jobThrows;
    };
    for (const auto& c : std::vector<Case>{{"returns", false}, {"throws", true}}) {
        SCOPED_TRACE(c.name);
        // Clears the cancelled and discarded tallies from the previous case, so each case is
        // checked from zero.
        diagnostics->resetPeaksForTesting();
        JobGate running, cancelledSeen;
        std::stop_source caller;
        std::atomic<bool> probeSawIt = false;
        auto result = scheduler.performCancellable(OperationQueuePriority::normal,
                                                   [&](const DocumentWorkCancellationProbe& isCancelled) {
            // At the start the probe reports no cancellation; opening `running` tells the test the
            // job is inside before it requests the stop.
            EXPECT_FALSE(isCancelled());
            running.open();
            cancelledSeen.pass();
            probeSawIt = isCancelled();
            if (c.jobThrows) throw std::runtime_error("job failed");
            return 42;  // ignores the probe
        }, caller.get_token());
        running.pass();
        caller.request_stop();
        cancelledSeen.open();
        // Cancellation replaces both the return value and the job's own exception as the caller's
        // outcome.
        EXPECT_THROW(result.get(), CancellationError);
        EXPECT_TRUE(probeSawIt);
        auto snapshot = diagnostics->snapshot();
        EXPECT_EQ(snapshot.cancelledHeavyWork, 1);
        // Only a value that was produced and then thrown away counts as discarded; a thrown job
        // has no result to discard.
        EXPECT_EQ(snapshot.discardedHeavyWorkResults, c.jobThrows ? 0 : 1);
    }
}

TEST_F(DocumentWorkSchedulerTest, AJobsOwnErrorReachesTheCallerUnchanged) {
    DocumentWorkScheduler scheduler(2, diagnostics);
    auto result = scheduler.perform(OperationQueuePriority::normal, []() -> int {
        throw DocumentPipelineBudgetError(DocumentPipelineResource::source, 5, 3);
    });
    try {
        result.get();
        ADD_FAILURE() << "nothing thrown";
    } catch (const DocumentPipelineBudgetError& error) {
        // The budget error arrives with its resource and counts intact, compared by equality,
        // rather than being wrapped or turned into a cancellation.
        EXPECT_EQ(error, DocumentPipelineBudgetError(DocumentPipelineResource::source, 5, 3));
    }
    // A job that can only be moved is accepted too.
    auto owned = std::make_unique<int>(9);
    // Moving the unique pointer into the lambda makes it move-only, which the scheduler must
    // accept.
    EXPECT_EQ(scheduler.perform(OperationQueuePriority::normal, [owned = std::move(owned)] { return *owned; }).get(), 9);
    auto snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.cancelledHeavyWork, 0);
    EXPECT_EQ(snapshot.discardedHeavyWorkResults, 0);
}

}  // namespace
}  // namespace lirvex
