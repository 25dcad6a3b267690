#pragma once

#include "LirvexCore/LirvexCore.h"

#include <algorithm>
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

// The fake clock's start, in seconds since 1970.
constexpr double T0 = 1'800'000'000;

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
    // The next value if one arrives within the given time.
    std::optional<T> takeWithin(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return taken_ < values_.size(); })) return std::nullopt;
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

// A transport that plays a script: one step per call, the last step repeated. A step either
// completes at once with an outcome or holds the completion for the test to call (or never).
class ScriptedTransport final : public DeliveryTransport {
public:
    struct Call {
        DeliveryEnvelope envelope;
        DeliveryTarget target;
    };

    ScriptedTransport(CollabDeliveryTransport kind, std::vector<std::optional<DeliveryAttemptOutcome>> script)
        : kind_(kind), script_(std::move(script)) {}

    CollabDeliveryTransport kind() const override { return kind_; }
    void deliver(const DeliveryEnvelope& envelope, const DeliveryTarget& target, Completion completion) const override {
        std::optional<DeliveryAttemptOutcome> step;
        {
            std::lock_guard lock(mutex_);
            step = script_.empty() ? std::nullopt : script_[std::min(calls_.size(), script_.size() - 1)];
            calls_.push_back({envelope, target});
            if (!step) held_.push_back(completion);
        }
        asked_.put(calls_.size());
        if (step) completion(*step);
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits until the transport has been asked once more.
    bool waitForCall() const { return asked_.take().has_value(); }
    // Completes the oldest held attempt, from the calling thread.
    void completeHeld(const DeliveryAttemptOutcome& outcome) const {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            completion = held_.front();
            held_.erase(held_.begin());
        }
        completion(outcome);
    }

private:
    CollabDeliveryTransport kind_;
    std::vector<std::optional<DeliveryAttemptOutcome>> script_;
    mutable std::mutex mutex_;
    mutable std::vector<Call> calls_;
    mutable std::vector<Completion> held_;
    mutable Mailbox<std::size_t> asked_;
};

// A delivery row reduced to what the ladder decides.
struct RowSummary {
    std::string threadID;
    std::string transport;
    std::string kind;
    std::optional<double> nextAttemptAt;
    std::optional<std::string> sessionID;

    friend bool operator==(const RowSummary&, const RowSummary&) = default;
    friend std::ostream& operator<<(std::ostream& out, const RowSummary& row) {
        out << row.kind << "(" << row.transport << ", " << row.threadID << ", next "
            << (row.nextAttemptAt ? std::to_string(*row.nextAttemptAt) : "none") << ", session "
            << row.sessionID.value_or("none") << ")";
        return out;
    }
};

inline std::vector<RowSummary> summaries(const std::vector<CollabDeliveryRow>& rows) {
    std::vector<RowSummary> out;
    for (const auto& row : rows) {
        out.push_back({row.threadID, std::string(rawValue(row.transport)), std::string(rawValue(row.kind)),
                       row.nextAttemptAt, row.sessionID});
    }
    return out;
}

}  // namespace lirvex::test
