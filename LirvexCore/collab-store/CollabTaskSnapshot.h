#pragma once

#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

// The review state of a task, as folded from its action log.
enum class CollabTaskState { declared, awaitingReview, revising, awaitingRecheck, accepted };

template <>
struct RawValueTable<CollabTaskState> {
    static constexpr std::array cases{
        std::pair{CollabTaskState::declared, std::string_view("declared")},
        std::pair{CollabTaskState::awaitingReview, std::string_view("awaiting_review")},
        std::pair{CollabTaskState::revising, std::string_view("revising")},
        std::pair{CollabTaskState::awaitingRecheck, std::string_view("awaiting_recheck")},
        std::pair{CollabTaskState::accepted, std::string_view("accepted")},
    };
};

// A task's state is never stored: it is this fold of the task's actions in `seq` order.
struct CollabTaskSnapshot {
    std::string taskID;
    std::optional<std::string> title;
    std::optional<std::string> parentTaskID;
    CollabTaskState state = CollabTaskState::declared;
    std::optional<std::string> claimedBy;  // session holding the claim
    std::optional<double> claimedAt;
    std::optional<double> leaseUntil;
    std::int64_t queueCursor = 0;  // highest round `seq` an acknowledgement covers
    int roundCount = 0;
    std::vector<std::string> legacyThreadIDs;

    bool isLeaseExpired(double now) const;
    // The holder, unless its lease has lapsed and `isPresent` says it is gone; the predicate is
    // asked only about a lapsed lease.
    std::optional<std::string> activeHolder(double now, const std::function<bool(const std::string&)>& isPresent) const;

    friend bool operator==(const CollabTaskSnapshot&, const CollabTaskSnapshot&) = default;
};

}  // namespace lirvex
