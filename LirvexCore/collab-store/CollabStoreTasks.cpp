/*
 * Runs task-level operations over the action ledger. It declares a task for a document, imports
 * actions, picks which task a new round on a document should target, collects the sessions tied to
 * a task, and records reassignments, acceptances and thread closures. It also counts tasks by
 * review state. Most decisions fold each task through taskSnapshot, and each fold is its own
 * onQueue call.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "LirvexCore/foundation/ISO8601.h"

#include <set>

namespace lirvex {
namespace {

// The text after the final "/", trailing slashes ignored ("/" stays "/").
std::string lastPathComponent(std::string_view path) {
    auto end = path.find_last_not_of('/');
    // Examples: "a/b/" gives "b", "///" gives "/", and "" gives "".
    if (end == std::string_view::npos) return path.empty() ? std::string() : std::string("/");
    path = path.substr(0, end + 1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string CollabStore::ensureDocumentTask(const std::string& docPath, double at) {
    // The task ID is derived from the path, and the dedupe key "declared:document" declares it at
    // most once. Whether that import actually wrote anything is not reported.
    std::string taskID = "doc:" + docPath;
    nlohmann::json payload = {{"source", "document"}, {"title", "审阅 " + lastPathComponent(docPath)}};
    onQueue([&] {
        CollabLedger::importActionOnce(openDatabase(), taskID, CollabActionKind::taskDeclared, encodePayload(payload),
                                       "declared:document", at);
    });
    return taskID;
}

bool CollabStore::importAction(const std::string& taskID, CollabActionKind kind,
                               const std::optional<std::string>& payloadJSON, const std::string& dedupeKey, double at) {
    return onQueue(
        [&] { return CollabLedger::importActionOnce(openDatabase(), taskID, kind, payloadJSON, dedupeKey, at); });
}

bool CollabStore::isTaskImported(const std::string& taskID) {
    return onQueue([&] {
        return CollabLedger::queryInt64(openDatabase(), "SELECT COUNT(*) FROM imported_tasks WHERE task_id = ?1;",
                                        taskID)
                   .value_or(0) > 0;
    });
}

std::optional<std::string> CollabStore::defaultRoundTarget(const std::string& docPath) {
    std::set<std::string> examined;
    // Newest first within each list; accepted and imported tasks are never targets.
    auto firstOpen = [&](const std::vector<std::string>& candidates) -> std::optional<std::string> {
        for (const auto& taskID : candidates) {
            // Empty IDs, and IDs already examined through the other list, are skipped, so each
            // task is checked once.
            if (taskID.empty() || !examined.insert(taskID).second) continue;
            if (isTaskImported(taskID)) continue;
            // Each candidate costs separate calls to isTaskImported and taskSnapshot.
            if (taskSnapshot(taskID).state != CollabTaskState::accepted) return taskID;
        }
        return std::nullopt;
    };
    auto changed = onQueue([&] {
        // Recorded changes to this path are checked first, newest first and capped at 16. Message
        // threads about the document are the fallback.
        return CollabLedger::queryStrings(openDatabase(),
                                          "SELECT c.task_id FROM proj_change_files c\n"
                                          "JOIN actions a ON a.id = c.change_id\n"
                                          "WHERE c.path = ?1\n"
                                          "ORDER BY a.created_at DESC, a.seq DESC, a.id DESC LIMIT 16;",
                                          docPath);
    });
    if (auto target = firstOpen(changed)) return target;
    auto talked = onQueue([&] {
        return CollabLedger::queryStrings(
            openDatabase(), "SELECT DISTINCT task_id FROM messages WHERE doc_id = ?1 ORDER BY id DESC LIMIT 16;",
            docPath);
    });
    return firstOpen(talked);
}

std::set<std::string> CollabStore::documentKinSessions(const std::string& taskID) {
    std::set<std::string> sessions;
    // A set is used, so a session that is holder, author and delivery target at once appears once.
    if (auto holder = taskSnapshot(taskID).claimedBy) sessions.insert(*holder);
    auto rows = dumpActions(taskID);
    // Walking backwards, only the last changeRecorded row in dumpActions order counts. Its author
    // is the acting session, or else a session ID taken from the payload.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (row->kind != rawValue(CollabActionKind::changeRecorded)) continue;
        auto author = row->actorSessionID ? row->actorSessionID : CollabLedger::sessionIDInPayload(row->payloadJSON);
        if (author) sessions.insert(*author);
        break;
    }
    if (auto confirmed = lastConfirmedDeliverySession(taskID)) sessions.insert(*confirmed);
    return sessions;
}

CollabAppendedAction CollabStore::reassignTask(const std::string& taskID, const std::optional<std::string>& from,
                                               const std::string& to, double at) {
    // The "from" key is written only when a prior holder is given.
    nlohmann::json payload = {{"to", to}, {"by", "user"}};
    if (from) payload["from"] = *from;
    return appendAction(taskID, CollabActionKind::taskReassigned, std::nullopt, encodePayload(payload),
                        CollabActor{std::nullopt, "user"}, std::nullopt, at);
}

void CollabStore::acceptTask(const std::string& taskID, const std::vector<std::string>& legacyThreadIDs, double at) {
    requireApp("验收只在人（App）（C7/#500）");
    std::optional<std::string> payload;
    // An empty legacy thread list stores no payload at all.
    if (!legacyThreadIDs.empty()) payload = encodePayload({{"legacy_threads", legacyThreadIDs}});
    appendAction(taskID, CollabActionKind::taskAccepted, std::nullopt, payload, std::nullopt, std::nullopt, at);
}

void CollabStore::closeThread(const std::string& taskID, const std::string& threadID, double at) {
    requireApp("关闭权只在人（App）（C6/C7）");
    appendAction(taskID, CollabActionKind::threadClosed, std::nullopt, encodePayload({{"thread_id", threadID}}),
                 std::nullopt, std::nullopt, at);
}

CollabStore::ReviewCounts CollabStore::reviewCounts() {
    auto taskIDs = onQueue([&] { return CollabLedger::queryStrings(openDatabase(), "SELECT DISTINCT task_id FROM actions;"); });
    // now is read once, so every task is judged against the same instant.
    double now = currentTime();
    auto present = [this](const std::string& sessionID) {
        try {
            return holderPresent(sessionID);
        } catch (const CollabStoreError&) {
            // A failed presence lookup counts as absent.
            return false;
        }
    };
    ReviewCounts counts;
    for (const auto& taskID : taskIDs) {
        auto snapshot = taskSnapshot(taskID);
        switch (snapshot.state) {
            case CollabTaskState::awaitingReview: ++counts.awaitingReview; break;
            case CollabTaskState::awaitingRecheck: ++counts.awaitingRecheck; break;
            case CollabTaskState::revising:
                // A revising task counts as waiting for an executor only when it has no active
                // holder.
                if (!snapshot.activeHolder(now, present)) ++counts.waitingExecutor;
                break;
            case CollabTaskState::declared:
            case CollabTaskState::accepted: break;
        }
    }
    return counts;
}

}  // namespace lirvex
