#pragma once

#include "LirvexCore/foundation/SerialQueue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace lirvex {

// Collapses a burst of notifications into one run of a block on a queue: no sooner than
// `minDelay` after the latest notification, no later than `maxDelay` after the first.
// Times come from the queue's clock.
class LirvexCoalescer : public std::enable_shared_from_this<LirvexCoalescer> {
public:
    // Requires 0 <= minDelay <= maxDelay; anything else is a programming error and stops the process.
    static std::shared_ptr<LirvexCoalescer> make(double minDelay, double maxDelay, SerialQueue& queue,
                                                 std::function<void()> block);
    ~LirvexCoalescer();

    void notify();
    void notifyImmediately();
    void cancel();

    double minDelay() const { return minDelay_; }
    double maxDelay() const { return maxDelay_; }

private:
    LirvexCoalescer(double minDelay, double maxDelay, SerialQueue& queue, std::function<void()> block);

    double minDelay_;
    double maxDelay_;
    SerialQueue& queue_;
    std::shared_ptr<const std::function<void()>> block_;
    std::mutex lock_;
    std::optional<SerialQueue::Timer> timer_;
    std::optional<std::int64_t> firstEventAt_;
};

}  // namespace lirvex
