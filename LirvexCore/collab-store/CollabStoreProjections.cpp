/*
 * Maintains the derived tables of each task from its messages and actions log. These are a summary
 * of message count and last action seq, a watermark of the last applied seq, and the file rows of
 * recorded changes. applyProjections updates from the watermark and falls back to reprojectTask
 * when its stored state disagrees with the log. rebuildProjections clears and reprojects every
 * task, while catchUpProjections applies only tasks whose actions pass their watermark. A
 * generation backfill joins change file rows to document bindings to fill in missing change ids.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"

namespace lirvex {

namespace {

using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `row` for every row of a statement bound with the task identifier (and `seq` as ?2 when
// given). The reads of an apply decide what it writes, so their failures are `writeFailed` too.
template <class Row>
void readForWrite(SQLiteDatabase& db, std::string_view sql, const std::string& taskID, Row&& row,
                  std::optional<std::int64_t> seq = std::nullopt) {
    // Preparation goes through prepareWrite. Binding, stepping and the row callback's SQLite
    // failures all become writeFailed.
    auto statement = CollabLedger::prepareWrite(db, sql);
    try {
        statement.bind(1, taskID);
        if (seq) statement.bind(2, *seq);
        while (statement.step()) row(statement);
    } catch (const SQLiteError& error) {
        throw CollabStoreError::writeFailed(error.what());
    }
}

std::int64_t int64ForWrite(SQLiteDatabase& db, std::string_view sql, const std::string& taskID) {
    std::int64_t value = 0;
    // Keeps the first column of the last row read, and stays 0 when there is none.
    readForWrite(db, sql, taskID, [&](SQLiteStatement& s) { value = s.int64(0); });
    return value;
}

// The file rows of recorded changes, in the order given (the log's): a change whose "files" is
// not an array of objects gives none, an entry without a string path and after hash gives none,
// and a later entry for a path replaces the earlier one of the same change.
void projectChangeFiles(SQLiteDatabase& db, const std::string& taskID, const Changes& changes) {
    // Prepared lazily once, then reset and rebound for each file row. A batch without any valid
    // file entry prepares nothing.
    std::optional<SQLiteStatement> insert;
    for (const auto& [changeID, payloadText] : changes) {
        auto payload = CollabLedger::parseObject(payloadText);
        if (!payload) continue;
        auto files = payload->find("files");
        if (files == payload->end() || !files->is_array()) continue;
        bool allObjects = true;
        // A single non-object entry drops every entry of that change, not only itself.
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
            if (!insert) {
                insert = CollabLedger::prepareWrite(db,
                                                    "INSERT OR REPLACE INTO proj_change_files\n"
                                                    "    (change_id, task_id, path, before_hash, after_hash, summary)\n"
                                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6);");
            }
            try {
                insert->reset();
                insert->bind(1, changeID)
                    .bind(2, taskID)
                    .bind(3, path->get_ref<const std::string&>())
                    .bind(4, optionalString("before_hash"))
                    .bind(5, after->get_ref<const std::string&>())
                    .bind(6, optionalString("summary"));
            } catch (const SQLiteError& error) {
                throw CollabStoreError::writeFailed(error.what());
            }
            CollabLedger::stepWrite(*insert);
        }
    }
}

}  // namespace

void CollabLedger::reprojectTask(SQLiteDatabase& db, const std::string& taskID) {
    // Each statement binds only ?1, the task id, which the SQL may use several times.
    auto run = [&](std::string_view sql) {
        auto statement = prepareWrite(db, sql);
        statement.bind(1, taskID);
        stepWrite(statement);
    };
    // The summary is upserted from counts taken straight off the log. For example, 4 messages and
    // actions with seq 1 to 7 give (4, 7); a task without actions gets last_seq 0.
    run("INSERT INTO proj_task_summary (task_id, message_count, last_seq)\n"
        "VALUES (\n"
        "    ?1,\n"
        "    (SELECT COUNT(*) FROM messages WHERE task_id = ?1),\n"
        "    (SELECT COALESCE(MAX(seq), 0) FROM actions WHERE task_id = ?1)\n"
        ")\n"
        "ON CONFLICT(task_id) DO UPDATE SET\n"
        "    message_count = excluded.message_count,\n"
        "    last_seq = excluded.last_seq;");
    // The watermark is set to the same maximum, so summary and meta agree and the next apply can
    // take the incremental path.
    run("INSERT INTO proj_meta (task_id, last_applied_seq)\n"
        "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) FROM actions WHERE task_id = ?1))\n"
        "ON CONFLICT(task_id) DO UPDATE SET last_applied_seq = excluded.last_applied_seq;");
    // Old file rows are removed, then every change action of the task is projected again in seq
    // order.
    run("DELETE FROM proj_change_files WHERE task_id = ?1;");
    Changes changes;
    db.readRows("SELECT id, payload_json FROM actions WHERE task_id = ?1 AND kind = 'change_recorded' ORDER BY seq;",
        [&](SQLiteStatement& s) { s.bind(1, taskID); },
        [&](SQLiteStatement& s) { changes.emplace_back(s.text(0), s.optionalText(1)); });
    projectChangeFiles(db, taskID, changes);
}

void CollabLedger::applyProjections(SQLiteDatabase& db, const std::string& taskID, MessagesWritten messages) {
    // The rows as the last apply left them. They can be trusted as a base only when both exist
    // and agree on the seq they cover, and the log still reaches that seq: a log that shrank
    // (rolled-back rows) may have lost changes whose file rows must go.
    std::optional<std::int64_t> watermark;
    readForWrite(db, "SELECT last_applied_seq FROM proj_meta WHERE task_id = ?1;", taskID,
                 [&](SQLiteStatement& s) { watermark = s.int64(0); });
    std::optional<std::pair<std::int64_t, std::int64_t>> summary;  // message count, last seq
    readForWrite(db, "SELECT message_count, last_seq FROM proj_task_summary WHERE task_id = ?1;", taskID,
                 [&](SQLiteStatement& s) { summary.emplace(s.int64(0), s.int64(1)); });
    // The maximum of an indexed range is one seek, not a scan of the task.
    const std::int64_t lastSeq = int64ForWrite(db, "SELECT COALESCE(MAX(seq), 0) FROM actions WHERE task_id = ?1;", taskID);
    // Falls back to a full reprojection when the watermark or summary is missing, when they
    // disagree, or when the log ends below the watermark. For example, a watermark of 9 with a
    // maximum seq of 6 after a rollback takes this path.
    if (!watermark || !summary || summary->second != *watermark || *watermark > lastSeq) {
        reprojectTask(db, taskID);
        return;
    }

    // Only change actions past the watermark are read; earlier ones already have their file rows.
    if (lastSeq > *watermark) {
        // Unlike the full pass, a read that fails here must not pass for "no changes": the
        // watermark would move past them and no later apply would look again.
        Changes changes;
        readForWrite(
            db,
            "SELECT id, payload_json FROM actions\n"
            "WHERE task_id = ?1 AND kind = 'change_recorded' AND seq > ?2 ORDER BY seq;",
            taskID, [&](SQLiteStatement& s) { changes.emplace_back(s.text(0), s.optionalText(1)); }, *watermark);
        projectChangeFiles(db, taskID, changes);
    }
    // The message count is read again only when the caller reports written messages; otherwise the
    // stored count carries over.
    const std::int64_t messageCount =
        messages == MessagesWritten::yes ? int64ForWrite(db, "SELECT COUNT(*) FROM messages WHERE task_id = ?1;", taskID) : summary->first;
    // When neither the seq nor the count has moved, both tables are left untouched.
    if (lastSeq == *watermark && messageCount == summary->first) return;

    // The summary and the watermark are both set to lastSeq. This keeps the agreement that the
    // check at the top relies on.
    auto update = prepareWrite(db, "UPDATE proj_task_summary SET message_count = ?2, last_seq = ?3 WHERE task_id = ?1;");
    try {
        update.bind(1, taskID).bind(2, messageCount).bind(3, lastSeq);
    } catch (const SQLiteError& error) {
        throw CollabStoreError::writeFailed(error.what());
    }
    stepWrite(update);
    auto meta = prepareWrite(db, "UPDATE proj_meta SET last_applied_seq = ?2 WHERE task_id = ?1;");
    try {
        meta.bind(1, taskID).bind(2, lastSeq);
    } catch (const SQLiteError& error) {
        throw CollabStoreError::writeFailed(error.what());
    }
    stepWrite(meta);
}

namespace {

// Every non-empty task identifier the statement lists.
std::vector<std::string> taskIDs(SQLiteDatabase& db, std::string_view sql) {
    auto ids = CollabLedger::queryStrings(db, sql);
    // Every empty identifier is removed.
    std::erase(ids, std::string());
    return ids;
}

}  // namespace

void CollabStore::rebuildProjections() {
    requireApp("投影只由 App 维护（#489 写者纪律）");
    onQueue([&] {
        auto& db = openDatabase();
        db.immediateTransaction([&] {
            // All three tables are cleared first, so a task with no rows left loses its
            // projections. Then each task that still has actions or messages is rebuilt, all
            // inside one transaction.
            CollabLedger::execWrite(db, "DELETE FROM proj_task_summary;");
            CollabLedger::execWrite(db, "DELETE FROM proj_meta;");
            CollabLedger::execWrite(db, "DELETE FROM proj_change_files;");
            for (const auto& taskID :
                 taskIDs(db, "SELECT DISTINCT task_id FROM actions UNION SELECT DISTINCT task_id FROM messages;")) {
                CollabLedger::reprojectTask(db, taskID);
            }
        });
    });
}

void CollabStore::catchUpProjections() {
    requireApp("投影只由 App 维护（#489 写者纪律）");
    onQueue([&] {
        auto& db = openDatabase();
        db.immediateTransaction([&] {
            for (const auto& taskID : taskIDs(db,
                                              "SELECT DISTINCT a.task_id FROM actions a\n"
                                              "LEFT JOIN proj_meta m ON m.task_id = a.task_id\n"
                                              "WHERE a.seq > COALESCE(m.last_applied_seq, 0);")) {
                // applyProjections decides for itself between the incremental path and a full
                // reprojection.
                CollabLedger::applyProjections(db, taskID);
            }
        });
    });
}

std::optional<CollabStore::TaskSummary> CollabStore::taskSummary(const std::string& taskID) {
    return onQueue([&] {
        std::optional<TaskSummary> summary;
        openDatabase().readRows("SELECT message_count, last_seq FROM proj_task_summary WHERE task_id = ?1;",
            [&](SQLiteStatement& s) { s.bind(1, taskID); },
            [&](SQLiteStatement& s) {
                // Only the first row read is kept.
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
        return db.immediateTransaction([&] {
            // Fills a NULL change_id with the change id that sorts highest among the change file
            // rows matching the generation. A row matches when its path is the document's bound
            // path and its after hash equals the generation's digest in lowercase hex. The
            // repeated subquery in the WHERE clause restricts the update to generations that have
            // a match, so changes() counts only filled rows.
            CollabLedger::execWrite(db,
                                    "UPDATE generations SET change_id = (SELECT c.change_id FROM proj_change_files c\n"
                                    "JOIN doc_binding b ON b.doc_id = generations.doc_id\n"
                                    "WHERE c.path = b.path AND c.after_hash = lower(hex(generations.sha256))\n"
                                    "ORDER BY c.change_id DESC LIMIT 1) WHERE change_id IS NULL AND (SELECT "
                                    "c.change_id FROM proj_change_files c\n"
                                    "JOIN doc_binding b ON b.doc_id = generations.doc_id\n"
                                    "WHERE c.path = b.path AND c.after_hash = lower(hex(generations.sha256))\n"
                                    "ORDER BY c.change_id DESC LIMIT 1) IS NOT NULL;");
            // Read right after the UPDATE, before the next statement replaces it, this is the
            // number of generations filled.
            std::int64_t updated = db.changes();
            // Every generation with a change id, newly filled or not, maps its digest to the group
            // 'change:' followed by that id. INSERT OR IGNORE keeps any existing row whose key
            // conflicts.
            CollabLedger::execWrite(db,
                                    "INSERT OR IGNORE INTO blob_groups (sha256, group_id)\n"
                                    "SELECT sha256, 'change:' || change_id FROM generations\n"
                                    "WHERE change_id IS NOT NULL;");
            return updated;
        });
    });
}

}  // namespace lirvex
