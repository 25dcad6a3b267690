/*
 * Runs each semantic work on its own detached thread, with at most one running item and one
 * pending item kept in a shared State under one mutex. submit starts a work at once when nothing
 * runs; otherwise it cancels the running item's token and replaces the pending one. complete runs
 * on the worker thread and delivers or discards the result. It then either promotes and starts the
 * pending item or, when nothing is left, releases the idle waiters. Every callback goes through
 * postToMain, so none runs inside the scheduler's lock or synchronously from submit, cancelAll or
 * whenIdle.
 */
#include "LirvexCore/editor/EditorSemanticWorkCoordinator.h"

#include "LirvexCore/foundation/MainCallbackDispatcher.h"

#include <mutex>
#include <thread>
#include <vector>

namespace lirvex::detail {

// Named outside the file's private namespace: the scheduler's state, declared in the header, holds them.

// Set once, never reset. Its lock is taken alone or inside the scheduler's lock, never around it.
class SemanticWorkCancellation {
public:
    // True when this call cancelled it.
    bool cancel() {
        // A second call finds the flag set and returns false, which lets cancelRunning count each
        // cancellation once however often it is asked.
        std::lock_guard lock(lock_);
        if (cancelled_) return false;
        cancelled_ = true;
        return true;
    }
    bool isCancelled() const {
        std::lock_guard lock(lock_);
        return cancelled_;
    }

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
};

// Copies of an item share one token, so cancelling the copy held in running is seen by the copy
// the thread carries.
struct SemanticWorkItem {
    std::uint64_t id = 0;
    EditorSemanticWorkRequest request;
    std::shared_ptr<SemanticWorkCancellation> cancellation;
    SemanticWorkScheduler::Completion completion;
};

namespace {

// Nothing runs inline: the block is handed to MainCallbackDispatcher::dispatch and run there
// through assumeMainActor.
void postToMain(std::function<void()> block) {
    MainCallbackDispatcher::dispatch([block = std::move(block)] { MainCallbackDispatcher::assumeMainActor(block); });
}

void postWaiters(std::vector<std::function<void()>> waiters) {
    if (waiters.empty()) return;
    postToMain([waiters = std::move(waiters)] {
        for (const auto& waiter : waiters) waiter();
    });
}

}  // namespace

struct SemanticWorkScheduler::State : std::enable_shared_from_this<SemanticWorkScheduler::State> {
    explicit State(Worker w) : worker(std::move(w)) {}

    mutable std::mutex lock;
    const Worker worker;
    std::uint64_t nextID = 0;
    std::optional<SemanticWorkItem> running;
    std::optional<SemanticWorkItem> pending;
    std::vector<std::function<void()>> idleWaiters;
    EditorSemanticWorkDiagnostics counters;
    bool released = false;  // the owner is gone; a task finishing now delivers nothing

    // Under the lock.
    void cancelRunning() {
        if (running && running->cancellation->cancel()) ++counters.cancelledRequests;
    }

    // The task holds the scheduler only weakly: once it is released, the result is dropped.
    void start(SemanticWorkItem work) {
        // The worker and the token are captured by value, so the work itself runs with no lock
        // held and never touches State; only the final complete reaches State, through the weak
        // pointer.
        std::thread([weak = weak_from_this(), worker = worker, work = std::move(work)]() mutable {
            const auto token = work.cancellation;
            Result result = worker(work.request, [token] { return token->isCancelled(); });
            if (auto state = weak.lock()) state->complete(std::move(work), std::move(result));
        }).detach();
    }

    void complete(SemanticWorkItem work, Result result) {
        std::optional<SemanticWorkItem> next;
        std::vector<std::function<void()>> waiters;
        bool deliver = false;
        {
            std::lock_guard guard(lock);
            // Drops a completion that arrives after the destructor or for an item that is no
            // longer the running one.
            if (released || !running || running->id != work.id) return;  // a stale completion
            running.reset();
            // A cancelled work is not delivered even if it produced a result; an uncancelled work
            // that produced none is delivered as null but not counted in completedResults.
            if (work.cancellation->isCancelled()) {
                ++counters.completedButDiscarded;
            } else {
                deliver = true;
                if (result) ++counters.completedResults;
            }
            // The pending item becomes running while still under the lock, so a racing submit sees
            // a busy scheduler and queues instead of starting a second thread; idle waiters are
            // released only when nothing follows.
            if (pending) {
                running = std::move(pending);
                pending.reset();
                next = running;
            } else {
                waiters.swap(idleWaiters);
            }
        }
        // The completion is posted before the waiters it releases.
        if (deliver) {
            postToMain([completion = std::move(work.completion), result = std::move(result)] { completion(result); });
        }
        postWaiters(std::move(waiters));
        // Started outside the lock, on a fresh thread, while the current one ends.
        if (next) start(std::move(*next));
    }
};

SemanticWorkScheduler::SemanticWorkScheduler(Worker worker) : state_(std::make_shared<State>(std::move(worker))) {}

SemanticWorkScheduler::~SemanticWorkScheduler() {
    cancelAll();
    std::lock_guard guard(state_->lock);
    // Setting this under the lock makes any complete that still reaches State return early;
    // waiters are cleared without being called.
    state_->released = true;
    state_->pending.reset();
    state_->idleWaiters.clear();
}

void SemanticWorkScheduler::submit(EditorSemanticWorkRequest request, Completion completion) {
    std::optional<SemanticWorkItem> toStart;
    {
        std::lock_guard guard(state_->lock);
        // Ids start at 1 and grow with each submit, so complete can tell the running item from any
        // older one.
        SemanticWorkItem work{++state_->nextID, std::move(request), std::make_shared<SemanticWorkCancellation>(), std::move(completion)};
        if (!state_->running) {
            state_->running = work;
            toStart = std::move(work);
        } else {
            // Example: A, B and C are submitted in quick order. A starts; B cancels A
            // (cancelledRequests 1) and waits; C finds A already cancelled, so only the replaced B
            // counts, giving mergedRequests 1 and cancelledRequests 2.
            state_->cancelRunning();
            if (state_->pending) {
                ++state_->counters.mergedRequests;
                ++state_->counters.cancelledRequests;
            }
            state_->pending = std::move(work);  // a replaced waiting work's completion is never called
        }
    }
    if (toStart) state_->start(std::move(*toStart));
}

void SemanticWorkScheduler::cancelAll() {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard guard(state_->lock);
        state_->cancelRunning();
        if (state_->pending) {
            state_->pending.reset();
            ++state_->counters.cancelledRequests;
        }
        // While a work still runs, waiters stay queued until its complete releases them, provided
        // nothing was submitted meanwhile.
        if (!state_->running) waiters.swap(state_->idleWaiters);
    }
    postWaiters(std::move(waiters));
}

void SemanticWorkScheduler::whenIdle(std::function<void()> callback) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->running || state_->pending) {
            state_->idleWaiters.push_back(std::move(callback));
            return;
        }
    }
    // Even when idle, the callback is posted rather than called here.
    postToMain(std::move(callback));
}

EditorSemanticWorkDiagnostics SemanticWorkScheduler::diagnostics() const {
    std::lock_guard guard(state_->lock);
    EditorSemanticWorkDiagnostics copy = state_->counters;
    // Both gauges are read from the two slots at call time, so each is 0 or 1.
    copy.runningWork = state_->running ? 1 : 0;
    copy.queuedWork = state_->pending ? 1 : 0;
    return copy;
}

void SemanticWorkScheduler::didInstallResult() {
    std::lock_guard guard(state_->lock);
    ++state_->counters.successfulInstalls;
}

void SemanticWorkScheduler::didDiscardCompletedResult() {
    std::lock_guard guard(state_->lock);
    ++state_->counters.completedButDiscarded;
}

}  // namespace lirvex::detail
