/*
 * Keeps each registration as an ID mapped to its name and a shared callback, in a State that the
 * center owns through a shared_ptr. Each Observation holds only a weak_ptr to that State plus its
 * ID, so it can erase its entry while the center lives and does nothing once the center is gone.
 * post copies the matching callbacks under the mutex, then calls them with the lock released.
 */
#include "LirvexCore/platform/NotificationCenter.h"

#include <map>
#include <mutex>
#include <vector>

namespace lirvex {

struct NotificationCenter::Observation::State {
    std::mutex mutex;
    std::uint64_t nextID = 1;
    std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<Observer>>> observers;
};

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : center_(std::move(other.center_)), id_(other.id_) {
    // IDs start at 1, so 0 never names an entry; the moved-from object's later cancel finds an
    // empty weak_ptr and erases nothing.
    other.id_ = 0;
}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        // Drops this object's own registration before it takes over the other's.
        cancel();
        center_ = std::move(other.center_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void NotificationCenter::Observation::cancel() {
    if (auto state = center_.lock()) {
        std::lock_guard lock(state->mutex);
        state->observers.erase(id_);
    }
    center_.reset();
    id_ = 0;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<Observation::State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* center = new NotificationCenter;  // lives as long as the process
    return *center;
}

NotificationCenter::Observation NotificationCenter::addObserver(std::string name, Observer observer) {
    std::lock_guard lock(state_->mutex);
    // IDs only ascend, so the map's order is the order of addition, and post calls observers in
    // that order.
    std::uint64_t id = state_->nextID++;
    state_->observers.emplace(id, std::pair{std::move(name), std::make_shared<Observer>(std::move(observer))});
    return Observation(state_, id);
}

void NotificationCenter::post(std::string_view name) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, entry] : state_->observers) {
            // The shared_ptr copies keep each callback alive through the calls, so one cancelled
            // during this post still runs in it.
            if (entry.first == name) matching.push_back(entry.second);
        }
    }
    Notification notification{std::string(name)};
    // No lock is held here, so an observer may call addObserver or cancel without deadlocking; an
    // observer added now is first called on the next post.
    for (const auto& observer : matching) (*observer)(notification);
}

}  // namespace lirvex
