/*
 * Answers the read-side questions about the ledger: one task's messages and actions, sessions by
 * recency, a task's folded snapshot, and a handover summary for an agent taking over a claimed
 * task. Each query runs its SQL inside onQueue and copies the rows into plain vectors.
 * taskSnapshot reads the fold rows inside onQueue and folds them after the call returns.
 * taskHandover builds on taskSnapshot, actions and sessions, and each of those is its own onQueue
 * call.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"

#include <algorithm>
#include <limits>

namespace lirvex {

std::vector<CollabMessageRow> CollabStore::messages(const std::string& taskID) {
    return onQueue([&] {
        std::vector<CollabMessageRow> rows;
        openDatabase().readRows("SELECT id, state, body FROM messages WHERE task_id = ?1 ORDER BY id;",
            [&](SQLiteStatement& s) { s.bind(1, taskID); },
            [&](SQLiteStatement& s) { rows.push_back({s.text(0), s.text(1), s.text(2)}); });
        return rows;
    });
}

std::vector<CollabActionRow> CollabStore::actions(const std::string& taskID) {
    return onQueue([&] {
        std::vector<CollabActionRow> rows;
        openDatabase().readRows("SELECT seq, kind, message_id, created_at FROM actions WHERE task_id = ?1 ORDER BY seq;",
            [&](SQLiteStatement& s) { s.bind(1, taskID); },
            [&](SQLiteStatement& s) { rows.push_back({s.int64(0), s.text(1), s.optionalText(2), s.real(3)}); });
        return rows;
    });
}

std::vector<CollabSessionRow> CollabStore::sessions(double seenSince) {
    return onQueue([&] {
        // Built once, on the first call. The text after the column list starts with "FROM", so
        // sessionColumns must end in whitespace.
        static const std::string sql = std::string(CollabLedger::sessionColumns) +
                                       "FROM sessions WHERE last_seen_at >= ?1 ORDER BY last_seen_at DESC;";
        return CollabLedger::readSessionRows(openDatabase(), sql, seenSince, std::nullopt);
    });
}

std::vector<CollabSessionRow> CollabStore::openSessions() {
    return onQueue([&] {
        static const std::string sql =
            std::string(CollabLedger::sessionColumns) + "FROM sessions WHERE ended_at IS NULL ORDER BY last_seen_at DESC;";
        return CollabLedger::readSessionRows(openDatabase(), sql, std::nullopt, std::nullopt);
    });
}

CollabTaskSnapshot CollabStore::taskSnapshot(const std::string& taskID) {
    auto rows = onQueue([&] { return CollabLedger::foldRows(openDatabase(), taskID); });
    return fold(taskID, rows);
}

std::optional<CollabHandover> CollabStore::taskHandover(const std::string& taskID,
                                                       const std::optional<std::string>& currentSessionID) {
    auto snapshot = taskSnapshot(taskID);
    auto rows = actions(taskID);

    CollabHandover handover;
    for (const auto& row : rows) {
        // Only change, ack, thread-closed and task-accepted actions are counted. Every other kind
        // reaches the continue below, so it neither counts nor moves lastEventAt.
        if (row.kind == rawValue(CollabActionKind::changeRecorded)) {
            ++handover.changes;
        } else if (row.kind == rawValue(CollabActionKind::ack)) {
            ++handover.acks;
        } else if (row.kind == rawValue(CollabActionKind::threadClosed) ||
                   row.kind == rawValue(CollabActionKind::taskAccepted)) {
            ++handover.dispositions;
        } else {
            continue;
        }
        // The first counted row sets lastEventAt through value_or, and later rows can only raise
        // it. For example, rows at 5 then 3 leave it at 5.
        handover.lastEventAt = std::max(handover.lastEventAt.value_or(row.createdAt), row.createdAt);
    }

    // With no claim, or a claim held by the caller's own session, there is nothing to hand over,
    // and the counts gathered above are thrown away.
    if (!snapshot.claimedBy || (currentSessionID && *currentSessionID == *snapshot.claimedBy)) return std::nullopt;

    std::optional<CollabSessionRow> holderRow;
    try {
        // The -infinity bound lets every session whose last_seen_at is not NULL pass the filter.
        // Rows with a NULL last_seen_at fail the comparison.
        for (auto& row : sessions(-std::numeric_limits<double>::infinity())) {
            if (row.sessionID == *snapshot.claimedBy) {
                holderRow = std::move(row);
                break;
            }
        }
    } catch (const CollabStoreError&) {
        // Without the session the handover still names the holder.
    }
    handover.priorSessionID = snapshot.claimedBy;
    if (holderRow) {
        handover.priorProvider = holderRow->provider;
        // The holder's last-seen time is used only when no counted action supplied an event time.
        if (!handover.lastEventAt) handover.lastEventAt = holderRow->lastSeenAt;
    }
    return handover;
}

}  // namespace lirvex
