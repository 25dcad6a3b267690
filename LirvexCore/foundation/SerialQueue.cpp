#include "LirvexCore/foundation/SerialQueue.h"

#include <pthread.h>

namespace lirvex {

SerialQueue::SerialQueue(std::string label, std::shared_ptr<MonotonicClock> clock)
    : label_(std::move(label)), clock_(std::move(clock)) {
    clockObserver_ = std::make_shared<std::function<void()>>([this] {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    });
    clock_->addObserver(clockObserver_);
}

void SerialQueue::startWorkerIfNeeded() {
    if (worker_.joinable()) return;
    worker_ = std::thread([this] { run(); });
    // Set before the worker can take the lock, so its first item already finds itself current.
    workerID_ = worker_.get_id();
    // Thread names are limited to 15 bytes; the tail of a dotted label is the telling part.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(worker_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    clockObserver_.reset();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }
}

bool SerialQueue::isCurrent() const {
    const auto self = std::this_thread::get_id();
    return workerID_.load() == self || inPlaceID_.load() == self;
}

bool SerialQueue::enterInPlace() {
    std::lock_guard lock(mutex_);
    // Delayed work that is due goes first, as it would on the worker.
    if (busy_ || !ready_.empty() || (!delayed_.empty() && delayed_.begin()->first <= clock_->nowNanoseconds())) {
        return false;
    }
    busy_ = true;
    inPlaceID_ = std::this_thread::get_id();
    return true;
}

void SerialQueue::leaveInPlace() {
    std::lock_guard lock(mutex_);
    inPlaceID_ = std::thread::id();
    busy_ = false;
    // Work submitted meanwhile waited for this item.
    wake_.notify_all();
}

void SerialQueue::async(Work work) {
    std::lock_guard lock(mutex_);
    startWorkerIfNeeded();
    ready_.push_back(std::move(work));
    wake_.notify_all();
}

SerialQueue::Timer SerialQueue::asyncAfter(double seconds, Work work) {
    auto delay = static_cast<std::int64_t>(seconds * 1e9);
    return asyncAtNanoseconds(clock_->nowNanoseconds() + (delay > 0 ? delay : 0), std::move(work));
}

SerialQueue::Timer SerialQueue::asyncAtNanoseconds(std::int64_t deadline, Work work) {
    Timer timer;
    timer.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    startWorkerIfNeeded();
    delayed_.emplace(deadline, std::make_pair(timer.cancelled_, std::move(work)));
    wake_.notify_all();
    return timer;
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Work run in place holds the queue until it ends.
        if (busy_) {
            wake_.wait(lock);
            continue;
        }
        // Due delayed items go ahead of what is ready, in deadline order: they became due before
        // anything submitted since the clock last moved.
        std::int64_t now = clock_->nowNanoseconds();
        std::deque<Work> due;
        while (!delayed_.empty() && (delayed_.begin()->first <= now || delayed_.begin()->second.first->load())) {
            auto node = delayed_.extract(delayed_.begin());
            auto& [cancelled, work] = node.mapped();
            if (!cancelled->load()) {
                due.push_back([cancelled = cancelled, work = std::move(work)] {
                    if (!cancelled->load()) work();
                });
            }
        }
        ready_.insert(ready_.begin(), std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
        if (!ready_.empty()) {
            Work work = std::move(ready_.front());
            ready_.pop_front();
            busy_ = true;
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
            busy_ = false;
            continue;
        }
        if (stopping_) return;
        if (delayed_.empty() || clock_->isManual()) {
            wake_.wait(lock);
        } else {
            wake_.wait_for(lock, std::chrono::nanoseconds(delayed_.begin()->first - now));
        }
    }
}

}  // namespace lirvex
