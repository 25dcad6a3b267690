/*
 * Runs rich-content render requests one at a time on the main thread. submit puts work in a deque,
 * and a worker chain started through MainCallbackDispatcher takes each item. The item is served
 * from the cache or sent to the host's render operation, its result goes to apply or its error to
 * fail, and finishWork moves on to the next item. Each item carries a generation; cancelling marks
 * the active generation so its late outcome is dropped. The cache is a map keyed by a request
 * hash, bounded through a recency list and a byte total.
 */
#include "LirvexCore/page/RichContentRenderScheduler.h"

#include "LirvexCore/foundation/MainCallbackDispatcher.h"
#include "LirvexCore/page/RichContentAssets.h"
#include "LirvexCore/platform/PlatformLog.h"
#include "LirvexCore/platform/SHA256.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <tuple>

namespace lirvex {

namespace {

const PlatformLog& richContentLog() {
    static const PlatformLog log("RichContent");
    return log;
}

}  // namespace

std::string RichContentRenderScheduler::Request::cacheKey() const {
    // Fields are joined with NUL separators so one field cannot run into the next; the id is left
    // out, so identical blocks share one cache entry.
    std::string text(rawValue(kind));
    text += '\0';
    text += kind == CanvasRichContentKind::mermaid ? RichContentAssets::mermaidVersion : RichContentAssets::katexVersion;
    text += '\0';
    text += displayMode ? "true" : "false";
    text += '\0';
    text += source;
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(64);
    for (const auto byte : SHA256::hash(text)) {
        // High nibble first: the byte 0x3a yields "3a", and 32 hash bytes give 64 digits.
        key += digits[byte >> 4];
        key += digits[byte & 0x0f];
    }
    return key;
}

bool RichContentRenderScheduler::ViewBox::isValid() const {
    // minX and minY get no other check, so this is their only guard against NaN and infinity.
    if (!std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(width) || !std::isfinite(height)) return false;
    if (!(width > 0 && width <= 1000000 && height > 0 && height <= 1000000)) return false;
    const double ratio = width / height;
    // For example, 2000 by 1 gives a ratio of 2000 and is rejected, while 1000 by 1 passes.
    return ratio >= 0.001 && ratio <= 1000;
}

RichContentRenderScheduler::RichContentRenderScheduler(std::int64_t maximumCacheEntries, std::int64_t maximumCacheBytes)
    : maximumCacheEntries_(std::max<std::int64_t>(1, maximumCacheEntries)),
      maximumCacheBytes_(std::max<std::int64_t>(1, maximumCacheBytes)) {}

std::shared_ptr<RichContentRenderScheduler> RichContentRenderScheduler::make(std::int64_t maximumCacheEntries,
                                                                             std::int64_t maximumCacheBytes) {
    // Plain new rather than make_shared because the constructor is private; the shared owner is
    // what shared_from_this needs later.
    return std::shared_ptr<RichContentRenderScheduler>(
        new RichContentRenderScheduler(maximumCacheEntries, maximumCacheBytes));
}

template <class... Args, class Next>
std::function<void(Args...)> RichContentRenderScheduler::resumption(Next next) {
    auto self = shared_from_this();
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [self, called, next = std::move(next)](Args... args) {
        // Only the first call of a completion goes on; any later call, from any thread, returns
        // here.
        if (called->exchange(true)) return;
        // self is captured so the scheduler outlives the dispatch, which is why continuations may
        // capture this.
        MainCallbackDispatcher::dispatch([self, next, arguments = std::make_tuple(std::move(args)...)]() mutable {
            std::apply(next, std::move(arguments));
        });
    };
}

void RichContentRenderScheduler::submit(Request request, RenderOperation render, ApplyOperation apply,
                                        FailOperation fail) {
    // A new request for an id replaces any queued or running one for the same id, reporting
    // Cancelled for it first.
    cancel(request.id);
    nextGeneration_ += 1;  // unsigned: wraps at 2^64
    pending_.push_back(Work{nextGeneration_, std::move(request), std::move(render), std::move(apply), std::move(fail)});
    startWorkerIfNeeded();
}

void RichContentRenderScheduler::startWorkerIfNeeded() {
    if (workerStarted_ || pending_.empty()) return;
    workerStarted_ = true;
    // Until it starts the worker does not keep the scheduler alive; from then on each step does.
    MainCallbackDispatcher::dispatch([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drainNext();
    });
}

void RichContentRenderScheduler::drainNext() {
    if (pending_.empty()) {
        active_.reset();
        workerStarted_ = false;
        // Waiters are moved out and the member cleared before any is called, so a waiter that
        // submits again starts a fresh round rather than being lost.
        auto waiters = std::move(idleWaiters_);
        idleWaiters_.clear();
        for (auto& waiter : waiters) waiter();
        return;
    }
    active_ = std::move(pending_.front());
    pending_.pop_front();
    const auto key = active_->request.cacheKey();
    // A hit skips render and goes straight to apply with fromCache true, inside this same call.
    if (auto cached = lookup(key)) {
        examineRendered(std::move(*cached), true, key);
        return;
    }
    const auto render = active_->render;
    const auto request = active_->request;
    const auto generation = active_->generation;
    // The completion captures the generation so it can be matched against active_ once it runs on
    // the main queue.
    render(request, resumption<RenderOutcome>([this, key, generation](RenderOutcome outcome) {
        if (!active_ || active_->generation != generation) return;  // never: one render in flight
        examineRendered(std::move(outcome), false, key);
    }));
}

void RichContentRenderScheduler::examineRendered(RenderOutcome outcome, bool fromCache, const std::string& key) {
    // Copied, because the completions below call finishWork, which resets active_.
    const auto work = *active_;
    if (!outcome.ok()) {
        const auto& error = outcome.error();
        if (error.isCancellation) {
            // Cancellation reports no event; the generation's mark, if any, is dropped.
            cancelledGenerations_.erase(work.generation);
            finishWork();
            return;
        }
        // A failure for a cancelled or superseded request is dropped without calling fail.
        if (!isCurrent(work.generation)) {
            finishWork();
            return;
        }
        work.fail(work.request, error.localizedDescription,
                  resumption<>([this, id = work.request.id, full = error.fullDescription] {
                      richContentLog().error("任务 " + id + " 错误：" + full);
                      report({Event::Failed{id}});
                      finishWork();
                  }));
        return;
    }
    if (!isCurrent(work.generation)) {
        finishWork();
        return;
    }
    auto result = std::move(outcome.value());
    // Only fresh renders are stored, since lookup already made a hit the most recent entry.
    // Storing happens before apply, so a result the page declines stays cached.
    if (!fromCache) store(key, result);
    work.apply(work.request, result, resumption<bool>([this, id = work.request.id, fromCache](bool taken) {
        // Rendered is reported only when the page took the result; either way the queue moves on.
        if (taken) report({Event::Rendered{id, fromCache}});
        finishWork();
    }));
}

bool RichContentRenderScheduler::isCurrent(std::uint64_t generation) {
    const bool active = active_ && active_->generation == generation;
    // The mark is consumed even when the generation is no longer active, so each mark is read at
    // most once.
    if (cancelledGenerations_.erase(generation) > 0) return false;
    return active;
}

void RichContentRenderScheduler::finishWork() {
    // A cancel that arrived while the page applied or failed has nothing left to drop.
    if (active_) cancelledGenerations_.erase(active_->generation);
    active_.reset();
    // Continues synchronously with the next pending item or, when none is left, with the idle
    // path.
    drainNext();
}

void RichContentRenderScheduler::cancel(const std::string& id) {
    const auto before = pending_.size();
    std::erase_if(pending_, [&](const Work& work) { return work.request.id == id; });
    const bool removed = pending_.size() != before;
    // A running match and a queued match together still yield a single Cancelled event for the id.
    if (active_ && active_->request.id == id) {
        cancelledGenerations_.insert(active_->generation);
        report({Event::Cancelled{id}});
    } else if (removed) {
        report({Event::Cancelled{id}});
    }
}

void RichContentRenderScheduler::cancelAll() {
    // The set gives one Cancelled per id, in sorted order, even when an id is both queued and
    // running.
    std::set<std::string> ids;
    for (const auto& work : pending_) ids.insert(work.request.id);
    pending_.clear();
    if (active_) {
        ids.insert(active_->request.id);
        cancelledGenerations_.insert(active_->generation);
    }
    for (const auto& id : ids) report({Event::Cancelled{id}});
}

void RichContentRenderScheduler::removeAllCachedResults() {
    // In-flight work is left alone; its fresh result is stored into the emptied cache.
    cache_.clear();
    cacheSizes_.clear();
    cacheOrder_.clear();
    cachedBytes_ = 0;
}

void RichContentRenderScheduler::waitUntilIdle(std::function<void()> done) {
    if (!workerStarted_) {
        done();
        return;
    }
    idleWaiters_.push_back(std::move(done));
}

std::optional<RichContentRenderScheduler::RenderResult> RichContentRenderScheduler::lookup(const std::string& key) {
    const auto found = cache_.find(key);
    if (found == cache_.end()) return std::nullopt;
    // Moves the key to the most-recent end; the scan over cacheOrder_ is linear in its length.
    std::erase(cacheOrder_, key);
    cacheOrder_.push_back(key);
    return found->second;
}

void RichContentRenderScheduler::store(const std::string& key, const RenderResult& result) {
    // Replacing a key first takes its old size out of the total.
    if (const auto old = cacheSizes_.find(key); old != cacheSizes_.end()) cachedBytes_ -= old->second;
    const auto size = static_cast<std::int64_t>(result.html.size());
    cache_[key] = result;
    cacheSizes_[key] = size;
    cachedBytes_ += size;
    std::erase(cacheOrder_, key);
    cacheOrder_.push_back(key);
    // Evicts the least recently used entry first, counting only HTML bytes. With 100 bytes allowed
    // and entries of 30 and 50 stored, adding 40 makes 120, and dropping the 30 brings it to 90. A
    // result larger than the whole bound evicts everything, itself last, so it is not kept.
    while (static_cast<std::int64_t>(cacheOrder_.size()) > maximumCacheEntries_ || cachedBytes_ > maximumCacheBytes_) {
        const auto evicted = cacheOrder_.front();
        cacheOrder_.erase(cacheOrder_.begin());
        cache_.erase(evicted);
        cachedBytes_ -= cacheSizes_[evicted];
        cacheSizes_.erase(evicted);
    }
}

void RichContentRenderScheduler::report(const Event& event) {
    if (const auto* rendered = std::get_if<Event::Rendered>(&event.value)) {
        richContentLog().debug("完成任务 " + rendered->id + "，缓存命中：" + (rendered->cacheHit ? "true" : "false"));
    } else if (const auto* cancelled = std::get_if<Event::Cancelled>(&event.value)) {
        richContentLog().debug("取消任务 " + cancelled->id);
    } else if (const auto* failed = std::get_if<Event::Failed>(&event.value)) {
        richContentLog().error("任务失败 " + failed->id);
    }
    // onEvent is copied first, so a handler that reassigns onEvent does not destroy the function
    // while it is running.
    if (auto handler = onEvent) handler(event);
}

}  // namespace lirvex
