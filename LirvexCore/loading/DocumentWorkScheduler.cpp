#include "LirvexCore/loading/DocumentWorkScheduler.h"

#include <pthread.h>

#include <algorithm>
#include <queue>
#include <thread>
#include <vector>

namespace lirvex {

// A bounded work queue: a fixed set of threads takes waiting work highest priority first, in
// submission order within one priority.
class DocumentWorkScheduler::WorkQueue {
public:
    WorkQueue(std::string label, int threads) : label_(std::move(label)), threadCount_(std::max(threads, 1)) {
        for (int i = 0; i < threadCount_; ++i) {
            threads_.emplace_back([this] { work(); });
            // Thread names are limited to 15 bytes; the tail of the label is the telling part.
            auto name = label_.substr(label_.size() > 15 ? label_.size() - 15 : 0);
            pthread_setname_np(threads_.back().native_handle(), name.c_str());
        }
    }

    ~WorkQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    const std::string& label() const { return label_; }
    int threadCount() const { return threadCount_; }

    void add(OperationQueuePriority priority, std::function<void()> run) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push(Item{static_cast<int>(priority), nextSequence_++, std::move(run)});
        }
        wake_.notify_one();
    }

private:
    struct Item {
        int priority;
        std::uint64_t sequence;
        std::function<void()> run;
    };
    // The top of the heap is the item that starts next.
    struct StartsLater {
        bool operator()(const Item& a, const Item& b) const {
            return a.priority != b.priority ? a.priority < b.priority : a.sequence > b.sequence;
        }
    };

    void work() {
        for (;;) {
            std::function<void()> run;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                // Stopping still runs what waits: every caller is owed its completion.
                if (waiting_.empty()) return;
                run = std::move(const_cast<Item&>(waiting_.top()).run);
                waiting_.pop();
            }
            run();
        }
    }

    std::string label_;
    int threadCount_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<Item, std::vector<Item>, StartsLater> waiting_;
    std::uint64_t nextSequence_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

DocumentWorkScheduler::DocumentWorkScheduler(int maximumConcurrentWork,
                                             std::shared_ptr<DocumentPipelineDiagnostics> diagnostics)
    : diagnostics_(std::move(diagnostics)),
      queue_(std::make_unique<WorkQueue>("ai.lirvex.document-work", maximumConcurrentWork)) {}

DocumentWorkScheduler::~DocumentWorkScheduler() = default;

DocumentWorkScheduler& DocumentWorkScheduler::shared() {
    // Work may still be waiting during process exit; the queue's threads outlive it.
    static auto* instance = new DocumentWorkScheduler(2);
    return *instance;
}

const std::string& DocumentWorkScheduler::label() const { return queue_->label(); }

int DocumentWorkScheduler::maximumConcurrentWork() const { return queue_->threadCount(); }

void DocumentWorkScheduler::enqueue(OperationQueuePriority priority, std::function<void()> run) {
    queue_->add(priority, std::move(run));
}

DocumentWorkScheduler::Operation::Operation(std::shared_ptr<DocumentPipelineDiagnostics> diagnostics,
                                            std::stop_token caller)
    : diagnostics_(std::move(diagnostics)),
      cancellation_(std::make_shared<WorkCancellationState>()),
      queuedAt_(diagnostics_->nowNanoseconds()) {
    diagnostics_->didQueueHeavyWork();
    // Runs at once, on this thread, when the caller has already asked to stop; otherwise on the
    // thread that asks. It only marks the job: the queue drops it or the job's probe sees it.
    handler_.emplace(std::move(caller), [state = cancellation_, diagnostics = diagnostics_] {
        if (state->cancel()) diagnostics->didRequestHeavyWorkCancellation();
    });
}

void DocumentWorkScheduler::Operation::run(const std::function<void(const DocumentWorkCancellationProbe&)>& work,
                                           const std::function<void(bool, std::exception_ptr)>& complete) {
    if (cancellation_->isCancelled()) {
        handler_.reset();
        diagnostics_->didCancelQueuedHeavyWork();
        complete(true, nullptr);
        return;
    }
    diagnostics_->didStartHeavyWork(queuedAt_);
    std::exception_ptr error;
    try {
        work([state = cancellation_] { return state->isCancelled(); });
    } catch (...) {
        error = std::current_exception();
    }
    // The wait is over: a cancellation from here on comes too late to change the outcome.
    handler_.reset();
    bool cancelled = cancellation_->isCancelled();
    if (cancelled && !error) diagnostics_->didDiscardHeavyWorkResult();
    complete(cancelled, error);
    diagnostics_->didFinishHeavyWork();
}

}  // namespace lirvex
