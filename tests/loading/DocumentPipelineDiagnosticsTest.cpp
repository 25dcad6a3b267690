// Byte pools, leases and counters of the loading pipeline, the release queue, and the lock order
// between leases, render sessions and the diagnostics under many threads.

#include "LirvexCore/LirvexCore.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lirvex {
namespace {

// The cases below assume hard limits of 64 MiB for source, 128 MiB for prepared and 16 MiB for
// payload; `hardLimitBytes` is the shared reference the refusal checks compare against.
constexpr std::int64_t mebibyte = 1024 * 1024;

// Each test builds its own diagnostics so pools, peaks and counters start at zero; a manual clock
// by default keeps time still unless a test advances it.
std::shared_ptr<DocumentPipelineDiagnostics> freshDiagnostics(std::shared_ptr<MonotonicClock> clock =
                                                                  std::make_shared<ManualClock>()) {
    return DocumentPipelineDiagnostics::create(std::move(clock));
}

DocumentPipelineBudgetError budgetErrorOf(const std::function<void()>& body) {
    // The fallback error carries -1 for both counts, so if the body throws no budget error, the
    // field checks that follow cannot match any expected case.
    return test::thrownOr<DocumentPipelineBudgetError>(body, {DocumentPipelineResource::source, -1, -1});
}

TEST(DocumentPipelineBudget, AcquireRefusesOnlyWhatThePoolCannotHold) {
    struct Case {
        DocumentPipelineResource pool;
        // Charged through a separate lease that stays alive while the request is made, so the
        // request must fit in the limit minus this amount.
        std::int64_t held;       // already leased before the request
        std::int64_t requested;
        std::int64_t leased;     // bytes of the new lease, or -1 when refused
        const char* message;     // the refusal's text
    };
    // Each pool gets a case at its exact limit, one just past it, a zero request and a negative
    // request; zero and negative requests both yield a 0-byte lease, even from a full pool.
    const std::vector<Case> cases = {
        {DocumentPipelineResource::source, 0, 64 * mebibyte, 64 * mebibyte, ""},
        {DocumentPipelineResource::source, 64 * mebibyte, 1, -1, "文档资源预算不足（source：请求 1 字节，可用 0 字节）"},
        {DocumentPipelineResource::source, 64 * mebibyte, 0, 0, ""},
        {DocumentPipelineResource::source, 64 * mebibyte, -5, 0, ""},
        {DocumentPipelineResource::prepared, 100, 128 * mebibyte - 100, 128 * mebibyte - 100, ""},
        {DocumentPipelineResource::prepared, 100, 128 * mebibyte - 99, -1,
         "文档资源预算不足（prepared：请求 134217629 字节，可用 134217628 字节）"},
        {DocumentPipelineResource::payload, 0, 16 * mebibyte + 1, -1,
         "文档资源预算不足（payload：请求 16777217 字节，可用 16777216 字节）"},
        {DocumentPipelineResource::payload, 0, -1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.pool)) + " " + std::to_string(c.requested));
        auto diagnostics = freshDiagnostics();
        // `earlier` must outlive the request below; dropping it would return `held` to the pool
        // and change what is available.
        auto earlier = diagnostics->acquire(c.pool, c.held);
        if (c.leased < 0) {
            // The prepared refusal case traces as 128 MiB = 134217728, minus the 100 already held,
            // leaving 134217628 available for a request of 134217629.
            auto error = budgetErrorOf([&] { diagnostics->acquire(c.pool, c.requested); });
            EXPECT_STREQ(error.what(), c.message);
            EXPECT_EQ(error.userMessage(), c.message);
            EXPECT_EQ(error.resource(), c.pool);
            EXPECT_EQ(error.requested(), c.requested);
            EXPECT_EQ(error.available(), hardLimitBytes(c.pool) - c.held);
            // A refused request leaves the earlier lease untouched.
            EXPECT_EQ(earlier->bytes(), c.held);
        } else {
            auto lease = diagnostics->acquire(c.pool, c.requested);
            EXPECT_EQ(lease->bytes(), c.leased);
            EXPECT_EQ(lease->resource(), c.pool);
        }
        // A refusal charges nothing; a lease adds exactly its bytes.
        auto snapshot = diagnostics->snapshot();
        // Picks the snapshot field that belongs to the pool under test; the three pools are
        // counted separately.
        std::int64_t inPool = c.pool == DocumentPipelineResource::source     ? snapshot.sourceBytes
                              : c.pool == DocumentPipelineResource::prepared ? snapshot.preparedBytes
                                                                             : snapshot.payloadBytes;
        // The else-branch lease was a local of that block and has already returned its bytes, so
        // only `earlier` is still charged.
        EXPECT_EQ(inPool, c.held);  // the new lease (if any) has ended by now
    }
}

TEST(DocumentPipelineBudget, ResizeChangesThePoolInPlaceOrNotAtAll) {
    auto diagnostics = freshDiagnostics();
    // Fills the payload pool to 20 bytes short of its limit, so the second lease has a known
    // amount of room to grow into.
    auto other = diagnostics->acquire(DocumentPipelineResource::payload, 16 * mebibyte - 20);
    auto lease = diagnostics->acquire(DocumentPipelineResource::payload, 10);
    EXPECT_EQ(diagnostics->snapshot().payloadBytes, 16 * mebibyte - 10);

    // Shrinking returns the difference at once: 10 down to 4 frees 6 bytes, leaving the pool at
    // the limit minus 16.
    lease->resize(4);
    EXPECT_EQ(lease->bytes(), 4);
    EXPECT_EQ(diagnostics->snapshot().payloadBytes, 16 * mebibyte - 16);

    // The lease may grow into everything the others leave: 20 bytes.
    lease->resize(20);
    EXPECT_EQ(diagnostics->snapshot().payloadBytes, 16 * mebibyte);

    // Availability for a resize counts the lease's own bytes, so it is the limit minus what the
    // others hold: 16 MiB minus (16 MiB - 20) gives 20, which refuses 21.
    auto error = budgetErrorOf([&] { lease->resize(21); });
    EXPECT_STREQ(error.what(), "文档资源预算不足（payload：请求 21 字节，可用 20 字节）");
    // A refused resize keeps the lease at its previous size and leaves the pool unchanged.
    EXPECT_EQ(lease->bytes(), 20);
    EXPECT_EQ(diagnostics->snapshot().payloadBytes, 16 * mebibyte);

    // A negative size clamps to zero rather than crediting the pool.
    lease->resize(-3);
    EXPECT_EQ(lease->bytes(), 0);
    lease.reset();
    other.reset();
    auto snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.payloadBytes, 0);
    // The peak keeps the high-water mark reached by the resize to 20, even after both leases are
    // gone.
    EXPECT_EQ(snapshot.peakPayloadBytes, 16 * mebibyte);
}

TEST(DocumentPipelineBudget, BytesReturnWhenTheLastHolderLetsGoAndPeaksStayUntilReset) {
    auto diagnostics = freshDiagnostics();
    auto first = diagnostics->acquire(DocumentPipelineResource::payload, 10);
    auto second = diagnostics->acquire(DocumentPipelineResource::payload, 10);
    // Leases are shared handles; the bytes stay charged until the last copy is dropped, not when
    // the first owner resets.
    auto copy = second;
    EXPECT_EQ(diagnostics->snapshot().payloadBytes, 20);
    EXPECT_EQ(diagnostics->snapshot().peakPayloadBytes, 20);

    first.reset();
    second.reset();
    EXPECT_EQ(diagnostics->snapshot().payloadBytes, 10);  // `copy` still holds the second lease
    copy.reset();
    auto snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.payloadBytes, 0);
    EXPECT_EQ(snapshot.peakPayloadBytes, 20);
    EXPECT_EQ(snapshot.sourceBytes, 0);
    EXPECT_EQ(snapshot.peakSourceBytes, 0);

    // Resetting sets each peak down to the current value, which is 0 here because nothing is held.
    diagnostics->resetPeaksForTesting();
    EXPECT_EQ(diagnostics->snapshot().peakPayloadBytes, 0);
}

TEST(DocumentPipelineCounters, StartAtZeroAndNeverGoBelowIt) {
    auto diagnostics = freshDiagnostics();
    EXPECT_EQ(diagnostics->snapshot(), DocumentPipelineDiagnostics::Snapshot{});
    EXPECT_TRUE(diagnostics->snapshot().maximumPhaseMilliseconds.empty());

    // Decrements on counters that are already zero are clamped, so the snapshot still equals a
    // default one.
    diagnostics->didFinishHeavyWork();
    diagnostics->didCancelQueuedHeavyWork();
    diagnostics->didFinishJavaScriptBatch();
    diagnostics->didDestroyRenderSession();
    EXPECT_EQ(diagnostics->snapshot(), DocumentPipelineDiagnostics::Snapshot{});

    diagnostics->didStartJavaScriptBatch();
    diagnostics->didStartJavaScriptBatch();
    diagnostics->didFinishJavaScriptBatch();
    diagnostics->didCreateRenderSession();
    diagnostics->didRequestHeavyWorkCancellation();
    diagnostics->didDiscardHeavyWorkResult();
    auto snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.inFlightJavaScriptBatches, 1);
    EXPECT_EQ(snapshot.peakJavaScriptBatches, 2);
    EXPECT_EQ(snapshot.activeRenderSessions, 1);
    EXPECT_EQ(snapshot.cancelledHeavyWork, 1);
    EXPECT_EQ(snapshot.discardedHeavyWorkResults, 1);

    diagnostics->resetPeaksForTesting();
    snapshot = diagnostics->snapshot();
    // The peak falls to the current in-flight count (1), not to zero, while the cancelled and
    // discarded tallies are cleared and the active session count is left alone.
    EXPECT_EQ(snapshot.peakJavaScriptBatches, 1);
    EXPECT_EQ(snapshot.cancelledHeavyWork, 0);
    EXPECT_EQ(snapshot.discardedHeavyWorkResults, 0);
    EXPECT_EQ(snapshot.activeRenderSessions, 1);
}

TEST(DocumentPipelineCounters, HeavyWorkStartMeasuresTheLongestQueueWait) {
    // The clock starts at a nonzero time so that timestamps taken from it are distinguishable from
    // zero.
    auto clock = std::make_shared<ManualClock>(1'000'000'000);
    auto diagnostics = freshDiagnostics(clock);
    diagnostics->didQueueHeavyWork();
    diagnostics->didQueueHeavyWork();
    auto queuedAt = diagnostics->nowNanoseconds();
    clock->advanceNanoseconds(2'500'000);
    // Starting a job moves it from queued to active and measures its wait from `queuedAt`: 2.5 ms
    // here.
    diagnostics->didStartHeavyWork(queuedAt);
    clock->advanceNanoseconds(1'000'000);
    // This start waited 1 ms, less than 2.5 ms, so the maximum wait stays at 2.5.
    diagnostics->didStartHeavyWork(diagnostics->nowNanoseconds() - 1'000'000);  // waited less
    auto snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.queuedHeavyWork, 0);
    EXPECT_EQ(snapshot.activeHeavyWork, 2);
    EXPECT_EQ(snapshot.peakHeavyWork, 2);
    EXPECT_EQ(snapshot.maximumQueueWaitMilliseconds, 2.5);

    diagnostics->didFinishHeavyWork();
    diagnostics->resetPeaksForTesting();
    snapshot = diagnostics->snapshot();
    // After one job finishes, reset lowers the peak to the one job still active and clears the
    // longest wait.
    EXPECT_EQ(snapshot.peakHeavyWork, 1);
    EXPECT_EQ(snapshot.maximumQueueWaitMilliseconds, 0);
}

TEST(DocumentPipelinePhases, KeepTheLongestDurationAndMeasureFailuresToo) {
    auto clock = std::make_shared<ManualClock>();
    auto diagnostics = freshDiagnostics(clock);
    // Durations are given in nanoseconds and reported in milliseconds; only the longest duration
    // per phase is kept, so decode stays at 3 ms.
    diagnostics->record(DocumentPipelinePhase::decode, 3'000'000);
    diagnostics->record(DocumentPipelinePhase::decode, 1'000'000);  // shorter: no change
    // `measure` passes the body's return value through and times it on the injected clock: 1.25 ms
    // here.
    EXPECT_EQ(diagnostics->measure(DocumentPipelinePhase::cmarkParse, [&] {
        clock->advanceNanoseconds(1'250'000);
        return 7;
    }), 7);
    // The duration is recorded before the exception propagates, so fileRead shows 0.5 ms.
    EXPECT_THROW(diagnostics->measure(DocumentPipelinePhase::fileRead,
                                      [&]() -> int {
                                          clock->advanceNanoseconds(500'000);
                                          throw std::runtime_error("unreadable");
                                      }),
                 std::runtime_error);
    // Phases that were never recorded are absent from the map rather than present with zero.
    std::map<DocumentPipelinePhase, double> expected = {
        {DocumentPipelinePhase::fileRead, 0.5},
        {DocumentPipelinePhase::decode, 3.0},
        {DocumentPipelinePhase::cmarkParse, 1.25},
    };
    EXPECT_EQ(diagnostics->snapshot().maximumPhaseMilliseconds, expected);
}

// Records the thread its value dies on.
struct DyingValue {
    // Shared with the test so it can read the recorded thread after the value itself is gone.
    std::shared_ptr<std::atomic<std::thread::id>> diedOn;
    explicit DyingValue(std::shared_ptr<std::atomic<std::thread::id>> diedOn) : diedOn(std::move(diedOn)) {}
    // A move leaves the source without a pointer, so only the last surviving copy records a
    // thread; the temporary destroyed on the test thread records nothing.
    DyingValue(DyingValue&& other) noexcept : diedOn(std::move(other.diedOn)) {}
    ~DyingValue() {
        if (diedOn) diedOn->store(std::this_thread::get_id());
    }
};

TEST(DocumentPipelineReleaseQueue, DestroysValuesOnItsQueueAndRecordsTheReleasePhase) {
    auto clock = std::make_shared<ManualClock>();
    auto diagnostics = freshDiagnostics(clock);
    DocumentPipelineReleaseQueue queue(diagnostics);
    EXPECT_EQ(queue.label(), "ai.lirvex.document-release");

    auto diedOn = std::make_shared<std::atomic<std::thread::id>>();
    // `drain` is what makes the following checks deterministic: it returns only after the queued
    // destruction has run.
    queue.release(DyingValue(diedOn));
    queue.drain();
    EXPECT_NE(diedOn->load(), std::thread::id());
    // The value must die on the queue's own thread, never on the caller's thread.
    EXPECT_NE(diedOn->load(), std::this_thread::get_id());
    EXPECT_EQ(diagnostics->snapshot().maximumPhaseMilliseconds.count(DocumentPipelinePhase::release), 1u);

    // A value that others still hold lives on; only the queue's reference goes.
    auto shared = std::make_shared<std::string>("still read elsewhere");
    // The queue receives its own copy of the pointer; after draining, only the test's reference
    // remains.
    queue.release(shared);
    queue.drain();
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(*shared, "still read elsewhere");

    // A retired value empties on the queue; the retained object itself stays valid.
    auto retained = std::make_shared<DocumentPipelineRetainedValue<std::string>>("tail blocks");
    ASSERT_NE(retained->borrowedValue(), nullptr);
    EXPECT_EQ(*retained->borrowedValue(), "tail blocks");
    // Retiring hands the queue the right to empty the held value while callers keep the same
    // object; borrowers must therefore expect a null after a drain.
    queue.retire(retained);
    queue.drain();
    EXPECT_EQ(retained->borrowedValue(), nullptr);

    // A payload lease handed over returns its bytes on the queue.
    queue.release(diagnostics->acquire(DocumentPipelineResource::payload, 42));
    queue.drain();
    EXPECT_EQ(diagnostics->snapshot().payloadBytes, 0);
}

// Many threads take the locks in every combination the pipeline has: lease then diagnostics
// (resize), session then diagnostics (batches, cancel), diagnostics alone (counters, snapshots,
// lease ends). A reversed order anywhere shows up as a hang (the test's time limit) or, under
// ThreadSanitizer, as a lock-order report.
TEST(DocumentPipelineLockOrder, HoldsUnderManyThreads) {
    // Uses the system clock because the threads really run concurrently and nothing advances a
    // manual clock.
    auto diagnostics = freshDiagnostics(MonotonicClock::system());
    auto sharedLease = diagnostics->acquire(DocumentPipelineResource::prepared, 100);
    std::vector<std::string> blocks(400, std::string(30, 'x') + "/");
    // 400 blocks bound the total that batches can deliver, which the check after the join relies
    // on.
    auto session = std::make_shared<ProgressiveRenderSession>(blocks, nullptr, diagnostics);
    std::atomic<int> batches = 0;
    std::atomic<bool> failed = false;

    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                try {
                    // Cancelling once, midway, makes the other threads' later batch requests throw
                    // `CancellationError`; that error is expected, while any other exception marks
                    // a failure.
                    if (t == 0 && i == 150) session->cancel();  // mid-stream, while others ask for batches
                    // Offsetting by the thread index means every thread cycles through all five
                    // lock patterns, and at any moment different threads are in different
                    // patterns.
                    switch ((t + i) % 5) {
                        case 0: sharedLease->resize((i * 37) % 5000); break;
                        case 1: {
                            // The lease ends at the close of this block, so every payload byte has
                            // returned to the pool by the time the threads join.
                            auto lease = diagnostics->acquire(DocumentPipelineResource::payload, i);
                            lease->resize(i * 2);
                            break;
                        }
                        case 2:
                            if (auto batch = session->nextBatch(200, 3)) batches += static_cast<int>(batch->blockCount);
                            break;
                        case 3:
                            diagnostics->didStartJavaScriptBatch();
                            diagnostics->didFinishJavaScriptBatch();
                            (void)diagnostics->snapshot();
                            break;
                        default:
                            diagnostics->measure(DocumentPipelinePhase::payloadEncode, [&] { return sharedLease->bytes(); });
                            break;
                    }
                } catch (const CancellationError&) {
                } catch (...) {
                    failed = true;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_FALSE(failed);
    EXPECT_LE(batches.load(), 400);
    // Destroying the session must bring the active session count back to zero.
    session.reset();
    auto snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.payloadBytes, 0);
    // The prepared pool holds exactly the shared lease's last size, however the concurrent resizes
    // interleaved.
    EXPECT_EQ(snapshot.preparedBytes, sharedLease->bytes());
    EXPECT_EQ(snapshot.inFlightJavaScriptBatches, 0);
    EXPECT_EQ(snapshot.activeRenderSessions, 0);
}

}  // namespace
}  // namespace lirvex
