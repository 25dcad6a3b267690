#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace lirvex {

// Observers held weakly: a member disappears once it is released elsewhere. The owner guards the
// table with its own lock and takes a snapshot of the live members before notifying them.
template <class T>
class WeakObjectTable {
public:
    void add(const std::shared_ptr<T>& member) {
        prune();
        if (!contains(member.get())) members_.push_back(member);
    }
    void remove(const T* member) {
        std::erase_if(members_, [&](const auto& weak) {
            auto strong = weak.lock();
            return !strong || strong.get() == member;
        });
    }
    bool contains(const T* member) const {
        return std::any_of(members_.begin(), members_.end(), [&](const auto& weak) {
            auto strong = weak.lock();
            return strong && strong.get() == member;
        });
    }
    // The members still alive, in the order they were added.
    std::vector<std::shared_ptr<T>> allObjects() const {
        std::vector<std::shared_ptr<T>> live;
        for (const auto& weak : members_) {
            if (auto strong = weak.lock()) live.push_back(std::move(strong));
        }
        return live;
    }
    std::size_t count() const { return allObjects().size(); }

private:
    void prune() {
        std::erase_if(members_, [](const auto& weak) { return weak.expired(); });
    }
    std::vector<std::weak_ptr<T>> members_;
};

}  // namespace lirvex
