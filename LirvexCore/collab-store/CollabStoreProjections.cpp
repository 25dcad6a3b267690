#include "LirvexCore/collab-store/CollabLedger.h"

namespace lirvex {

void CollabLedger::applyProjections(SQLiteDatabase& db, const std::string& taskID) {
    auto run = [&](std::string_view sql) {
        auto statement = prepareWrite(db, sql);
        statement.bind(1, taskID);
        stepWrite(statement);
    };
    run("INSERT INTO proj_task_summary (task_id, message_count, last_seq)\n"
        "VALUES (\n"
        "    ?1,\n"
        "    (SELECT COUNT(*) FROM messages WHERE task_id = ?1),\n"
        "    (SELECT COALESCE(MAX(seq), 0) FROM actions WHERE task_id = ?1)\n"
        ")\n"
        "ON CONFLICT(task_id) DO UPDATE SET\n"
        "    message_count = excluded.message_count,\n"
        "    last_seq = excluded.last_seq;");
    run("INSERT INTO proj_meta (task_id, last_applied_seq)\n"
        "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) FROM actions WHERE task_id = ?1))\n"
        "ON CONFLICT(task_id) DO UPDATE SET last_applied_seq = excluded.last_applied_seq;");
    run("DELETE FROM proj_change_files WHERE task_id = ?1;");

    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    readRows(
        db, "SELECT id, payload_json FROM actions WHERE task_id = ?1 AND kind = 'change_recorded' ORDER BY seq;",
        [&](SQLiteStatement& s) { s.bind(1, taskID); },
        [&](SQLiteStatement& s) { changes.emplace_back(s.text(0), s.optionalText(1)); });

    for (const auto& [changeID, payloadText] : changes) {
        auto payload = parseObject(payloadText);
        if (!payload) continue;
        auto files = payload->find("files");
        if (files == payload->end() || !files->is_array()) continue;
        bool allObjects = true;
        for (const auto& file : *files) allObjects = allObjects && file.is_object();
        if (!allObjects) continue;
        for (const auto& file : *files) {
            auto path = file.find("path");
            auto after = file.find("after_hash");
            if (path == file.end() || !path->is_string() || after == file.end() || !after->is_string()) continue;
            auto optionalString = [&file](const char* key) -> std::optional<std::string> {
                auto value = file.find(key);
                if (value == file.end() || !value->is_string()) return std::nullopt;
                return value->get<std::string>();
            };
            auto insert = prepareWrite(db,
                                       "INSERT OR REPLACE INTO proj_change_files\n"
                                       "    (change_id, task_id, path, before_hash, after_hash, summary)\n"
                                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6);");
            insert.bind(1, changeID)
                .bind(2, taskID)
                .bind(3, path->get_ref<const std::string&>())
                .bind(4, optionalString("before_hash"))
                .bind(5, after->get_ref<const std::string&>())
                .bind(6, optionalString("summary"));
            stepWrite(insert);
        }
    }
}

namespace {

// Every non-empty task identifier the statement lists.
std::vector<std::string> taskIDs(SQLiteDatabase& db, std::string_view sql) {
    auto ids = CollabLedger::queryStrings(db, sql);
    std::erase(ids, std::string());
    return ids;
}

}  // namespace

void CollabStore::rebuildProjections() {
    requireApp("投影只由 App 维护（#489 写者纪律）");
    onQueue([&] {
        auto& db = openDatabase();
        CollabLedger::inImmediateTransaction(db, [&] {
            CollabLedger::execWrite(db, "DELETE FROM proj_task_summary;");
            CollabLedger::execWrite(db, "DELETE FROM proj_meta;");
            CollabLedger::execWrite(db, "DELETE FROM proj_change_files;");
            for (const auto& taskID :
                 taskIDs(db, "SELECT DISTINCT task_id FROM actions UNION SELECT DISTINCT task_id FROM messages;")) {
                CollabLedger::applyProjections(db, taskID);
            }
        });
    });
}

void CollabStore::catchUpProjections() {
    requireApp("投影只由 App 维护（#489 写者纪律）");
    onQueue([&] {
        auto& db = openDatabase();
        CollabLedger::inImmediateTransaction(db, [&] {
            for (const auto& taskID : taskIDs(db,
                                              "SELECT DISTINCT a.task_id FROM actions a\n"
                                              "LEFT JOIN proj_meta m ON m.task_id = a.task_id\n"
                                              "WHERE a.seq > COALESCE(m.last_applied_seq, 0);")) {
                CollabLedger::applyProjections(db, taskID);
            }
        });
    });
}

std::optional<CollabStore::TaskSummary> CollabStore::taskSummary(const std::string& taskID) {
    return onQueue([&] {
        std::optional<TaskSummary> summary;
        CollabLedger::readRows(
            openDatabase(), "SELECT message_count, last_seq FROM proj_task_summary WHERE task_id = ?1;",
            [&](SQLiteStatement& s) { s.bind(1, taskID); },
            [&](SQLiteStatement& s) {
                if (!summary) summary = TaskSummary{s.int64(0), s.int64(1)};
            });
        return summary;
    });
}

std::optional<std::int64_t> CollabStore::projectionWatermark(const std::string& taskID) {
    return onQueue([&] {
        return CollabLedger::queryInt64(openDatabase(), "SELECT last_applied_seq FROM proj_meta WHERE task_id = ?1;",
                                        taskID);
    });
}

std::int64_t CollabStore::backfillGenerationChangeIDs() {
    requireApp("世代账只由 App 维护（#489 写者纪律）");
    return onQueue([&] {
        auto& db = openDatabase();
        return CollabLedger::inImmediateTransaction(db, [&] {
            CollabLedger::execWrite(db,
                                    "UPDATE generations SET change_id = (SELECT c.change_id FROM proj_change_files c\n"
                                    "JOIN doc_binding b ON b.doc_id = generations.doc_id\n"
                                    "WHERE c.path = b.path AND c.after_hash = lower(hex(generations.sha256))\n"
                                    "ORDER BY c.change_id DESC LIMIT 1) WHERE change_id IS NULL AND (SELECT "
                                    "c.change_id FROM proj_change_files c\n"
                                    "JOIN doc_binding b ON b.doc_id = generations.doc_id\n"
                                    "WHERE c.path = b.path AND c.after_hash = lower(hex(generations.sha256))\n"
                                    "ORDER BY c.change_id DESC LIMIT 1) IS NOT NULL;");
            std::int64_t updated = db.changes();
            CollabLedger::execWrite(db,
                                    "INSERT OR IGNORE INTO blob_groups (sha256, group_id)\n"
                                    "SELECT sha256, 'change:' || change_id FROM generations\n"
                                    "WHERE change_id IS NOT NULL;");
            return updated;
        });
    });
}

}  // namespace lirvex
