#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "LirvexCore/foundation/ISO8601.h"

#include <charconv>
#include <set>

namespace lirvex {

const std::string& CollabLedger::schemaScript() {
    // Every table with its plain indexes, each created only when absent, so the script also
    // runs over databases of older versions before their upgrade steps.
    static const std::string script = std::string() + R"SQL(
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    doc_id TEXT,
    thread_id TEXT,
    round_id TEXT,
    author_kind TEXT NOT NULL,
    author_name TEXT,
    author_client TEXT,
    body TEXT NOT NULL,
    anchor_json TEXT,
    state TEXT NOT NULL,
    created_at REAL NOT NULL,
    reply_to TEXT,
    idempotency_key TEXT
);
CREATE INDEX IF NOT EXISTS idx_messages_task ON messages(task_id);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_id);

CREATE TABLE IF NOT EXISTS actions (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    message_id TEXT,
    payload_json TEXT,
    dedupe_key TEXT,
    created_at REAL NOT NULL,
    actor_session_id TEXT,
    provider TEXT,
    causation_id TEXT,
    schema_version INTEGER,
    UNIQUE(task_id, seq)
);
)SQL" + std::string(changeActionsIndex) + R"SQL(

CREATE TABLE IF NOT EXISTS generations (
    doc_id TEXT NOT NULL,
    gen_no INTEGER NOT NULL,
    sha256 BLOB NOT NULL,
    ts REAL NOT NULL,
    source TEXT NOT NULL,
    change_id TEXT,
    bytes INTEGER NOT NULL,
    PRIMARY KEY(doc_id, gen_no)
);

CREATE TABLE IF NOT EXISTS blob_groups (
    sha256 BLOB NOT NULL,
    group_id TEXT NOT NULL,
    PRIMARY KEY(sha256, group_id)
);

CREATE TABLE IF NOT EXISTS proj_task_summary (
    task_id TEXT PRIMARY KEY,
    message_count INTEGER NOT NULL,
    last_seq INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS proj_meta (
    task_id TEXT PRIMARY KEY,
    last_applied_seq INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS proj_change_files (
    change_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    path TEXT NOT NULL,
    before_hash TEXT,
    after_hash TEXT NOT NULL,
    summary TEXT,
    PRIMARY KEY(change_id, path)
);
CREATE INDEX IF NOT EXISTS idx_change_files_lookup ON proj_change_files(path, after_hash);
)SQL" + std::string(changeFilesTaskIndex) + R"SQL(

CREATE TABLE IF NOT EXISTS doc_binding (
    doc_id TEXT PRIMARY KEY,
    path TEXT NOT NULL,
    file_id INTEGER,
    last_sha TEXT,
    updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_doc_binding_path ON doc_binding(path);

CREATE TABLE IF NOT EXISTS imported_tasks (
    task_id TEXT PRIMARY KEY,
    imported_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
    session_id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    cwd TEXT NOT NULL,
    client_version TEXT,
    first_seen_at REAL NOT NULL,
    last_seen_at REAL NOT NULL,
    state TEXT,
    pid INTEGER,
    pid_started_at REAL,
    ended_at REAL,
    vendor_session_id TEXT,
    form TEXT,
    arm_max_observed REAL
);
CREATE INDEX IF NOT EXISTS idx_sessions_seen ON sessions(last_seen_at);

CREATE TABLE IF NOT EXISTS deliveries (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL,
    round_id TEXT,
    task_id TEXT,
    session_id TEXT,
    provider TEXT,
    transport TEXT NOT NULL,
    kind TEXT NOT NULL,
    receipt TEXT,
    created_at REAL NOT NULL,
    next_attempt_at REAL
);
CREATE INDEX IF NOT EXISTS idx_deliveries_thread ON deliveries(thread_id, provider, kind);
CREATE INDEX IF NOT EXISTS idx_deliveries_round ON deliveries(round_id, kind);

CREATE TABLE IF NOT EXISTS migrations (
    version INTEGER PRIMARY KEY,
    applied_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS runtime_meta (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at REAL NOT NULL
);
)SQL";
    return script;
}

namespace {

bool execute(SQLiteDatabase& db, std::string_view sql) {
    try {
        db.exec(sql);
        return true;
    } catch (const SQLiteError&) {
        return false;
    }
}

// What each schema version adds over the one before; a version missing here changed nothing a
// database of an older version lacks.
struct UpgradeStep {
    std::int64_t version;
    bool (*run)(SQLiteDatabase&);
};

constexpr UpgradeStep upgradeSteps[] = {
    {3,
     [](SQLiteDatabase& db) {
         return CollabLedger::addMissingColumns(db, "sessions",
                                                {{"state", "TEXT"},
                                                 {"pid", "INTEGER"},
                                                 {"pid_started_at", "REAL"},
                                                 {"ended_at", "REAL"},
                                                 {"arm_max_observed", "REAL"}});
     }},
    {5, [](SQLiteDatabase& db) { return CollabLedger::upgradeSessionsVendorIdentity(db); }},
    {6,
     [](SQLiteDatabase& db) {
         return CollabLedger::addMissingColumns(db, "actions",
                                                {{"actor_session_id", "TEXT"},
                                                 {"provider", "TEXT"},
                                                 {"causation_id", "TEXT"},
                                                 {"schema_version", "INTEGER"}}) &&
                CollabLedger::addMissingColumns(db, "messages", {{"reply_to", "TEXT"}, {"idempotency_key", "TEXT"}}) &&
                execute(db, "DROP INDEX IF EXISTS idx_actions_dedupe;") &&
                execute(db,
                        "CREATE UNIQUE INDEX IF NOT EXISTS idx_actions_dedupe_unique ON actions(task_id, kind, "
                        "dedupe_key) WHERE dedupe_key IS NOT NULL;") &&
                execute(db,
                        "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_idempotency ON messages(task_id, "
                        "idempotency_key) WHERE idempotency_key IS NOT NULL;");
     }},
    {8, [](SQLiteDatabase& db) { return CollabLedger::addMissingColumns(db, "deliveries", {{"next_attempt_at", "REAL"}}); }},
    {9, [](SQLiteDatabase& db) { return CollabLedger::addMissingColumns(db, "sessions", {{"arm_max_observed", "REAL"}}); }},
};

}  // namespace

const std::string& CollabLedger::settledMarksScript() {
    // A thread stops being pending through a confirmation after the person's latest message in
    // it, or an acknowledgement of that message's round. So the epoch moves when the person's
    // messages come, go or change; when a confirmation goes or changes; when a session ends (or
    // arrives ended, or an ended one takes another identifier); and when a round is submitted
    // (its round may be named again later in the log) or a round or acknowledgement goes or
    // changes. New confirmations, new acknowledgements and sessions that have not ended only
    // settle more, and leave it alone.
    static const std::string script = [] {
        // The counter's row is made with the table and never again: a file that lost it keeps no
        // epoch, and its marks are never read.
        const std::string bump = " BEGIN UPDATE ledger_epoch SET epoch = epoch + 1; END;\n";
        const std::pair<std::string_view, std::string_view> triggers[] = {
            {"ledger_epoch_message_added", "AFTER INSERT ON messages WHEN NEW.author_kind = 'human'"},
            {"ledger_epoch_message_removed", "AFTER DELETE ON messages WHEN OLD.author_kind = 'human'"},
            {"ledger_epoch_message_changed",
             "AFTER UPDATE OF id, task_id, thread_id, round_id, author_kind ON messages WHEN OLD.author_kind = "
             "'human' OR NEW.author_kind = 'human'"},
            {"ledger_epoch_delivery_removed", "AFTER DELETE ON deliveries WHEN OLD.kind = 'confirmed'"},
            {"ledger_epoch_delivery_changed", "AFTER UPDATE ON deliveries WHEN OLD.kind = 'confirmed'"},
            {"ledger_epoch_session_added", "AFTER INSERT ON sessions WHEN NEW.ended_at IS NOT NULL"},
            {"ledger_epoch_session_ended",
             "AFTER UPDATE OF session_id, ended_at ON sessions WHEN NEW.ended_at IS NOT NULL AND (OLD.ended_at IS "
             "NULL OR OLD.session_id IS NOT NEW.session_id)"},
            {"ledger_epoch_round_added", "AFTER INSERT ON actions WHEN NEW.kind = 'round_submitted'"},
            {"ledger_epoch_action_removed", "AFTER DELETE ON actions WHEN OLD.kind IN ('ack', 'round_submitted')"},
            {"ledger_epoch_action_changed",
             "AFTER UPDATE ON actions WHEN OLD.kind IN ('ack', 'round_submitted') OR NEW.kind IN ('ack', "
             "'round_submitted')"},
        };
        std::string sql = R"SQL(
CREATE TABLE IF NOT EXISTS ledger_epoch (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    epoch INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settled_marks (
    provider TEXT NOT NULL,
    annotations_path TEXT NOT NULL,
    created_at REAL NOT NULL,
    annotation_id TEXT NOT NULL,
    annotations_lineage INTEGER NOT NULL,
    annotations_epoch INTEGER NOT NULL,
    epoch INTEGER NOT NULL,
    PRIMARY KEY (provider, annotations_path)
);
INSERT OR IGNORE INTO ledger_epoch (id, epoch) VALUES (1, 0);
)SQL";
        for (const auto& [name, when] : triggers) {
            sql += "CREATE TRIGGER IF NOT EXISTS " + std::string(name) + " " + std::string(when) + bump;
        }
        return sql;
    }();
    return script;
}

void CollabLedger::addSettledMarks(SQLiteDatabase& db) {
    // All or nothing: a mark is trusted only while every trigger keeps the epoch. A file that
    // cannot take them now still opens; the selection then walks from the start.
    try {
        // Read first, so that a file that has them is not written.
        auto present = queryInt64(db,
                                  "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('ledger_epoch', "
                                  "'settled_marks')) OR (type = 'trigger' AND name LIKE 'ledger\\_epoch\\_%' ESCAPE '\\');");
        if (present == 12) return;
        db.immediateTransaction([&] { db.exec(settledMarksScript()); });
    } catch (const SQLiteError&) {
    }
}

void CollabLedger::addMissingIndexes(SQLiteDatabase& db) {
    auto present = queryInt64(db,
                              "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                              "('idx_actions_change_recorded', 'idx_change_files_task');");
    if (present == 2) return;
    // They only speed up reads, so a file that cannot take them now still takes the write they
    // came with; the next process that writes tries again.
    execute(db, changeActionsIndex);
    execute(db, changeFilesTaskIndex);
}

bool CollabLedger::runUpgradeSteps(SQLiteDatabase& db, std::int64_t from, std::int64_t to) {
    for (const auto& step : upgradeSteps) {
        if (step.version >= from && step.version <= to && !step.run(db)) return false;
    }
    return true;
}

bool CollabLedger::addMissingColumns(SQLiteDatabase& db, std::string_view table,
                                     const std::vector<std::pair<std::string_view, std::string_view>>& columns) {
    std::string tableName(table);
    std::set<std::string> present;
    try {
        auto info = db.prepare("PRAGMA table_info(" + tableName + ");");
        while (stepRead(info)) present.insert(info.text(1));
    } catch (const SQLiteError&) {
        return false;
    }
    for (const auto& [name, type] : columns) {
        if (present.count(std::string(name))) continue;
        if (!execute(db, "ALTER TABLE " + tableName + " ADD COLUMN " + std::string(name) + " " + std::string(type) + ";")) {
            return false;
        }
    }
    return true;
}

bool CollabLedger::recordAppliedVersions(SQLiteDatabase& db, std::int64_t from, std::int64_t to) {
    if (to < from) return true;
    // The shortest decimal that reads back to the same double.
    char buffer[64];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, currentTime());
    std::string time(buffer, written.ptr);
    for (std::int64_t version = from; version <= to; ++version) {
        if (!execute(db, "INSERT OR IGNORE INTO migrations (version, applied_at) VALUES (" + std::to_string(version) +
                             ", " + time + ");")) {
            return false;
        }
    }
    return true;
}

bool CollabLedger::upgradeSessionsVendorIdentity(SQLiteDatabase& db) {
    return addMissingColumns(db, "sessions", {{"vendor_session_id", "TEXT"}, {"form", "TEXT"}}) &&
           execute(db, "UPDATE sessions SET vendor_session_id = session_id WHERE vendor_session_id IS NULL;") &&
           execute(db, "CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_vendor ON sessions(provider, vendor_session_id);");
}

}  // namespace lirvex
