/*
 * Rebuilds a task's current state by replaying its ledger rows in order. fold applies each action
 * kind to a state machine: declared, then awaitingReview or revising, then awaitingRecheck, and
 * finally accepted, which later round submissions cannot undo. Alongside the state it tracks the
 * title and parent, round count, ack cursor, claim holder and lease. After any row that is not a
 * release, the holder's own activity pushes the lease forward. isLeaseExpired and activeHolder
 * then judge that lease against a given time.
 */
#include "LirvexCore/collab-store/CollabTaskSnapshot.h"

#include "LirvexCore/collab-store/internal/CollabLedger.h"

#include <algorithm>

namespace lirvex {

bool CollabTaskSnapshot::isLeaseExpired(double now) const {
    if (!claimedBy || !leaseUntil) return false;
    // Expiry is inclusive: with a lease until 100, the lease has expired at time 100.
    return now >= *leaseUntil;
}

std::optional<std::string> CollabTaskSnapshot::activeHolder(
    double now, const std::function<bool(const std::string&)>& isPresent) const {
    if (!claimedBy) return std::nullopt;
    if (!leaseUntil) return claimedBy;
    // Only a holder whose lease has passed and who is not present is dropped. A claim with no
    // lease never lapses here.
    if (now >= *leaseUntil && !isPresent(*claimedBy)) return std::nullopt;
    return claimedBy;
}

namespace {

std::optional<std::string> stringMember(const std::optional<nlohmann::json>& payload, const char* key) {
    if (!payload) return std::nullopt;
    auto value = payload->find(key);
    if (value == payload->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<double> numberMember(const std::optional<nlohmann::json>& payload, const char* key) {
    if (!payload) return std::nullopt;
    auto value = payload->find(key);
    if (value == payload->end() || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// An array of strings only; anything else reads as empty.
std::vector<std::string> stringArrayMember(const std::optional<nlohmann::json>& payload, const char* key) {
    std::vector<std::string> strings;
    if (!payload) return strings;
    auto value = payload->find(key);
    if (value == payload->end() || !value->is_array()) return strings;
    for (const auto& element : *value) {
        // One non-string element empties the whole result.
        if (!element.is_string()) return {};
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

void clearClaim(CollabTaskSnapshot& snapshot) {
    snapshot.claimedBy.reset();
    snapshot.claimedAt.reset();
    snapshot.leaseUntil.reset();
}

// A claim or reassignment: the holder named under `key`, or nobody.
void takeClaim(CollabTaskSnapshot& snapshot, const CollabStore::FoldRow& row,
               const std::optional<nlohmann::json>& payload, const char* key) {
    auto holder = stringMember(payload, key);
    if (!holder) {
        clearClaim(snapshot);
        return;
    }
    snapshot.claimedBy = std::move(holder);
    snapshot.claimedAt = row.createdAt;
    auto lease = numberMember(payload, "lease_until");
    // A positive lease_until wins. Otherwise the lease runs claimTimeToLive past the row's time.
    snapshot.leaseUntil = lease && *lease > 0 ? *lease : row.createdAt + CollabStore::claimTimeToLive;
}

}  // namespace

CollabTaskSnapshot CollabStore::fold(const std::string& taskID, const std::vector<FoldRow>& rows) {
    CollabTaskSnapshot snapshot;
    snapshot.taskID = taskID;
    std::int64_t lastRoundSeq = 0;

    for (const auto& row : rows) {
        auto payload = CollabLedger::parseObject(row.payload);
        auto kind = fromRawValue<CollabActionKind>(row.kind);
        bool holderRule = true;
        if (kind) {
            switch (*kind) {
                case CollabActionKind::roundSubmitted:
                    // Once a task is accepted, later round submissions change neither the count
                    // nor the state.
                    if (snapshot.state != CollabTaskState::accepted) {
                        ++snapshot.roundCount;
                        lastRoundSeq = row.seq;
                        snapshot.state = CollabTaskState::revising;
                    }
                    break;
                case CollabActionKind::changeRecorded:
                    // A change recorded in any other state leaves the state as it is.
                    if (snapshot.state == CollabTaskState::revising) {
                        snapshot.state = CollabTaskState::awaitingRecheck;
                    } else if (snapshot.state == CollabTaskState::declared) {
                        snapshot.state = CollabTaskState::awaitingReview;
                    }
                    break;
                case CollabActionKind::ack: {
                    std::optional<std::int64_t> covers;
                    if (payload) {
                        auto value = payload->find("covers_seq");
                        if (value != payload->end()) covers = exactInt64(*value);
                    }
                    // When covers_seq is absent or exactInt64 gives no value, the ack covers the
                    // last round. The cursor never moves back: after a round at seq 4, a later ack
                    // covering 2 leaves it at 4.
                    snapshot.queueCursor = std::max(snapshot.queueCursor, covers.value_or(lastRoundSeq));
                    break;
                }
                case CollabActionKind::taskDeclared:
                    if (auto title = stringMember(payload, "title")) snapshot.title = std::move(title);
                    if (auto parent = stringMember(payload, "parent")) snapshot.parentTaskID = std::move(parent);
                    break;
                case CollabActionKind::taskClaimed: takeClaim(snapshot, row, payload, "session_id"); break;
                case CollabActionKind::taskReassigned: takeClaim(snapshot, row, payload, "to"); break;
                case CollabActionKind::taskAccepted:
                    snapshot.state = CollabTaskState::accepted;
                    // Each acceptance replaces the legacy thread list rather than adding to it.
                    snapshot.legacyThreadIDs = stringArrayMember(payload, "legacy_threads");
                    break;
                case CollabActionKind::taskReleased:
                    clearClaim(snapshot);
                    // A release takes no part in the lease extension below.
                    holderRule = false;
                    break;
                default: break;
            }
        }
        // Rows with an unknown kind still reach this check, so they can extend the holder's lease.
        if (!holderRule || !snapshot.claimedBy) continue;
        // The holder's own activity keeps its lease at least one lease length past that activity.
        auto performer = row.actorSessionID ? row.actorSessionID : stringMember(payload, "session_id");
        if (performer && *performer == *snapshot.claimedBy) {
            double extended = row.createdAt + claimTimeToLive;
            // A claim row performed by its own holder therefore ends with a lease at least
            // claimTimeToLive past its time, even when its lease_until was earlier.
            snapshot.leaseUntil = std::max(snapshot.leaseUntil.value_or(extended), extended);
        }
    }
    return snapshot;
}

}  // namespace lirvex
