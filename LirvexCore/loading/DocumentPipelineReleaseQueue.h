#pragma once

// Frees large values (rendered documents, payloads) on a background queue instead of the thread
// that lets them go, and records how long that took, queue wait included, as the `release` phase.

#include "LirvexCore/foundation/SerialQueue.h"
#include "LirvexCore/loading/DocumentPipelineDiagnostics.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace lirvex {

// A value kept until it is retired. Callers stop using `borrowedValue` before retiring it: the
// value goes away on the release queue, later than the call.
template <class T>
class DocumentPipelineRetainedValue {
public:
    explicit DocumentPipelineRetainedValue(T value) : value_(std::move(value)) {}

    const T* borrowedValue() const { return value_ ? &*value_ : nullptr; }

private:
    friend class DocumentPipelineReleaseQueue;
    std::optional<T> value_;
};

// One serial background queue; releases and retirements run one at a time in submission order.
class DocumentPipelineReleaseQueue {
public:
    explicit DocumentPipelineReleaseQueue(
        std::shared_ptr<DocumentPipelineDiagnostics> diagnostics = DocumentPipelineDiagnostics::shared());
    // The process-wide instance, made on first use and never destroyed.
    static DocumentPipelineReleaseQueue& shared();

    const std::string& label() const { return queue_.label(); }

    // Takes the value over and destroys it on the queue. A value that shares what it holds (a
    // shared pointer) only drops its reference there; the rest lives on with its other holders.
    template <class T>
    void release(T value) {
        auto box = std::make_shared<std::optional<T>>(std::move(value));
        enqueue([box] { box->reset(); });
    }

    // Empties the retained value on the queue; the retained value object itself stays valid.
    template <class T>
    void retire(std::shared_ptr<DocumentPipelineRetainedValue<T>> retained) {
        enqueue([retained = std::move(retained)] { retained->value_.reset(); });
    }

    // Waits until everything submitted so far has been released.
    void drain();

private:
    void enqueue(std::function<void()> work);

    std::shared_ptr<DocumentPipelineDiagnostics> diagnostics_;
    SerialQueue queue_;
};

}  // namespace lirvex
