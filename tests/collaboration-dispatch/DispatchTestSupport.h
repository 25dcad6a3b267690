#pragma once

#include "LirvexCore/LirvexCore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lirvex {

inline void PrintTo(const DeliveryAttemptOutcome& outcome, std::ostream* out) { *out << outcome.textForm(); }

}  // namespace lirvex

namespace lirvex::test {

inline Annotation dispatchAnnotation(std::string id, std::string path, std::string instruction,
                                     std::optional<std::string> agent = std::nullopt) {
    return Annotation(std::move(id), DocumentIdentity{std::move(path), std::nullopt}, AnnotationScope::document(),
                      std::move(instruction), std::nullopt, std::move(agent), {}, 1741064767, std::nullopt,
                      AnnotationState::delivered);
}

// Values handed over from other threads; a test waits for the next one. The wait's limit only
// keeps a broken build from hanging.
template <class T>
class Mailbox {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    std::optional<T> take() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return taken_ < values_.size(); })) {
            return std::nullopt;
        }
        return values_[taken_++];
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
    std::size_t taken_ = 0;
};

}  // namespace lirvex::test
