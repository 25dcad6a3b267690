#pragma once

// Runs heavy document work (preparing a revision, rendering a tail) off the caller's thread on one
// bounded work queue, lets the waiting caller cancel it, and feeds the heavy-work counters of the
// pipeline diagnostics.
//
// Cancellation is cooperative and never completes the caller early: a job cancelled while it
// waits is dropped when the queue reaches it (its callable never runs); a job cancelled while it
// runs sees it through its probe, and whatever it then returns is discarded. Either way the caller
// receives CancellationError.

#include "LirvexCore/foundation/CancellationError.h"
#include "LirvexCore/loading/DocumentPipelineDiagnostics.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

namespace lirvex {

// Orders the jobs that wait; jobs of equal priority start in the order they were submitted.
enum class OperationQueuePriority : int { veryLow = -8, low = -4, normal = 0, high = 4, veryHigh = 8 };

// Answers whether the job's caller has asked it to stop. Cheap; safe from any thread.
using DocumentWorkCancellationProbe = std::function<bool()>;

class DocumentWorkScheduler {
public:
    // A queue named "ai.lirvex.document-work" running at most `maximumConcurrentWork` jobs (at
    // least 1) at once on threads of its own. Destroying the scheduler runs the jobs still waiting.
    explicit DocumentWorkScheduler(
        int maximumConcurrentWork,
        std::shared_ptr<DocumentPipelineDiagnostics> diagnostics = DocumentPipelineDiagnostics::shared());
    ~DocumentWorkScheduler();
    DocumentWorkScheduler(const DocumentWorkScheduler&) = delete;
    DocumentWorkScheduler& operator=(const DocumentWorkScheduler&) = delete;

    // The process-wide instance: two jobs at a time. Made on first use and never destroyed.
    static DocumentWorkScheduler& shared();

    const std::string& label() const;
    int maximumConcurrentWork() const;

    // Queues `job`, which receives the cancellation probe, and returns at once. The future yields
    // the job's result or rethrows its exception, or CancellationError when `caller` asked to
    // stop before the job's result was taken. A `caller` already stopped at submission still
    // queues the job; its callable is then never invoked.
    template <class Job>
    auto performCancellable(OperationQueuePriority priority, Job job, std::stop_token caller = {})
        -> std::future<std::invoke_result_t<Job&, const DocumentWorkCancellationProbe&>>;

    // The same for a job that takes no probe.
    template <class Job>
    auto perform(OperationQueuePriority priority, Job job, std::stop_token caller = {})
        -> std::future<std::invoke_result_t<Job&>> {
        return performCancellable(
            priority, [job = std::move(job)](const DocumentWorkCancellationProbe&) mutable { return job(); },
            std::move(caller));
    }

private:
    // The cancellation state of one job: once cancelled it stays cancelled.
    struct WorkCancellationState {
        std::mutex mutex;
        bool wasCancelled = false;

        bool isCancelled() {
            std::lock_guard lock(mutex);
            return wasCancelled;
        }
        // True when this call made the change.
        bool cancel() {
            std::lock_guard lock(mutex);
            return !std::exchange(wasCancelled, true);
        }
    };

    // Everything about one job that does not depend on its result type: its cancellation, the
    // caller's cancellation handler (installed for the duration of the wait) and the accounting.
    // The typed part decides how to complete the caller.
    class Operation {
    public:
        Operation(std::shared_ptr<DocumentPipelineDiagnostics> diagnostics, std::stop_token caller);
        // Runs `work` (handed the probe) unless the job was cancelled before it started. Calls
        // `complete` exactly once with whether the caller must receive CancellationError, and, when
        // the work ran, the exception it threw (null when it returned).
        void run(const std::function<void(const DocumentWorkCancellationProbe&)>& work,
                 const std::function<void(bool cancelled, std::exception_ptr error)>& complete);

    private:
        std::shared_ptr<DocumentPipelineDiagnostics> diagnostics_;
        std::shared_ptr<WorkCancellationState> cancellation_;
        std::uint64_t queuedAt_;
        std::optional<std::stop_callback<std::function<void()>>> handler_;
    };

    class WorkQueue;

    void enqueue(OperationQueuePriority priority, std::function<void()> run);

    std::shared_ptr<DocumentPipelineDiagnostics> diagnostics_;
    std::unique_ptr<WorkQueue> queue_;
};

template <class Job>
auto DocumentWorkScheduler::performCancellable(OperationQueuePriority priority, Job job, std::stop_token caller)
    -> std::future<std::invoke_result_t<Job&, const DocumentWorkCancellationProbe&>> {
    using R = std::invoke_result_t<Job&, const DocumentWorkCancellationProbe&>;
    auto operation = std::make_shared<Operation>(diagnostics_, std::move(caller));
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // Held by pointer so that a job that can only be moved still fits the queue's callables.
    auto held = std::make_shared<Job>(std::move(job));
    enqueue(priority, [operation, promise, held] {
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
        operation->run(
            [&](const DocumentWorkCancellationProbe& probe) {
                if constexpr (std::is_void_v<R>) {
                    (*held)(probe);
                    result = true;
                } else {
                    result.emplace((*held)(probe));
                }
            },
            [&](bool cancelled, std::exception_ptr error) {
                if (cancelled) {
                    promise->set_exception(std::make_exception_ptr(CancellationError()));
                } else if (error) {
                    promise->set_exception(error);
                } else if constexpr (std::is_void_v<R>) {
                    promise->set_value();
                } else {
                    promise->set_value(std::move(*result));
                }
            });
        // The result is dropped here, on the queue, when the caller did not take it.
    });
    return future;
}

}  // namespace lirvex
