/*
 * Keeps, under one mutex, counters for heavy work, JavaScript batches and render sessions, the
 * longest queue wait, the longest time per phase, and byte budgets for three resource pools.
 * acquire reserves bytes against hardLimitBytes and hands back a lease that holds a shared
 * reference to these diagnostics. The lease's resize checks the budget again with its own bytes
 * left out, and its destructor gives the bytes back through returnBytes. Decrements stop at zero,
 * and peaks only grow until resetPeaksForTesting lowers them to the current values. snapshot
 * copies every field under the lock and turns nanoseconds into milliseconds.
 */
#include "LirvexCore/loading/DocumentPipelineDiagnostics.h"

#include <algorithm>

namespace lirvex {
namespace {

// Becomes the exception's what() text; the pool is named by rawValue and both amounts are in
// bytes.
std::string budgetMessage(DocumentPipelineResource resource, std::int64_t requested, std::int64_t available) {
    return "文档资源预算不足（" + std::string(rawValue(resource)) + "：请求 " + std::to_string(requested) +
           " 字节，可用 " + std::to_string(available) + " 字节）";
}

// Stops at zero, so a finish or cancel with no matching start leaves the counter at 0 instead of
// making it negative.
void decrement(std::int64_t& counter) { counter = std::max<std::int64_t>(counter - 1, 0); }

// For example, 2'500'000 ns gives 2.5 ms.
double milliseconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1'000'000.0; }

// The pools whose peaks resetPeaksForTesting lowers to their current bytes.
constexpr std::array<DocumentPipelineResource, 3> pools{
    DocumentPipelineResource::source, DocumentPipelineResource::prepared, DocumentPipelineResource::payload};

}  // namespace

DocumentPipelineBudgetError::DocumentPipelineBudgetError(DocumentPipelineResource resource, std::int64_t requested,
                                                         std::int64_t available)
    : std::runtime_error(budgetMessage(resource, requested, available)),
      resource_(resource),
      requested_(requested),
      available_(available) {}

// MARK: - Lease

DocumentPipelineResourceLease::~DocumentPipelineResourceLease() { diagnostics_->returnBytes(resource_, retainedBytes_); }

std::int64_t DocumentPipelineResourceLease::bytes() const {
    std::lock_guard lock(mutex_);
    return retainedBytes_;
}

// Takes the lease lock first and then the diagnostics lock. The bytes this lease already holds are
// subtracted before the check, so a lease can grow into its own share. Example: limit 100, pool at
// 70 of which this lease holds 30. Then others is 40 and available is 60, and resizing to 50
// leaves the pool at 90. A request above available throws and changes nothing. A negative size
// counts as 0.
void DocumentPipelineResourceLease::resize(std::int64_t bytes) {
    auto requested = std::max<std::int64_t>(bytes, 0);
    std::lock_guard leaseLock(mutex_);
    std::lock_guard diagnosticsLock(diagnostics_->mutex_);
    auto& current = diagnostics_->currentBytes_[resource_];
    auto others = std::max<std::int64_t>(current - retainedBytes_, 0);
    auto available = std::max<std::int64_t>(hardLimitBytes(resource_) - others, 0);
    if (available < requested) throw DocumentPipelineBudgetError(resource_, requested, available);
    current = others + requested;
    auto& peak = diagnostics_->peakBytes_[resource_];
    peak = std::max(peak, current);
    retainedBytes_ = requested;
}

// MARK: - Diagnostics

std::shared_ptr<DocumentPipelineDiagnostics> DocumentPipelineDiagnostics::create(std::shared_ptr<MonotonicClock> clock) {
    // Instances come only from here, owned by a shared_ptr, which acquire's shared_from_this
    // needs.
    return std::make_shared<DocumentPipelineDiagnostics>(Token{}, std::move(clock));
}

const std::shared_ptr<DocumentPipelineDiagnostics>& DocumentPipelineDiagnostics::shared() {
    // Leases and render sessions may end during process exit; the instance outlives them all.
    static const auto* instance = new std::shared_ptr<DocumentPipelineDiagnostics>(create());
    return *instance;
}

std::uint64_t DocumentPipelineDiagnostics::nowNanoseconds() const {
    // Negative clock readings become 0 before the unsigned cast, which would otherwise wrap to a
    // huge value.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(clock_->nowNanoseconds(), 0));
}

void DocumentPipelineDiagnostics::didQueueHeavyWork() { locked([&] { ++queuedHeavyWork_; }); }

void DocumentPipelineDiagnostics::didRequestHeavyWorkCancellation() { locked([&] { ++cancelledHeavyWork_; }); }

void DocumentPipelineDiagnostics::didCancelQueuedHeavyWork() { locked([&] { decrement(queuedHeavyWork_); }); }

void DocumentPipelineDiagnostics::didStartHeavyWork(std::uint64_t queuedAtNanoseconds) {
    // The clock is read before the lock is taken, so the clock call is not made while the mutex is
    // held.
    auto now = nowNanoseconds();
    locked([&] {
        decrement(queuedHeavyWork_);
        ++activeHeavyWork_;
        peakHeavyWork_ = std::max(peakHeavyWork_, activeHeavyWork_);
        // If the clock reads earlier than the queue time, the wait counts as 0. For example,
        // queued at 1000 and started at 4000 gives 3000 ns.
        auto wait = now > queuedAtNanoseconds ? now - queuedAtNanoseconds : 0;
        maximumQueueWaitNanoseconds_ = std::max(maximumQueueWaitNanoseconds_, wait);
    });
}

void DocumentPipelineDiagnostics::didDiscardHeavyWorkResult() { locked([&] { ++discardedHeavyWorkResults_; }); }

void DocumentPipelineDiagnostics::didFinishHeavyWork() { locked([&] { decrement(activeHeavyWork_); }); }

void DocumentPipelineDiagnostics::didStartJavaScriptBatch() {
    locked([&] {
        ++inFlightJavaScriptBatches_;
        peakJavaScriptBatches_ = std::max(peakJavaScriptBatches_, inFlightJavaScriptBatches_);
    });
}

void DocumentPipelineDiagnostics::didFinishJavaScriptBatch() { locked([&] { decrement(inFlightJavaScriptBatches_); }); }

void DocumentPipelineDiagnostics::didCreateRenderSession() { locked([&] { ++activeRenderSessions_; }); }

void DocumentPipelineDiagnostics::didDestroyRenderSession() { locked([&] { decrement(activeRenderSessions_); }); }

std::shared_ptr<DocumentPipelineResourceLease> DocumentPipelineDiagnostics::acquire(DocumentPipelineResource resource,
                                                                                    std::int64_t bytes) {
    // A negative request reserves nothing.
    auto requested = std::max<std::int64_t>(bytes, 0);
    {
        std::lock_guard lock(mutex_);
        auto current = bytesIn(currentBytes_, resource);
        auto available = std::max<std::int64_t>(hardLimitBytes(resource) - current, 0);
        // Example: limit 100, 70 in use, request 40. Available is 30, so this throws with 40 and
        // 30, and the pool stays at 70.
        if (available < requested) throw DocumentPipelineBudgetError(resource, requested, available);
        currentBytes_[resource] = current + requested;
        auto& peak = peakBytes_[resource];
        peak = std::max(peak, current + requested);
    }
    // Created after the lock is released. The lease keeps these diagnostics alive until its
    // destructor has returned its bytes.
    return std::make_shared<DocumentPipelineResourceLease>(DocumentPipelineResourceLease::Token{}, resource,
                                                           shared_from_this(), requested);
}

void DocumentPipelineDiagnostics::returnBytes(DocumentPipelineResource resource, std::int64_t bytes) {
    locked([&] {
        auto& current = currentBytes_[resource];
        // Stops at zero, so returning more bytes than the pool holds cannot leave it negative.
        current = std::max<std::int64_t>(current - bytes, 0);
    });
}

void DocumentPipelineDiagnostics::record(DocumentPipelinePhase phase, std::uint64_t nanoseconds) {
    locked([&] {
        auto& maximum = maximumPhaseNanoseconds_[static_cast<std::size_t>(phase)];
        // A phase that has no time yet starts from 0, so its first recording is stored as it is.
        maximum = std::max(maximum.value_or(0), nanoseconds);
    });
}

// A missing pool reads as 0 without adding an entry, which is why this works on the const maps
// used by snapshot.
std::int64_t DocumentPipelineDiagnostics::bytesIn(const std::map<DocumentPipelineResource, std::int64_t>& map,
                                                  DocumentPipelineResource resource) {
    auto found = map.find(resource);
    return found == map.end() ? 0 : found->second;
}

DocumentPipelineDiagnostics::Snapshot DocumentPipelineDiagnostics::snapshot() const {
    std::lock_guard lock(mutex_);
    Snapshot result;
    result.queuedHeavyWork = queuedHeavyWork_;
    result.activeHeavyWork = activeHeavyWork_;
    result.peakHeavyWork = peakHeavyWork_;
    result.cancelledHeavyWork = cancelledHeavyWork_;
    result.discardedHeavyWorkResults = discardedHeavyWorkResults_;
    result.inFlightJavaScriptBatches = inFlightJavaScriptBatches_;
    result.peakJavaScriptBatches = peakJavaScriptBatches_;
    result.activeRenderSessions = activeRenderSessions_;
    result.maximumQueueWaitMilliseconds = milliseconds(maximumQueueWaitNanoseconds_);
    result.sourceBytes = bytesIn(currentBytes_, DocumentPipelineResource::source);
    result.peakSourceBytes = bytesIn(peakBytes_, DocumentPipelineResource::source);
    result.preparedBytes = bytesIn(currentBytes_, DocumentPipelineResource::prepared);
    result.peakPreparedBytes = bytesIn(peakBytes_, DocumentPipelineResource::prepared);
    result.payloadBytes = bytesIn(currentBytes_, DocumentPipelineResource::payload);
    result.peakPayloadBytes = bytesIn(peakBytes_, DocumentPipelineResource::payload);
    // Phases that were never recorded are left out of the result map.
    for (std::size_t phase = 0; phase < maximumPhaseNanoseconds_.size(); ++phase) {
        if (const auto nanoseconds = maximumPhaseNanoseconds_[phase]) {
            result.maximumPhaseMilliseconds[static_cast<DocumentPipelinePhase>(phase)] = milliseconds(*nanoseconds);
        }
    }
    return result;
}

// Peaks are set to the current values rather than to zero, so work and bytes still held keep
// counting toward the next peak.
void DocumentPipelineDiagnostics::resetPeaksForTesting() {
    std::lock_guard lock(mutex_);
    peakHeavyWork_ = activeHeavyWork_;
    peakJavaScriptBatches_ = inFlightJavaScriptBatches_;
    maximumQueueWaitNanoseconds_ = 0;
    cancelledHeavyWork_ = 0;
    discardedHeavyWorkResults_ = 0;
    for (auto pool : pools) peakBytes_[pool] = bytesIn(currentBytes_, pool);
    maximumPhaseNanoseconds_.fill(std::nullopt);
}

}  // namespace lirvex
