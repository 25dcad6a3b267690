#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace lirvex::test {

// Gathers batches of paths handed over from another thread and lets a test wait for one.
class PathCollector {
public:
    void add(const std::vector<std::string>& batch) {
        std::lock_guard lock(mutex_);
        batches_.push_back(batch);
        changed_.notify_all();
    }

    // Waits until some batch holds the path; the limit only keeps a broken build from hanging.
    bool waitFor(const std::string& path) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return containsLocked(path); });
    }

    bool contains(const std::string& path) const {
        std::lock_guard lock(mutex_);
        return containsLocked(path);
    }
    std::size_t batchCount() const {
        std::lock_guard lock(mutex_);
        return batches_.size();
    }
    std::vector<std::vector<std::string>> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    bool containsLocked(const std::string& path) const {
        for (const auto& batch : batches_) {
            for (const auto& seen : batch) {
                if (seen == path) return true;
            }
        }
        return false;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> batches_;
};

}  // namespace lirvex::test
