#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lirvex {

// A monotonic clock that time-dependent code takes from its creator, so tests can move time
// by hand instead of sleeping.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual std::int64_t nowNanoseconds() const = 0;
    // A manual clock only moves when told to; waiters then sleep until woken instead of timing out.
    virtual bool isManual() const { return false; }
    // Called (from the thread that moves the clock) whenever a manual clock moves.
    virtual void addObserver(std::weak_ptr<std::function<void()>>) {}

    // The process's steady clock.
    static std::shared_ptr<MonotonicClock> system();
};

// An instant on a monotonic clock after which a long computation gives up. Comparisons of large
// texts take an optional one and answer "no result" once it has passed.
struct Deadline {
    std::shared_ptr<MonotonicClock> clock;
    std::int64_t nanoseconds = 0;

    // The instant `seconds` from now on the given clock.
    static Deadline after(double seconds, std::shared_ptr<MonotonicClock> clock = MonotonicClock::system());
    // True once the clock reads later than the instant.
    bool hasPassed() const { return clock->nowNanoseconds() > nanoseconds; }
};

class ManualClock final : public MonotonicClock {
public:
    explicit ManualClock(std::int64_t startNanoseconds = 0) : now_(startNanoseconds) {}

    std::int64_t nowNanoseconds() const override;
    bool isManual() const override { return true; }
    void addObserver(std::weak_ptr<std::function<void()>> observer) override;

    void advance(double seconds);
    void advanceNanoseconds(std::int64_t nanoseconds);

private:
    mutable std::mutex mutex_;
    std::int64_t now_;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace lirvex
