#pragma once

// Builds semantic snapshots of the editor's text in the background, latest wins: at most one piece
// of work runs and at most one waits; a new request cancels the running work cooperatively and
// replaces the waiting one. Results and idle callbacks arrive on the main thread through
// MainCallbackDispatcher. The coordinator does not build snapshots itself: the caller's worker
// does, polling the cancellation check it is given.

#include "LirvexCore/editor/ChunkedText.h"
#include "LirvexCore/editor/MarkdownParserConfiguration.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace lirvex {

class EditorSemanticSnapshot;

struct EditorSemanticWorkRequest {
    ChunkedText::Snapshot source;  // the immutable text to describe
    EditorSemanticSnapshotIdentity identity;  // what the snapshot is to be built for
};

struct EditorSemanticWorkDiagnostics {
    std::int64_t runningWork = 0;  // 1 while a work runs
    std::int64_t queuedWork = 0;   // 1 while a work waits
    // Works whose cancellation was asked for, plus waiting works that were dropped.
    std::int64_t cancelledRequests = 0;
    std::int64_t mergedRequests = 0;  // waiting works replaced by a newer request
    // Finished works not delivered because they were cancelled, plus results the caller discarded.
    std::int64_t completedButDiscarded = 0;
    std::int64_t completedResults = 0;  // finished, uncancelled works that produced a snapshot
    std::int64_t successfulInstalls = 0;

    friend bool operator==(const EditorSemanticWorkDiagnostics&, const EditorSemanticWorkDiagnostics&) = default;
};

namespace detail {

// The scheduling behind every coordinator, independent of the snapshot type: results travel as
// opaque owned pointers (null for none).
class SemanticWorkScheduler {
public:
    using Result = std::shared_ptr<void>;
    using CancellationCheck = std::function<bool()>;
    using Worker = std::function<Result(const EditorSemanticWorkRequest&, const CancellationCheck&)>;
    using Completion = std::function<void(Result)>;

    explicit SemanticWorkScheduler(Worker worker);
    // Cancels everything first; a work still running finishes without a coordinator and its result
    // is dropped, with no completion and no idle callback.
    ~SemanticWorkScheduler();
    SemanticWorkScheduler(const SemanticWorkScheduler&) = delete;
    SemanticWorkScheduler& operator=(const SemanticWorkScheduler&) = delete;

    void submit(EditorSemanticWorkRequest request, Completion completion);
    void cancelAll();
    void whenIdle(std::function<void()> callback);
    EditorSemanticWorkDiagnostics diagnostics() const;
    void didInstallResult();
    void didDiscardCompletedResult();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace detail

// A coordinator for one snapshot type; the editor's is EditorSemanticWorkCoordinator below.
template <class Snapshot>
class SemanticWorkCoordinator {
public:
    using Request = EditorSemanticWorkRequest;
    using Diagnostics = EditorSemanticWorkDiagnostics;
    using CancellationCheck = std::function<bool()>;
    // Called on a background thread; gives no snapshot when it stops early or cannot build one.
    using Worker = std::function<std::optional<Snapshot>(const Request&, const CancellationCheck&)>;
    // Called on the main thread.
    using Completion = std::function<void(std::optional<Snapshot>)>;

    explicit SemanticWorkCoordinator(Worker worker)
        : scheduler_([worker = std::move(worker)](const Request& request, const CancellationCheck& isCancelled) {
              auto result = worker(request, isCancelled);
              return result ? std::make_shared<Snapshot>(std::move(*result)) : detail::SemanticWorkScheduler::Result();
          }) {}

    // Returns at once; the completion is called on the main thread unless the work is cancelled
    // or replaced first.
    void submit(Request request, Completion completion) {
        scheduler_.submit(std::move(request), [completion = std::move(completion)](detail::SemanticWorkScheduler::Result result) {
            if (result) {
                completion(std::move(*static_cast<Snapshot*>(result.get())));
            } else {
                completion(std::nullopt);
            }
        });
    }
    // Cancels the running work and drops the waiting one; returns at once.
    void cancelAll() { scheduler_.cancelAll(); }
    // Called on the main thread once no work runs or waits, never synchronously.
    void whenIdle(std::function<void()> callback) { scheduler_.whenIdle(std::move(callback)); }
    Diagnostics diagnostics() const { return scheduler_.diagnostics(); }
    void didInstallResult() { scheduler_.didInstallResult(); }
    void didDiscardCompletedResult() { scheduler_.didDiscardCompletedResult(); }

private:
    detail::SemanticWorkScheduler scheduler_;
};

using EditorSemanticWorkCoordinator = SemanticWorkCoordinator<EditorSemanticSnapshot>;

}  // namespace lirvex
