#pragma once

// The loading pipeline's memory budgets and counters. Three byte pools bound what the pipeline
// holds at once; a lease takes bytes from a pool and gives them back when its last holder lets it
// go. The same object keeps the heavy-work, batch and render-session counters and the longest
// time seen per phase, so one snapshot shows the whole pipeline.
//
// Lock order: a lease's lock (or a render session's) first, the diagnostics lock second. The
// diagnostics lock is held only for the few steps of one operation and never while foreign code
// runs.

#include "LirvexCore/foundation/Clock.h"
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace lirvex {

// A byte pool and its fixed ceiling.
enum class DocumentPipelineResource { source, prepared, payload };

template <>
struct RawValueTable<DocumentPipelineResource> {
    static constexpr std::array<std::pair<DocumentPipelineResource, std::string_view>, 3> cases{{
        {DocumentPipelineResource::source, "source"},
        {DocumentPipelineResource::prepared, "prepared"},
        {DocumentPipelineResource::payload, "payload"},
    }};
};

// source: decoded source texts; prepared: rendered HTML blocks waiting to be sent; payload: the
// texts of batches in flight to the page.
constexpr std::int64_t hardLimitBytes(DocumentPipelineResource resource) {
    switch (resource) {
        case DocumentPipelineResource::source: return 64LL * 1024 * 1024;
        case DocumentPipelineResource::prepared: return 128LL * 1024 * 1024;
        case DocumentPipelineResource::payload: return 16LL * 1024 * 1024;
    }
    return 0;
}

// The steps whose longest duration the diagnostics keep.
enum class DocumentPipelinePhase {
    materialize,
    fileRead,
    decode,
    contentDigest,
    cmarkParse,
    firstScreenBlockGeneration,
    prefixRender,
    fullSemanticRender,
    semanticRender,
    payloadEncode,
    watcherSetup,
    ipcAndDOMApply,
    mainActorPublish,
    firstPaint,
    release,
};

template <>
struct RawValueTable<DocumentPipelinePhase> {
    static constexpr std::array<std::pair<DocumentPipelinePhase, std::string_view>, 15> cases{{
        {DocumentPipelinePhase::materialize, "materialize"},
        {DocumentPipelinePhase::fileRead, "fileRead"},
        {DocumentPipelinePhase::decode, "decode"},
        {DocumentPipelinePhase::contentDigest, "contentDigest"},
        {DocumentPipelinePhase::cmarkParse, "cmarkParse"},
        {DocumentPipelinePhase::firstScreenBlockGeneration, "firstScreenBlockGeneration"},
        {DocumentPipelinePhase::prefixRender, "prefixRender"},
        {DocumentPipelinePhase::fullSemanticRender, "fullSemanticRender"},
        {DocumentPipelinePhase::semanticRender, "semanticRender"},
        {DocumentPipelinePhase::payloadEncode, "payloadEncode"},
        {DocumentPipelinePhase::watcherSetup, "watcherSetup"},
        {DocumentPipelinePhase::ipcAndDOMApply, "ipcAndDOMApply"},
        {DocumentPipelinePhase::mainActorPublish, "mainActorPublish"},
        {DocumentPipelinePhase::firstPaint, "firstPaint"},
        {DocumentPipelinePhase::release, "release"},
    }};
};

// A pool had no room for a request; nothing was charged. The message is the user-facing text.
class DocumentPipelineBudgetError : public std::runtime_error {
public:
    DocumentPipelineBudgetError(DocumentPipelineResource resource, std::int64_t requested, std::int64_t available);

    DocumentPipelineResource resource() const { return resource_; }
    std::int64_t requested() const { return requested_; }
    std::int64_t available() const { return available_; }
    std::string userMessage() const { return what(); }

    friend bool operator==(const DocumentPipelineBudgetError& a, const DocumentPipelineBudgetError& b) {
        return a.resource_ == b.resource_ && a.requested_ == b.requested_ && a.available_ == b.available_;
    }

private:
    DocumentPipelineResource resource_;
    std::int64_t requested_;
    std::int64_t available_;
};

class DocumentPipelineDiagnostics;

// Bytes held in one pool. Shared: the bytes go back to the pool when the last holder lets the
// lease go. Safe from any thread.
class DocumentPipelineResourceLease {
public:
    ~DocumentPipelineResourceLease();
    DocumentPipelineResourceLease(const DocumentPipelineResourceLease&) = delete;
    DocumentPipelineResourceLease& operator=(const DocumentPipelineResourceLease&) = delete;

    DocumentPipelineResource resource() const { return resource_; }
    std::int64_t bytes() const;
    // Changes the bytes held (a negative size holds 0). Throws DocumentPipelineBudgetError when
    // the pool cannot hold the new size besides everything else in it; the lease and the pool then
    // stay as they were.
    void resize(std::int64_t bytes);

private:
    friend class DocumentPipelineDiagnostics;
    struct Token {};

public:
    DocumentPipelineResourceLease(Token, DocumentPipelineResource resource,
                                  std::shared_ptr<DocumentPipelineDiagnostics> diagnostics, std::int64_t bytes)
        : resource_(resource), diagnostics_(std::move(diagnostics)), retainedBytes_(bytes) {}

private:
    DocumentPipelineResource resource_;
    std::shared_ptr<DocumentPipelineDiagnostics> diagnostics_;
    mutable std::mutex mutex_;
    std::int64_t retainedBytes_;
};

// The pipeline's counters, byte pools and phase maxima. The process uses `shared()`; tests make
// their own so that their counts start from zero and their clock can be moved by hand.
class DocumentPipelineDiagnostics : public std::enable_shared_from_this<DocumentPipelineDiagnostics> {
public:
    struct Snapshot {
        std::int64_t queuedHeavyWork = 0;
        std::int64_t activeHeavyWork = 0;
        std::int64_t peakHeavyWork = 0;
        std::int64_t cancelledHeavyWork = 0;
        std::int64_t discardedHeavyWorkResults = 0;
        std::int64_t inFlightJavaScriptBatches = 0;
        std::int64_t peakJavaScriptBatches = 0;
        std::int64_t activeRenderSessions = 0;
        double maximumQueueWaitMilliseconds = 0;
        std::int64_t sourceBytes = 0;
        std::int64_t peakSourceBytes = 0;
        std::int64_t preparedBytes = 0;
        std::int64_t peakPreparedBytes = 0;
        std::int64_t payloadBytes = 0;
        std::int64_t peakPayloadBytes = 0;
        std::map<DocumentPipelinePhase, double> maximumPhaseMilliseconds;  // phases never recorded are absent

        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    static std::shared_ptr<DocumentPipelineDiagnostics> create(
        std::shared_ptr<MonotonicClock> clock = MonotonicClock::system());
    // The process-wide instance, made on first use and never destroyed.
    static const std::shared_ptr<DocumentPipelineDiagnostics>& shared();

    const std::shared_ptr<MonotonicClock>& clock() const { return clock_; }
    // Monotonic nanoseconds on this object's clock; the time base of `didStartHeavyWork`.
    std::uint64_t nowNanoseconds() const;

    // Every decrement by one stops at 0, so an unbalanced "finish" leaves 0.
    void didQueueHeavyWork();
    void didRequestHeavyWorkCancellation();
    void didCancelQueuedHeavyWork();
    void didStartHeavyWork(std::uint64_t queuedAtNanoseconds);
    void didDiscardHeavyWorkResult();
    void didFinishHeavyWork();
    void didStartJavaScriptBatch();
    void didFinishJavaScriptBatch();
    void didCreateRenderSession();
    void didDestroyRenderSession();

    // Takes bytes (a negative count takes 0) from a pool. Throws DocumentPipelineBudgetError when
    // the pool has fewer bytes left than asked; exactly the bytes left, and 0, always succeed.
    std::shared_ptr<DocumentPipelineResourceLease> acquire(DocumentPipelineResource resource, std::int64_t bytes);

    void record(DocumentPipelinePhase phase, std::uint64_t nanoseconds);

    // Runs `body` outside the lock and records its duration under `phase` whether it returns or
    // throws; its value or exception passes on.
    template <class F>
    auto measure(DocumentPipelinePhase phase, F&& body) -> std::invoke_result_t<F> {
        struct Recorder {
            DocumentPipelineDiagnostics& self;
            DocumentPipelinePhase phase;
            std::uint64_t start;
            ~Recorder() {
                auto now = self.nowNanoseconds();
                self.record(phase, now > start ? now - start : 0);
            }
        } recorder{*this, phase, nowNanoseconds()};
        return std::forward<F>(body)();
    }

    Snapshot snapshot() const;
    void resetPeaksForTesting();

private:
    friend class DocumentPipelineResourceLease;
    struct Token {};

public:
    DocumentPipelineDiagnostics(Token, std::shared_ptr<MonotonicClock> clock) : clock_(std::move(clock)) {}

private:
    static std::int64_t bytesIn(const std::map<DocumentPipelineResource, std::int64_t>& map,
                                DocumentPipelineResource resource);
    void returnBytes(DocumentPipelineResource resource, std::int64_t bytes);
    // Runs one operation's few steps under the lock.
    template <class F>
    void locked(F&& steps) {
        std::lock_guard lock(mutex_);
        steps();
    }

    std::shared_ptr<MonotonicClock> clock_;
    mutable std::mutex mutex_;
    std::int64_t queuedHeavyWork_ = 0;
    std::int64_t activeHeavyWork_ = 0;
    std::int64_t peakHeavyWork_ = 0;
    std::int64_t cancelledHeavyWork_ = 0;
    std::int64_t discardedHeavyWorkResults_ = 0;
    std::int64_t inFlightJavaScriptBatches_ = 0;
    std::int64_t peakJavaScriptBatches_ = 0;
    std::int64_t activeRenderSessions_ = 0;
    std::uint64_t maximumQueueWaitNanoseconds_ = 0;
    std::map<DocumentPipelineResource, std::int64_t> currentBytes_;
    std::map<DocumentPipelineResource, std::int64_t> peakBytes_;
    // By phase, none for a phase never recorded. Fixed in size: a phase's time is recorded as its
    // step ends, however it ends, and ending for want of memory must not need memory to record.
    std::array<std::optional<std::uint64_t>, RawValueTable<DocumentPipelinePhase>::cases.size()> maximumPhaseNanoseconds_;
};

}  // namespace lirvex
