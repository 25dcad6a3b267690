#include "LirvexCore/foundation/SerialQueue.h"

#include <pthread.h>

#include <new>

namespace lirvex {

SerialQueue::SerialQueue(std::string label, std::shared_ptr<MonotonicClock> clock)
    : label_(std::move(label)), core_(std::make_shared<Core>()) {
    core_->clock = std::move(clock);
    clockObserver_ = std::make_shared<std::function<void()>>([core = core_] {
        std::lock_guard lock(core->mutex);
        core->wake.notify_all();
    });
    core_->clock->addObserver(clockObserver_);
}

void SerialQueue::startWorkerIfNeeded() {
    if (worker_.joinable()) return;
    worker_ = std::thread([core = core_] { core->run(); });
    // Set before the worker can take the lock, so its first item already finds itself current.
    core_->workerID = worker_.get_id();
    // Thread names are limited to 15 bytes; the tail of a dotted label is the telling part.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(worker_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        core_->wake.notify_all();
    }
    // The clock holds the observer weakly: once it is gone, the clock no longer reaches the core.
    clockObserver_.reset();
    if (worker_.joinable()) {
        if (isCurrent()) {
            // One of the queue's own items let go of it, on the worker or in place: waiting for the
            // worker would wait for this very item. The worker goes on with the core it shares,
            // finishes what was submitted and ends.
            worker_.detach();
        } else {
            worker_.join();
        }
    }
}

bool SerialQueue::isCurrent() const {
    const auto self = std::this_thread::get_id();
    return core_->workerID.load() == self || core_->inPlaceID.load() == self;
}

bool SerialQueue::Core::enterInPlace() {
    std::lock_guard lock(mutex);
    // Delayed work that is due goes first, as it would on the worker.
    if (busy || !ready.empty() || (!delayed.empty() && delayed.begin()->first <= clock->nowNanoseconds())) {
        return false;
    }
    busy = true;
    inPlaceID = std::this_thread::get_id();
    return true;
}

void SerialQueue::Core::leaveInPlace() {
    std::lock_guard lock(mutex);
    inPlaceID = std::thread::id();
    busy = false;
    // Work submitted meanwhile waited for this item.
    wake.notify_all();
}

void SerialQueue::async(Work work) {
    std::lock_guard lock(core_->mutex);
    startWorkerIfNeeded();
    core_->ready.push_back(std::move(work));
    core_->wake.notify_all();
}

SerialQueue::Timer SerialQueue::asyncAfter(double seconds, Work work) {
    auto delay = static_cast<std::int64_t>(seconds * 1e9);
    return asyncAtNanoseconds(core_->clock->nowNanoseconds() + (delay > 0 ? delay : 0), std::move(work));
}

SerialQueue::Timer SerialQueue::asyncAtNanoseconds(std::int64_t deadline, Work work) {
    Timer timer;
    timer.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(core_->mutex);
    startWorkerIfNeeded();
    core_->delayed.emplace(deadline, std::make_pair(timer.cancelled_, std::move(work)));
    core_->wake.notify_all();
    return timer;
}

void SerialQueue::Core::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        // Work run in place holds the queue until it ends.
        if (busy) {
            wake.wait(lock);
            continue;
        }
        // Due delayed items go ahead of what is ready, in deadline order: they became due before
        // anything submitted since the clock last moved. Cancelled ones are dropped on the way.
        // Taking an item allocates nothing, so only the work itself can run out of memory.
        std::int64_t now = clock->nowNanoseconds();
        Work work;
        std::shared_ptr<std::atomic<bool>> cancelled;
        while (!work && !delayed.empty() &&
               (delayed.begin()->first <= now || delayed.begin()->second.first->load())) {
            auto node = delayed.extract(delayed.begin());
            auto& [itemCancelled, item] = node.mapped();
            if (!itemCancelled->load()) {
                cancelled = std::move(itemCancelled);
                work = std::move(item);
            }
        }
        if (!work && !ready.empty()) {
            work = std::move(ready.front());
            ready.pop_front();
        }
        if (work) {
            busy = true;
            lock.unlock();
            try {
                if (!cancelled || !cancelled->load()) work();
            } catch (const std::bad_alloc&) {
                // The item ran out of memory: that is its refusal, and the queue goes on.
            }
            work = nullptr;
            cancelled.reset();
            lock.lock();
            busy = false;
            continue;
        }
        if (stopping) return;
        if (delayed.empty() || clock->isManual()) {
            wake.wait(lock);
        } else {
            wake.wait_for(lock, std::chrono::nanoseconds(delayed.begin()->first - now));
        }
    }
}

}  // namespace lirvex
