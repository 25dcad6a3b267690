/*
 * Keeps annotations, per-client reads, registered outputs and their links in one SQLite file.
 * openDatabase must succeed before anything else: it makes the folder, opens the store for this
 * process's role and sets database_. It runs the schema script and column migrations only when the
 * file lacks part of the schema. Writes hand a closure over the database to runAsync, which
 * reports through a completion. The synchronous variants run through queue_.sync and withDatabase.
 * Writes covering several rows run in an immediate transaction; sendSync deliberately does not.
 */
#include "LirvexCore/annotations/AnnotationStore.h"

#include "LirvexCore/annotations/internal/AnnotationStoreRows.h"
#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/foundation/MainCallbackDispatcher.h"
#include "LirvexCore/foundation/UUID.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/platform/PrivateFolders.h"

#include <sqlite3.h>

#include <set>
#include <system_error>

namespace lirvex {

using namespace annotation_rows;

namespace {

// Every statement is IF NOT EXISTS, so running the script on a partly built file creates only what
// is missing. schemaObjectNames reads object names from the text after each "IF NOT EXISTS ", so
// new tables and indexes must keep that form.
constexpr std::string_view schema = R"SQL(
CREATE TABLE IF NOT EXISTS annotations (
    id TEXT PRIMARY KEY,
    doc_file_id TEXT,
    doc_path TEXT NOT NULL,
    scope TEXT NOT NULL,
    quote TEXT,
    anchor_location INTEGER,
    anchor_length INTEGER,
    anchor_prefix TEXT,
    anchor_suffix TEXT,
    anchor_line INTEGER,
    instruction TEXT NOT NULL,
    agent TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    state TEXT NOT NULL,
    action TEXT,
    anchor_json TEXT,
    attachments_json TEXT,
    anchor_page INTEGER,
    anchor_container TEXT
);
CREATE INDEX IF NOT EXISTS idx_annotations_path ON annotations(doc_path);
CREATE INDEX IF NOT EXISTS idx_annotations_file_id ON annotations(doc_file_id);
CREATE TABLE IF NOT EXISTS annotation_reads (
    annotation_id TEXT NOT NULL,
    client TEXT NOT NULL,
    read_at REAL NOT NULL,
    PRIMARY KEY (annotation_id, client)
);
CREATE TABLE IF NOT EXISTS annotation_outputs (
    id TEXT PRIMARY KEY,
    doc_file_id TEXT,
    doc_path TEXT NOT NULL,
    client TEXT NOT NULL,
    summary TEXT NOT NULL,
    registered_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_outputs_path ON annotation_outputs(doc_path);
CREATE INDEX IF NOT EXISTS idx_outputs_file_id ON annotation_outputs(doc_file_id);
CREATE TABLE IF NOT EXISTS annotation_output_links (
    output_id TEXT NOT NULL,
    annotation_id TEXT NOT NULL,
    PRIMARY KEY (output_id, annotation_id)
);
CREATE INDEX IF NOT EXISTS idx_output_links_annotation ON annotation_output_links(annotation_id);
)SQL";

// Columns a file made by an earlier version may lack, appended in this order.
constexpr std::pair<std::string_view, std::string_view> columnMigrations[] = {
    {"action", "ALTER TABLE annotations ADD COLUMN action TEXT;"},
    {"anchor_json", "ALTER TABLE annotations ADD COLUMN anchor_json TEXT;"},
    {"attachments_json", "ALTER TABLE annotations ADD COLUMN attachments_json TEXT;"},
    {"anchor_page", "ALTER TABLE annotations ADD COLUMN anchor_page INTEGER;"},
    {"anchor_container", "ALTER TABLE annotations ADD COLUMN anchor_container TEXT;"},
};

// Adds the missing columns; SQLite's message on failure.
std::optional<std::string> migrateSchema(SQLiteDatabase& db) {
    std::set<std::string> columns;
    try {
        SQLiteStatement statement = db.prepare("PRAGMA table_info(annotations);");
        while (statement.step()) columns.insert(statement.text(1));
    } catch (const SQLiteError& error) {
        return std::string(error.what());
    }
    // No columns means there is no annotations table, so there is nothing to alter.
    if (columns.empty()) return std::nullopt;
    for (const auto& [column, statement] : columnMigrations) {
        // Only missing columns are added, since ADD COLUMN fails for a column that already exists.
        if (columns.count(std::string(column))) continue;
        try {
            db.exec(statement);
        } catch (const SQLiteError& error) {
            return std::string(error.what());
        }
    }
    return std::nullopt;
}

// What a file already holds of the schema, in one read: opening a file that has it all then runs
// no statement that could write, and parses none of the schema's statements.
struct SchemaPresence {
    std::int64_t objects = 0;           // the schema's tables and indexes
    std::int64_t addedColumns = 0;      // the columns the migrations add
    std::int64_t epochObjects = 0;      // the delivered epoch's table and triggers
};

// The names the schema makes, read from it so the list cannot drift from the schema.
const std::vector<std::string>& schemaObjectNames() {
    // Computed once. Each name runs from the marker to the next space, parenthesis or newline:
    // "annotations (" gives "annotations", and "idx_outputs_path ON" gives "idx_outputs_path". The
    // schema above yields 9 names: 4 tables and 5 indexes.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> found;
        constexpr std::string_view marker = "IF NOT EXISTS ";
        for (auto at = schema.find(marker); at != std::string_view::npos; at = schema.find(marker, at)) {
            at += marker.size();
            auto end = schema.find_first_of(" (\n", at);
            found.emplace_back(schema.substr(at, end - at));
        }
        return found;
    }();
    return names;
}

std::optional<SchemaPresence> schemaPresence(SQLiteDatabase& db) {
    // Built once. The first count is limited to tables and indexes. The second counts objects of
    // any type, so the epoch's triggers are included.
    static const std::string query =
        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table', 'index') AND name IN (" +
        sqlNameList(schemaObjectNames()) + ")), (SELECT COUNT(*) FROM sqlite_master WHERE name IN (" +
        sqlNameList(deliveredEpochObjectNames()) + "));";
    try {
        auto read = db.prepare(query);
        // With no row, openDatabase treats the file as incomplete and runs the schema.
        if (!read.step()) return std::nullopt;
        SchemaPresence present{read.int64(0), 0, read.int64(1)};
        // Asked of the schema SQLite has just read, without another statement to parse.
        for (const auto& [column, statement] : columnMigrations) {
            const std::string name(column);
            // SQLITE_OK means the column exists. A missing column or a missing table gives an
            // error code and is not counted. Null out-pointers tell SQLite not to report the
            // metadata.
            if (sqlite3_table_column_metadata(db.handle(), "main", "annotations", name.c_str(), nullptr, nullptr,
                                              nullptr, nullptr, nullptr) == SQLITE_OK) {
                ++present.addedColumns;
            }
        }
        return present;
    } catch (const SQLiteError&) {
        // Any SQLite failure here also leads openDatabase to run the full schema path.
        return std::nullopt;
    }
}

// Returned as a write failure when a store opened in the command-line role asks for a WAL
// checkpoint.
constexpr std::string_view checkpointRefusal = "WAL checkpoint 只由 Lirvex 进程执行（#714 单一 checkpoint 者）";

}  // namespace

AnnotationStore::AnnotationStore(std::filesystem::path databaseURL, AnnotationStoreRole role)
    : databaseURL_(std::move(databaseURL)), role_(role), queue_("lirvex.annotation") {}

AnnotationStore::~AnnotationStore() = default;

std::filesystem::path AnnotationStore::defaultDatabaseURL() {
    // Falls back to the temporary directory when no application support directory is available.
    auto base = PlatformPaths::applicationSupportDirectory().value_or(PlatformPaths::temporaryDirectory());
    return base / "Lirvex" / "annotations.sqlite";
}

std::string AnnotationStore::sqliteLibraryVersion() { return SQLiteRuntime::version(); }

std::optional<AnnotationStoreError> AnnotationStore::openDatabase() {
    // A bare file name lies in the working folder, which is there already: nothing to make.
    if (const auto folder = databaseURL_.parent_path(); !folder.empty()) {
        std::error_code error;
        // Errors come back through the error_code rather than as exceptions.
        PrivateFolders::createDirectories(folder, error);
        if (error) return AnnotationStoreError::unavailable("建目录失败：" + error.message());
    }

    SQLiteDatabase db;
    try {
        // The command-line role maps to SQLiteProcessRole::commandLine and every other role to
        // app. The busy timeout is passed along with it.
        db = SQLiteDatabase::openStore(
            databaseURL_.string(),
            {.role = role_ == AnnotationStoreRole::cli ? SQLiteProcessRole::commandLine : SQLiteProcessRole::app,
             .busyTimeoutMilliseconds = busyTimeoutMilliseconds});
    } catch (const SQLiteError& openError) {
        std::string message = openError.what();
        // An exception with an empty message still gives the caller a fixed description.
        return AnnotationStoreError::unavailable(message.empty() ? "sqlite3_open 失败" : message);
    }
    // A file that has the whole schema is opened as it is: it belongs to the reader application as
    // much as to this program, and a process that only reads leaves it byte for byte. The delivered
    // walk's index and epoch come with the script when it runs (the file is written then anyway),
    // and otherwise when a walk first has settled rows to mark.
    const auto present = schemaPresence(db);
    // The file is incomplete if the read failed, if fewer than all 9 named objects exist, or if
    // any of the 5 migrated columns is absent. Any one of these runs the script.
    if (!present || present->objects != std::ssize(schemaObjectNames()) ||
        present->addedColumns != std::ssize(columnMigrations)) {
        try {
            db.exec(schema);
        } catch (const SQLiteError& schemaError) {
            return AnnotationStoreError::unavailable(std::string("建表失败：") + schemaError.what());
        }
        if (auto message = migrateSchema(db)) return AnnotationStoreError::unavailable("升级表结构失败：" + *message);
        // The delivered epoch objects are added only when some are missing, and only on this path,
        // because the file is being written here anyway.
        if (!present || present->epochObjects != std::ssize(deliveredEpochObjectNames())) keepDeliveredEpoch(db);
    }
    // database_ is set only after every step above succeeded. On any earlier return the store
    // keeps no open database.
    database_ = std::move(db);
    return std::nullopt;
}

// MARK: writes

void AnnotationStore::submit(const AnnotationDraft& draft, AnnotationState state, SubmitCompletion completion) {
    // Stamps the annotation with the current time.
    submit(draft, currentTime(), state, std::move(completion));
}

void AnnotationStore::submit(const AnnotationDraft& draft, double at, AnnotationState state,
                             SubmitCompletion completion) {
    // Gets a fresh random identifier. Created and updated times start equal.
    Annotation annotation(UUID::random(), draft.document, draft.scope, draft.instruction, draft.action, draft.agent,
                          draft.attachments, at, at, state);
    // The annotation is captured by copy, so the closure owns it after submit returns. On success
    // the completion receives that same value.
    runAsync<Annotation>(std::move(completion),
                         [annotation](SQLiteDatabase& db) -> Result<Annotation, AnnotationStoreError> {
                             auto inserted = insertAnnotation(db, annotation);
                             if (!inserted) return failure(inserted.error());
                             return annotation;
                         });
}

void AnnotationStore::send(std::vector<std::string> ids, std::optional<std::string> agent,
                           Completion<std::vector<Annotation>> completion) {
    send(std::move(ids), std::move(agent), currentTime(), std::move(completion));
}

namespace {

using Sent = Result<std::vector<Annotation>, AnnotationStoreError>;

// Delivers each listed draft in turn, appending what it delivered; identifiers that are not
// drafts are skipped. With `readdress` the agent is replaced by `agent` (none clears it),
// otherwise it stays as stored. The first failing statement ends the walk.
StoreResult deliverDrafts(SQLiteDatabase& db, const std::vector<std::string>& ids, double at, bool readdress,
                          const std::optional<std::string>& agent, std::vector<Annotation>& sent) {
    for (const auto& id : ids) {
        const std::string key = identifierText(id);
        // Only rows still in draft state are fetched, so identifiers that are unknown or already
        // past draft are skipped.
        auto found = fetchAnnotations(db, "SELECT * FROM annotations WHERE id = ?1 AND state = 'draft';",
                                      [&](SQLiteStatement& s) { s.bind(1, key); });
        if (found.empty()) continue;
        // The UPDATE repeats the draft condition, so it touches only the row just read as a draft.
        auto updated =
            readdress
                ? execute(db,
                          "UPDATE annotations SET state = ?1, agent = ?2, updated_at = ?3 WHERE id = ?4 AND state = "
                          "'draft';",
                          [&](SQLiteStatement& s) { s.bind(1, "delivered").bind(2, agent).bind(3, at).bind(4, key); })
                : execute(db, "UPDATE annotations SET state = ?1, updated_at = ?2 WHERE id = ?3 AND state = 'draft';",
                          [&](SQLiteStatement& s) { s.bind(1, "delivered").bind(2, at).bind(3, key); });
        if (!updated) return updated;
        // The returned annotation is the fetched row with the written fields copied in, so the row
        // is not read a second time.
        Annotation annotation = std::move(found.front());
        annotation.state = AnnotationState::delivered;
        if (readdress) annotation.agent = agent;
        annotation.updatedAt = at;
        sent.push_back(std::move(annotation));
    }
    return Unit{};
}

}  // namespace

void AnnotationStore::send(std::vector<std::string> ids, std::optional<std::string> agent, double at,
                           Completion<std::vector<Annotation>> completion) {
    // An empty list completes at once without touching the queue or the database.
    if (ids.empty()) {
        deliver(completion, Sent(std::vector<Annotation>{}));
        return;
    }
    runAsync<std::vector<Annotation>>(
        std::move(completion), [ids = std::move(ids), agent = std::move(agent), at](SQLiteDatabase& db) -> Sent {
            std::vector<Annotation> sent;
            // With readdress set, a nullopt agent clears the stored agent. Inside the immediate
            // transaction, a failure partway through leaves no draft delivered.
            auto result = db.immediateTransaction([&] { return deliverDrafts(db, ids, at, true, agent, sent); });
            if (!result) return failure(result.error());
            return sent;
        });
}

// Without a transaction: drafts delivered before a failure stay delivered.
Result<std::vector<Annotation>, AnnotationStoreError> AnnotationStore::sendSync(const std::vector<std::string>& ids,
                                                                                double at) {
    if (ids.empty()) return std::vector<Annotation>{};
    return queue_.sync([&] {
        return withDatabase<std::vector<Annotation>>([&](SQLiteDatabase& db) -> Sent {
            std::vector<Annotation> sent;
            // Without readdress, each delivered row keeps its stored agent.
            auto result = deliverDrafts(db, ids, at, false, std::nullopt, sent);
            if (!result) return failure(result.error());
            return sent;
        });
    });
}

namespace {

// Sets the state of each listed row, with an optional extra condition; updated_at stays.
StoreResult updateStates(SQLiteDatabase& db, AnnotationState state, const std::vector<std::string>& ids,
                         std::string_view condition) {
    // The condition is appended to the SQL as it stands. " AND state <> 'draft'" gives "UPDATE
    // annotations SET state = ?1 WHERE id = ?2 AND state <> 'draft';".
    const std::string sql = "UPDATE annotations SET state = ?1 WHERE id = ?2" + std::string(condition) + ";";
    for (const auto& id : ids) {
        auto result =
            execute(db, sql, [&](SQLiteStatement& s) { s.bind(1, rawValue(state)).bind(2, identifierText(id)); });
        // The first failing row stops the loop. Later identifiers are left untouched.
        if (!result) return result;
    }
    return Unit{};
}

}  // namespace

void AnnotationStore::setState(AnnotationState state, std::vector<std::string> ids, Completion<Unit> completion) {
    if (ids.empty()) {
        deliver(completion, StoreResult(Unit{}));
        return;
    }
    runAsync<Unit>(std::move(completion), [state, ids = std::move(ids)](SQLiteDatabase& db) {
        // An empty condition sets the state regardless of the current one.
        return db.immediateTransaction([&] { return updateStates(db, state, ids, ""); });
    });
}

void AnnotationStore::apply(ReanchorPlan plan, Completion<Unit> completion) {
    if (plan.isEmpty()) {
        deliver(completion, StoreResult(Unit{}));
        return;
    }
    runAsync<Unit>(std::move(completion), [plan = std::move(plan)](SQLiteDatabase& db) {
        return db.immediateTransaction([&]() -> StoreResult {
            // Order: text relocations, then element relocations, then stale marks. The first
            // failure is returned out of the transaction, so the plan applies whole or not at all.
            for (const auto& entry : plan.relocated) {
                const auto& id = entry.first;
                const auto& anchor = entry.second;
                // Page and container of the stored annotation stay as they are.
                auto result = execute(db,
                                      "UPDATE annotations SET quote = ?1, anchor_location = ?2, anchor_length = ?3, "
                                      "anchor_prefix = ?4, anchor_suffix = ?5, anchor_line = ?6 WHERE id = ?7;",
                                      [&](SQLiteStatement& s) {
                                          s.bind(1, anchor.quote).bind(2, anchor.location).bind(3, anchor.length);
                                          s.bind(4, anchor.prefix).bind(5, anchor.suffix).bind(6, anchor.line);
                                          s.bind(7, identifierText(id));
                                      });
                if (!result) return result;
            }
            for (const auto& entry : plan.relocatedElements) {
                const auto& id = entry.first;
                const auto& anchor = entry.second;
                auto result =
                    execute(db, "UPDATE annotations SET anchor_json = ?1 WHERE id = ?2;",
                            [&](SQLiteStatement& s) { s.bind(1, anchorJSON(anchor)).bind(2, identifierText(id)); });
                if (!result) return result;
            }
            // Drafts are never marked stale, even when the plan lists them.
            return updateStates(db, AnnotationState::stale, plan.stale, " AND state <> 'draft'");
        });
    });
}

void AnnotationStore::updateInstruction(const std::string& id, std::string instruction, double at,
                                        Completion<Unit> completion) {
    runAsync<Unit>(
        std::move(completion),
        [key = identifierText(id), instruction = std::move(instruction), at](SQLiteDatabase& db) -> StoreResult {
            std::int64_t changed = 0;
            auto result = execute(
                db, "UPDATE annotations SET instruction = ?1, updated_at = ?2 WHERE id = ?3;",
                [&](SQLiteStatement& s) { s.bind(1, instruction).bind(2, at).bind(3, key); }, &changed);
            // Zero changed rows means no annotation has this identifier, which is reported as
            // notFound rather than success.
            if (result && changed == 0) return failure(AnnotationStoreError::notFound());
            return result;
        });
}

void AnnotationStore::delete_(const std::string& id, Completion<Unit> completion) {
    // Links from outputs to the annotation stay: outputs keep what they answered.
    runAsync<Unit>(std::move(completion), [key = identifierText(id)](SQLiteDatabase& db) -> StoreResult {
        std::int64_t changed = 0;
        auto result = execute(
            db, "DELETE FROM annotations WHERE id = ?1;", [&](SQLiteStatement& s) { s.bind(1, key); }, &changed);
        // Deleting an identifier that matches no row fails with notFound.
        if (result && changed == 0) return failure(AnnotationStoreError::notFound());
        return result;
    });
}

// MARK: write-ahead log

Result<SQLiteWALCheckpoint, AnnotationStoreError> AnnotationStore::checkpointWALSync() {
    // The command-line role is refused before any work is queued.
    if (role_ == AnnotationStoreRole::cli)
        return failure(AnnotationStoreError::writeFailed(std::string(checkpointRefusal)));
    return queue_.sync([&] {
        return withDatabase<SQLiteWALCheckpoint>(
            [](SQLiteDatabase& db) -> Result<SQLiteWALCheckpoint, AnnotationStoreError> {
                auto result = SQLiteRuntime::checkpointWAL(db.handle());
                if (!result) return failure(AnnotationStoreError::writeFailed(result.error()));
                return result.value();
            });
    });
}

Result<std::int64_t, AnnotationStoreError> AnnotationStore::walAutocheckpointPagesSync() {
    return queue_.sync([&] {
        return withDatabase<std::int64_t>([](SQLiteDatabase& db) -> Result<std::int64_t, AnnotationStoreError> {
            // Reports -1 when the runtime yields no page count.
            return SQLiteRuntime::walAutocheckpointPages(db.handle()).value_or(-1);
        });
    });
}

}  // namespace lirvex
