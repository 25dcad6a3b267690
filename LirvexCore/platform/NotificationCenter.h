#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lirvex {

// Named notifications within one process. Observers run synchronously on the thread that posts,
// in the order they were added; other processes are not told.
class NotificationCenter {
public:
    struct Notification {
        std::string name;
    };
    using Observer = std::function<void(const Notification&)>;

    // Keeps an observer registered for as long as it lives (or until `cancel`).
    class Observation {
    public:
        Observation() = default;
        ~Observation() { cancel(); }
        Observation(Observation&& other) noexcept;
        Observation& operator=(Observation&& other) noexcept;
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;
        void cancel();

    private:
        friend class NotificationCenter;
        struct State;
        Observation(std::weak_ptr<State> center, std::uint64_t id) : center_(std::move(center)), id_(id) {}
        std::weak_ptr<State> center_;
        std::uint64_t id_ = 0;
    };

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's center.
    static NotificationCenter& defaultCenter();

    [[nodiscard]] Observation addObserver(std::string name, Observer observer);
    // Calls every observer of the name; an observer may add or cancel observations meanwhile.
    void post(std::string_view name);

private:
    std::shared_ptr<Observation::State> state_;
};

}  // namespace lirvex
