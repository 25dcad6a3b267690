/*
 * Hands release work to one serial queue and records, as the release phase, the time from
 * submission until the work has finished, queue wait included.
 */
#include "LirvexCore/loading/DocumentPipelineReleaseQueue.h"

namespace lirvex {

DocumentPipelineReleaseQueue::DocumentPipelineReleaseQueue(std::shared_ptr<DocumentPipelineDiagnostics> diagnostics)
    : diagnostics_(std::move(diagnostics)), queue_("ai.lirvex.document-release", diagnostics_->clock()) {}

DocumentPipelineReleaseQueue& DocumentPipelineReleaseQueue::shared() {
    // Values may be handed over during process exit; the queue outlives them all.
    static auto* instance = new DocumentPipelineReleaseQueue();
    return *instance;
}

void DocumentPipelineReleaseQueue::enqueue(std::function<void()> work) {
    // Taken at submission, so the recorded time includes the wait behind earlier releases.
    auto queuedAt = diagnostics_->nowNanoseconds();
    queue_.async([diagnostics = diagnostics_, queuedAt, work = std::move(work)] {
        work();
        auto now = diagnostics->nowNanoseconds();
        // A clock that has not moved records 0 instead of wrapping the unsigned difference.
        diagnostics->record(DocumentPipelinePhase::release, now > queuedAt ? now - queuedAt : 0);
    });
}

void DocumentPipelineReleaseQueue::drain() {
    // An empty job on the serial queue returns only after every earlier job has run.
    queue_.sync([] {});
}

}  // namespace lirvex
