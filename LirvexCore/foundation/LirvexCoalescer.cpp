/*
 * Keeps one timer on the serial queue for a burst of notify calls, moving its deadline on each
 * call and clearing the burst when it fires. A mutex guards timer_ and firstEventAt_, which
 * notify, the timer handler, notifyImmediately, cancel and the destructor all touch. The block
 * sits behind a shared pointer, so a copy can run after the lock is released.
 */
#include "LirvexCore/foundation/LirvexCoalescer.h"

#include <cstdio>
#include <cstdlib>

namespace lirvex {

std::shared_ptr<LirvexCoalescer> LirvexCoalescer::make(double minDelay, double maxDelay, SerialQueue& queue,
                                                       std::function<void()> block) {
    // Instances come only through a shared_ptr, because notify relies on weak_from_this, which
    // needs a shared owner.
    return std::shared_ptr<LirvexCoalescer>(new LirvexCoalescer(minDelay, maxDelay, queue, std::move(block)));
}

LirvexCoalescer::LirvexCoalescer(double minDelay, double maxDelay, SerialQueue& queue, std::function<void()> block)
    : minDelay_(minDelay),
      maxDelay_(maxDelay),
      queue_(queue),
      block_(std::make_shared<const std::function<void()>>(std::move(block))) {
    // Written as a negation so that a NaN delay fails the check too.
    if (!(minDelay >= 0 && minDelay <= maxDelay)) {
        std::fputs("lirvex: coalescer delays must satisfy 0 <= minDelay <= maxDelay\n", stderr);
        std::abort();
    }
}

LirvexCoalescer::~LirvexCoalescer() {
    std::lock_guard lock(lock_);
    if (timer_) timer_->cancel();
}

void LirvexCoalescer::notify() {
    std::unique_lock lock(lock_);
    std::int64_t now = queue_.clock()->nowNanoseconds();
    if (!firstEventAt_) firstEventAt_ = now;
    std::int64_t quiet = now + static_cast<std::int64_t>(minDelay_ * 1e9);
    std::int64_t latest = *firstEventAt_ + static_cast<std::int64_t>(maxDelay_ * 1e9);
    // Example: with minDelay 0.5 and maxDelay 2, a first notify at t=0 and another at t=1.8 give
    // quiet 2.3 and latest 2.0, so the block fires at 2.0.
    std::int64_t deadline = std::min(quiet, latest);
    if (timer_) timer_->cancel();
    std::weak_ptr<LirvexCoalescer> weak = weak_from_this();
    // The handler holds the coalescer weakly: one released before its firing never runs the block.
    timer_ = queue_.asyncAtNanoseconds(deadline, [weak] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<const std::function<void()>> block;
        {
            std::lock_guard inner(self->lock_);
            self->timer_.reset();
            self->firstEventAt_.reset();
            block = self->block_;
        }
        self.reset();
        (*block)();
    });
}

void LirvexCoalescer::notifyImmediately() {
    std::shared_ptr<const std::function<void()>> block;
    {
        std::lock_guard lock(lock_);
        if (timer_) timer_->cancel();
        timer_.reset();
        firstEventAt_.reset();
        block = block_;
    }
    // The block runs later on the queue, never on the calling thread.
    queue_.async([block] { (*block)(); });
}

void LirvexCoalescer::cancel() {
    std::lock_guard lock(lock_);
    if (timer_) timer_->cancel();
    timer_.reset();
    firstEventAt_.reset();
}

}  // namespace lirvex
