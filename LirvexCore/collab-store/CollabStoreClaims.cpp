/*
 * Manages who holds a task and until when, as actions appended to the task's ledger: claims,
 * releases, lease renewals, acknowledgements and declarations. The holder is found by folding the
 * task's actions; liveHolder still counts it while the lease runs or while the sessionPresence
 * callback reports the session present, and otherwise appends a release. Renewals are written only
 * near the lease's end. Writes run on the store's queue in an immediate transaction, and each one
 * that appends ends with applyProjections; the ledger helpers here leave that to their callers,
 * except importActionOnce.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/foundation/JSONWriter.h"

namespace lirvex {
namespace {

// A renewal is written only when less than this remains of the lease.
constexpr double renewalThreshold = 900;

std::string claimConflictMessage(const std::string& taskID, const CollabTaskSnapshot& snapshot) {
    // The note compares with the clock now, not with the claim's time.
    bool lapsed = snapshot.leaseUntil && currentTime() >= *snapshot.leaseUntil;
    return "任务 " + taskID + " 由会话 " + snapshot.claimedBy.value_or("?") + " 认领中（" +
           (lapsed ? "lease 已过但它仍在场" : "lease 未过") + "）；等它交还、退出或过期后再认领，或让用户改派";
}

}  // namespace

std::optional<CollabAppendedAction> CollabLedger::findAction(SQLiteDatabase& db, const std::string& taskID,
                                                             CollabActionKind kind, const std::string& dedupeKey) {
    std::optional<CollabAppendedAction> found;
    // The earliest match by seq; replays return its ID and seq instead of writing.
    db.readRows("SELECT id, seq FROM actions WHERE task_id = ?1 AND kind = ?2 AND dedupe_key = ?3 ORDER BY seq LIMIT 1;",
        [&](SQLiteStatement& s) { s.bind(1, taskID).bind(2, rawValue(kind)).bind(3, dedupeKey); },
        [&](SQLiteStatement& s) {
            if (!found && !s.isNull(0)) found = CollabAppendedAction{s.text(0), s.int64(1)};
        });
    return found;
}

bool CollabLedger::importActionOnce(SQLiteDatabase& db, const std::string& taskID, CollabActionKind kind,
                                    const std::optional<std::string>& payloadJSON, const std::string& dedupeKey,
                                    double at) {
    return db.immediateTransaction([&] {
        SQLiteStatement count;
        try {
            // Only the prepare failure is mapped to a store error; failures of later steps
            // propagate as they are.
            count = db.prepare("SELECT COUNT(*) FROM actions WHERE task_id = ?1 AND dedupe_key = ?2;");
        } catch (const SQLiteError& error) {
            throw CollabStoreError::writeFailed(std::string("幂等查询准备失败：") + error.what());
        }
        count.bind(1, taskID).bind(2, dedupeKey);
        // Matches on task and key only, not kind, unlike findAction, so one key blocks a second
        // import of any kind.
        if (stepRead(count) && count.int64(0) > 0) return false;
        insertAction(db,
                     {.taskID = taskID, .kind = kind, .payloadJSON = payloadJSON, .dedupeKey = dedupeKey, .at = at});
        // Projections run only when an action was written.
        applyProjections(db, taskID, MessagesWritten::no);
        return true;
    });
}

bool CollabLedger::isPresent(SQLiteDatabase& db, const CollabStore::SessionPresence& presence,
                             const std::string& sessionID) {
    auto row = sessionRow(db, sessionID);
    // No session row, or no presence callback, means absent.
    return row && presence && presence(*row);
}

CollabLedger::LiveHolder CollabLedger::liveHolder(SQLiteDatabase& db, const CollabStore::SessionPresence& presence,
                                                  const std::string& taskID, double now) {
    LiveHolder result{std::nullopt, CollabStore::fold(taskID, foldRows(db, taskID))};
    const auto& snapshot = result.snapshot;
    if (!snapshot.claimedBy) return result;
    // A holder with no lease end, an unexpired lease, or a present session stays the holder.
    // Example: lease until 1000, now 1200 and session absent: the release below is written and
    // holder stays empty.
    if (!snapshot.leaseUntil || now < *snapshot.leaseUntil || isPresent(db, presence, *snapshot.claimedBy)) {
        result.holder = snapshot.claimedBy;
        return result;
    }
    // A lapsed lease of an absent holder is released by the first writer that needs the task.
    nlohmann::json payload = {
        {"lease_until", *snapshot.leaseUntil}, {"reason", "expired"}, {"session_id", *snapshot.claimedBy}};
    // The returned snapshot was folded before this release, so it still names the old claimant;
    // the caller applies projections later in its transaction.
    insertAction(db,
                 {.taskID = taskID,
                  .kind = CollabActionKind::taskReleased,
                  .payloadJSON = encodePayload(payload),
                  .at = now});
    return result;
}

bool CollabLedger::renewLeaseIfHolder(SQLiteDatabase& db, const std::string& taskID, const std::string& sessionID,
                                      double at) {
    auto snapshot = CollabStore::fold(taskID, foldRows(db, taskID));
    if (snapshot.claimedBy != sessionID) return false;
    // With lease until 2000, at 1200 leaves 800 below the threshold of 900 and renews; at 1000
    // leaves 1000 and writes nothing. A claim with no lease end always renews.
    if (snapshot.leaseUntil && *snapshot.leaseUntil - at >= renewalThreshold) return false;
    nlohmann::json payload = {{"lease_until", at + CollabStore::claimTimeToLive}, {"session_id", sessionID}};
    insertAction(db,
                 {.taskID = taskID,
                  .kind = CollabActionKind::leaseRenewed,
                  .payloadJSON = encodePayload(payload),
                  .actor = CollabActor{sessionID, std::nullopt},
                  .at = at});
    return true;
}

CollabStore::Claim CollabStore::claimTask(const std::string& taskID, const std::string& sessionID, double at) {
    auto snapshot = onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            auto live = CollabLedger::liveHolder(db, sessionPresence_, taskID, at);
            // The same session may claim again; that appends a new claim with a fresh lease.
            if (live.holder && *live.holder != sessionID) {
                throw CollabStoreError::writeFailed(claimConflictMessage(taskID, live.snapshot));
            }
            nlohmann::json payload = {{"lease_until", at + claimTimeToLive}, {"session_id", sessionID}};
            CollabLedger::insertAction(db,
                                       {.taskID = taskID,
                                        .kind = CollabActionKind::taskClaimed,
                                        .payloadJSON = encodePayload(payload),
                                        .actor = CollabActor{sessionID, std::nullopt},
                                        .at = at});
            CollabLedger::applyProjections(db, taskID, CollabLedger::MessagesWritten::no);
            // Refolded after the new claim so the lease and cursor include it.
            return fold(taskID, CollabLedger::foldRows(db, taskID));
        });
    });
    Claim claim;
    claim.cursor = snapshot.queueCursor;
    // Read in a separate queue turn after the transaction, so pending lists round submissions past
    // the cursor as they stand then.
    for (auto& row : actions(taskID)) {
        if (row.seq > claim.cursor && row.kind == rawValue(CollabActionKind::roundSubmitted)) {
            claim.pending.push_back(std::move(row));
        }
    }
    // The computed lease is the fallback if the fold shows no lease end.
    claim.leaseUntil = snapshot.leaseUntil.value_or(at + claimTimeToLive);
    return claim;
}

void CollabStore::releaseTask(const std::string& taskID, const std::string& sessionID, double at) {
    auto snapshot = taskSnapshot(taskID);
    // Checks the recorded claimant, not the live holder, so a session can still release a claim
    // whose lease has run out.
    if (snapshot.claimedBy != sessionID) {
        throw CollabStoreError::writeFailed("任务 " + taskID + " 不由会话 " + sessionID + " 持有");
    }
    appendAction(taskID, CollabActionKind::taskReleased, std::nullopt, encodePayload({{"session_id", sessionID}}),
                 CollabActor{sessionID, std::nullopt}, std::nullopt, at);
}

bool CollabStore::renewLease(const std::string& taskID, const std::string& sessionID, double at) {
    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            bool renewed = CollabLedger::renewLeaseIfHolder(db, taskID, sessionID, at);
            // Projections are applied only when a renewal was written.
            if (renewed) CollabLedger::applyProjections(db, taskID, CollabLedger::MessagesWritten::no);
            return renewed;
        });
    });
}

int CollabLedger::renewSessionLeases(SQLiteDatabase& db, const std::string& sessionID, double at) {
    // A superset: tasks the session claimed long ago or was moved away from; the renewal step
    // decides. Payloads are written by encodePayload, so the quoted identifier matches.
    auto candidates = queryStrings(db,
                                   "SELECT DISTINCT task_id FROM actions\n"
                                   "WHERE kind IN ('task_claimed', 'task_reassigned')\n"
                                   "  AND (actor_session_id = ?1 OR instr(payload_json, ?2) > 0);",
                                   sessionID, JSONWriter::quote(sessionID));
    int renewed = 0;
    for (const auto& taskID : candidates) {
        // Empty task IDs and tasks the session no longer holds are skipped without a write; the
        // count covers only tasks actually renewed.
        if (taskID.empty() || !renewLeaseIfHolder(db, taskID, sessionID, at)) continue;
        applyProjections(db, taskID, MessagesWritten::no);
        ++renewed;
    }
    return renewed;
}

int CollabStore::renewLeases(const std::string& sessionID, double at) {
    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] { return CollabLedger::renewSessionLeases(db, sessionID, at); });
    });
}

bool CollabStore::holderPresent(const std::string& sessionID) {
    return onQueue([&] { return CollabLedger::isPresent(openDatabase(), sessionPresence_, sessionID); });
}

CollabAppendedAction CollabStore::acknowledgeRound(const std::string& taskID, std::int64_t roundSeq,
                                                   const std::optional<std::string>& sessionID,
                                                   const std::optional<std::string>& provider, double at) {
    nlohmann::json payload = {{"covers_seq", roundSeq}};
    if (sessionID) payload["session_id"] = *sessionID;
    // Same key shape as the ack in completeRound; with no session every ack for the same sequence
    // shares one key.
    std::string key = "ack:" + sessionID.value_or("-") + ":" + std::to_string(roundSeq);
    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            // A replay returns the earlier action and writes nothing.
            if (auto found = CollabLedger::findAction(db, taskID, CollabActionKind::ack, key)) return *found;
            auto appended = CollabLedger::insertAction(db,
                                                       {.taskID = taskID,
                                                        .kind = CollabActionKind::ack,
                                                        .payloadJSON = encodePayload(payload),
                                                        .dedupeKey = key,
                                                        .actor = CollabActor{sessionID, provider},
                                                        .at = at});
            CollabLedger::applyProjections(db, taskID, CollabLedger::MessagesWritten::no);
            return appended;
        });
    });
}

std::string CollabStore::declareTask(const std::optional<std::string>& taskID, const std::string& title,
                                     const std::optional<std::string>& parentTaskID,
                                     const std::optional<std::string>& sessionID, double at) {
    // Only one level of nesting: the parent's snapshot is read before, and outside, the append.
    if (parentTaskID && taskSnapshot(*parentTaskID).parentTaskID) {
        throw CollabStoreError::writeFailed("任务层级仅一层：" + *parentTaskID + " 已是子任务");
    }
    // Without a given ID, one is made from the declaration time.
    std::string id = taskID ? *taskID : ULID(at).string();
    nlohmann::json payload = {{"title", title}};
    if (parentTaskID) payload["parent"] = *parentTaskID;
    if (sessionID) payload["session_id"] = *sessionID;
    appendAction(id, CollabActionKind::taskDeclared, std::nullopt, encodePayload(payload), std::nullopt, std::nullopt,
                 at);
    return id;
}

}  // namespace lirvex
