/*
 * Supplies one process-wide steady clock, deadlines measured on any MonotonicClock, and a manual
 * clock that moves only when advanced and then calls its observers.
 */
#include "LirvexCore/foundation/Clock.h"

#include <chrono>
#include <utility>

namespace lirvex {
namespace {

class SystemClock final : public MonotonicClock {
public:
    std::int64_t nowNanoseconds() const override {
        using namespace std::chrono;
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

std::shared_ptr<MonotonicClock> MonotonicClock::system() {
    // Created once, with thread-safe initialization; every caller shares it.
    static std::shared_ptr<MonotonicClock> clock = std::make_shared<SystemClock>();
    return clock;
}

Deadline Deadline::after(double seconds, std::shared_ptr<MonotonicClock> clock) {
    const std::int64_t now = clock->nowNanoseconds();
    // Seconds are truncated to nanoseconds, so 0.0015 becomes 1,500,000.
    return Deadline{std::move(clock), now + static_cast<std::int64_t>(seconds * 1e9)};
}

std::int64_t ManualClock::nowNanoseconds() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::addObserver(std::weak_ptr<std::function<void()>> observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
}

void ManualClock::advance(double seconds) { advanceNanoseconds(static_cast<std::int64_t>(seconds * 1e9)); }

void ManualClock::advanceNanoseconds(std::int64_t nanoseconds) {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
        std::lock_guard lock(mutex_);
        now_ += nanoseconds;
        // Drops dead observers and pins the live ones for the calls below.
        std::erase_if(observers_, [&](const auto& weak) {
            auto strong = weak.lock();
            if (!strong) return true;
            live.push_back(std::move(strong));
            return false;
        });
    }
    // Calls run after the lock is released, so an observer may read the clock; one added meanwhile
    // waits for the next advance.
    for (auto& observer : live) (*observer)();
}

}  // namespace lirvex
