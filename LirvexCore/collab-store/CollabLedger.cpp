/*
 * Holds the collaboration ledger's low-level SQLite helpers and the JSON parsing it applies to
 * stored payload text. Write helpers turn SQLiteError into CollabStoreError::writeFailed, so
 * callers see one store error type, while read helpers let SQLite errors through unchanged.
 * insertAction builds on them: it refuses imported tasks, assigns the task's next seq inside the
 * INSERT, then reads that seq back. The other methods map action and session rows into records, or
 * pick fields out of JSON text, giving empty results rather than throwing on bad JSON.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"

#include "LirvexCore/platform/JSONReader.h"

#include <cmath>
#include <limits>

namespace lirvex {

// Each write helper keeps SQLite's message as the text of the store error it throws.
SQLiteStatement CollabLedger::prepareWrite(SQLiteDatabase& db, std::string_view sql) {
    try {
        return db.prepare(sql);
    } catch (const SQLiteError& error) {
        throw CollabStoreError::writeFailed(error.what());
    }
}

// Steps until the statement reports no more rows, so a write that also returns rows still runs to
// completion.
void CollabLedger::stepWrite(SQLiteStatement& statement) {
    try {
        while (statement.step()) {
        }
    } catch (const SQLiteError& error) {
        throw CollabStoreError::writeFailed(error.what());
    }
}

void CollabLedger::execWrite(SQLiteDatabase& db, std::string_view sql) {
    try {
        db.exec(sql);
    } catch (const SQLiteError& error) {
        throw CollabStoreError::writeFailed(error.what());
    }
}

// Read helpers translate nothing, so a SQLiteError reaches the caller as it is.
std::optional<SQLiteStatement> CollabLedger::prepareRead(SQLiteDatabase& db, std::string_view sql) {
    return db.prepare(sql);
}

bool CollabLedger::stepRead(SQLiteStatement& statement) { return statement.step(); }

// Binds ?1 from text or blob and keeps only the first row's first column. No row gives nullopt, so
// COUNT(*) always yields a value while a lookup by id may not.
std::optional<std::int64_t> CollabLedger::queryInt64(SQLiteDatabase& db, std::string_view sql,
                                                     std::optional<std::string_view> text,
                                                     std::optional<std::span<const std::uint8_t>> blob) {
    std::optional<std::int64_t> value;
    db.readRows(sql,
        [&](SQLiteStatement& s) {
            if (text) s.bind(1, *text);
            if (blob) s.bindBlob(1, blob->data(), blob->size());
        },
        [&](SQLiteStatement& s) {
            if (!value) value = s.int64(0);
        });
    return value;
}

// Collects column 0 of every row in order, with text1 and text2 filling ?1 and ?2.
std::vector<std::string> CollabLedger::queryStrings(SQLiteDatabase& db, std::string_view sql,
                                                    std::optional<std::string_view> text1,
                                                    std::optional<std::string_view> text2,
                                                    std::optional<std::span<const std::uint8_t>> blob) {
    std::vector<std::string> values;
    db.readRows(sql,
        [&](SQLiteStatement& s) {
            if (text1) s.bind(1, *text1);
            if (text2) s.bind(2, *text2);
            if (blob) s.bindBlob(1, blob->data(), blob->size());
        },
        [&](SQLiteStatement& s) { values.push_back(s.text(0)); });
    return values;
}

// The forActions variant appends a hint naming declare_task with parent_task_id, for callers that
// write actions.
std::string CollabLedger::importedTaskMessage(const std::string& taskID, ImportedGuardText text) {
    std::string message = "任务 " + taskID + " 是导入的只读归档：以它为父派生新任务继续";
    if (text == ImportedGuardText::forActions) message += "（declare_task 带 parent_task_id）";
    return message;
}

// Throws importedTaskReadOnly when the task is listed in imported_tasks. A count that comes back
// missing is taken as zero.
void CollabLedger::ensureNotImported(SQLiteDatabase& db, const std::string& taskID, ImportedGuardText text) {
    auto count = queryInt64(db, "SELECT COUNT(*) FROM imported_tasks WHERE task_id = ?1;", taskID);
    if (count.value_or(0) != 0) throw CollabStoreError::importedTaskReadOnly(importedTaskMessage(taskID, text));
}

CollabAppendedAction CollabLedger::insertAction(SQLiteDatabase& db, const NewAction& action) {
    // The indexes that find a task's recorded changes and their file rows come with the first
    // action a connection writes to a file that lacks them.
    db.runFirstWriteStep();
    // The imported check runs before the id is made or any statement is prepared, so a read-only
    // task gets nothing written.
    ensureNotImported(db, action.taskID);
    std::string id = ULID(action.at).string();
    // seq is computed inside the INSERT as the task's highest seq plus one, which is 1 for a task
    // with no actions. The UNIQUE(task_id, seq) constraint makes a second writer that computed the
    // same number fail instead of duplicating it.
    auto insert = prepareWrite(db,
                               "INSERT INTO actions (id, task_id, seq, kind, message_id, payload_json, dedupe_key, "
                               "created_at,\n"
                               "                     actor_session_id, provider, causation_id, schema_version)\n"
                               "VALUES (\n"
                               "    ?1, ?2,\n"
                               "    (SELECT COALESCE(MAX(seq), 0) + 1 FROM actions WHERE task_id = ?2),\n"
                               "    ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11\n"
                               ");");
    // Binding has its own try, so a bind error also surfaces as writeFailed. An absent actor binds
    // nullopt for both session and provider.
    try {
        insert.bind(1, id)
            .bind(2, action.taskID)
            .bind(3, rawValue(action.kind))
            .bind(4, action.messageID)
            .bind(5, action.payloadJSON)
            .bind(6, action.dedupeKey)
            .bind(7, action.at)
            .bind(8, action.actor ? action.actor->sessionID : std::nullopt)
            .bind(9, action.actor ? action.actor->provider : std::nullopt)
            .bind(10, action.causationID)
            .bind(11, static_cast<std::int64_t>(CollabStore::schemaVersion));
    } catch (const SQLiteError& error) {
        throw CollabStoreError::writeFailed(error.what());
    }
    stepWrite(insert);
    // Only the database knows the assigned seq, so it is read back by the new id. For a task whose
    // last action had seq 4, this gives 5.
    auto seq = queryInt64(db, "SELECT seq FROM actions WHERE id = ?1;", id);
    if (!seq) throw CollabStoreError::writeFailed("动作写入后取不回 seq");
    return {std::move(id), *seq};
}

// Returns the task's actions in ascending seq order, with payload and actor session optional.
std::vector<CollabStore::FoldRow> CollabLedger::foldRows(SQLiteDatabase& db, const std::string& taskID) {
    std::vector<CollabStore::FoldRow> rows;
    db.readRows("SELECT seq, kind, payload_json, created_at, actor_session_id FROM actions WHERE task_id = ?1 ORDER BY seq;",
        [&](SQLiteStatement& s) { s.bind(1, taskID); },
        [&](SQLiteStatement& s) {
            rows.push_back({s.int64(0), s.text(1), s.optionalText(2), s.real(3), s.optionalText(4)});
        });
    return rows;
}

// Maps a fixed column layout, indexes 0 to 12, into CollabSessionRow, so any sql passed here must
// select those columns in that order. since or sessionID fills ?1.
std::vector<CollabSessionRow> CollabLedger::readSessionRows(SQLiteDatabase& db, std::string_view sql,
                                                            std::optional<double> since,
                                                            std::optional<std::string_view> sessionID) {
    std::vector<CollabSessionRow> rows;
    db.readRows(sql,
        [&](SQLiteStatement& s) {
            if (since) s.bind(1, *since);
            if (sessionID) s.bind(1, *sessionID);
        },
        [&](SQLiteStatement& s) {
            CollabSessionRow row;
            row.sessionID = s.text(0);
            row.provider = s.text(1);
            row.cwd = s.text(2);
            row.clientVersion = s.optionalText(3);
            row.firstSeenAt = s.real(4);
            row.lastSeenAt = s.real(5);
            row.lifecycle = s.optionalText(6);
            // A NULL pid stays unset instead of reading as 0, and the stored integer is narrowed
            // to 32 bits.
            if (!s.isNull(7)) row.pid = static_cast<std::int32_t>(s.int64(7));
            row.pidStartedAt = s.optionalReal(8);
            row.endedAt = s.optionalReal(9);
            row.vendorSessionID = s.optionalText(10);
            row.form = s.optionalText(11);
            row.armMaxObserved = s.optionalReal(12);
            rows.push_back(std::move(row));
        });
    return rows;
}

std::optional<CollabSessionRow> CollabLedger::sessionRow(SQLiteDatabase& db, const std::string& sessionID) {
    // Built once, on first use, by appending the filter to sessionColumns.
    static const std::string sql = std::string(sessionColumns) + "FROM sessions WHERE session_id = ?1 LIMIT 1;";
    auto rows = readSessionRows(db, sql, std::nullopt, sessionID);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Keeps only the first row. A missing session and a NULL provider both give nullopt.
std::optional<std::string> CollabLedger::providerOfSession(SQLiteDatabase& db, const std::string& sessionID) {
    std::optional<std::string> provider;
    bool first = true;
    db.readRows("SELECT provider FROM sessions WHERE session_id = ?1 LIMIT 1;",
        [&](SQLiteStatement& s) { s.bind(1, sessionID); },
        [&](SQLiteStatement& s) {
            if (first) provider = s.optionalText(0);
            first = false;
        });
    return provider;
}

// Agents hand us some of these texts; everything that walks a parsed value afterwards (the writer
// among them) recurses, so the reader's nesting bound applies.
std::optional<nlohmann::json> CollabLedger::parseJSON(std::string_view text) { return JSONReader::parse(text); }

// Absent text, unparseable text and any value that is not an object all give nullopt.
std::optional<nlohmann::json> CollabLedger::parseObject(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = parseJSON(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// Names the latest submitted round as "r" plus its seq. A task whose last round_submitted action
// has seq 7 gives "r7", and one with none gives "r0".
std::string CollabLedger::defaultRoundRef(SQLiteDatabase& db, const std::string& taskID) {
    auto seq = queryInt64(
        db, "SELECT COALESCE(MAX(seq), 0) FROM actions WHERE task_id = ?1 AND kind = 'round_submitted';", taskID);
    std::string ref = "r";
    ref += std::to_string(seq.value_or(0));
    return ref;
}

// Keeps an entry only when it has a non-empty string thread_id. kind is stored as value,
// defaulting to "unknown" when missing or not a string, and note and change_ref are copied only
// when they are strings.
std::optional<CollabLedger::DispositionEntry> CollabLedger::dispositionEntry(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto thread = object.find("thread_id");
    if (thread == object.end() || !thread->is_string() || thread->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    nlohmann::json payload = nlohmann::json::object();
    payload["thread_id"] = *thread;
    auto kind = object.find("kind");
    payload["value"] = kind != object.end() && kind->is_string() ? *kind : nlohmann::json("unknown");
    for (const char* key : {"note", "change_ref"}) {
        auto value = object.find(key);
        if (value != object.end() && value->is_string()) payload[key] = *value;
    }
    return DispositionEntry{thread->get<std::string>(), std::move(payload)};
}

// A single non-object element discards the whole array. Otherwise, elements without a usable
// thread_id are dropped one by one: [{"thread_id":"a"}, 3] gives nothing, while
// [{"thread_id":"a"}, {}] gives one entry.
std::vector<CollabLedger::DispositionEntry> CollabLedger::parseDispositions(const std::optional<std::string>& text) {
    std::vector<DispositionEntry> entries;
    if (!text) return entries;
    auto value = parseJSON(*text);
    if (!value || !value->is_array()) return entries;
    for (const auto& element : *value) {
        if (!element.is_object()) return {};
    }
    for (const auto& element : *value) {
        if (auto entry = dispositionEntry(element)) entries.push_back(std::move(*entry));
    }
    return entries;
}

// Only a string session_id inside an object payload counts, and anything else gives nullopt.
std::optional<std::string> CollabLedger::sessionIDInPayload(const std::optional<std::string>& text) {
    auto object = parseObject(text);
    if (!object) return std::nullopt;
    auto value = object->find("session_id");
    if (value == object->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace lirvex
