#include "tests/collab-store/CollabStoreFixture.h"
#include "tests/collab-store/ImportTestSupport.h"
#include "tests/support/CurrentFolder.h"

#include <fstream>
#include <iterator>

namespace lirvex::test {
namespace {

using DatabaseTest = CollabStoreFixture;

// Reads the whole file as raw bytes, so a test can compare the file before and after an operation
// byte for byte.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a database the way an older version left it.
void makeDatabase(const std::filesystem::path& dir, const std::string& sql) {
    std::filesystem::create_directories(dir);
    auto db = SQLiteDatabase::open((dir / "store.sqlite").string());
    db.exec(sql);
}

// The store opens lazily: databaseExists stays false until the first operation, here a read of an
// absent key, creates the file with fifteen tables, twelve idx indexes, user_version 9 and WAL
// journaling.
TEST_F(DatabaseTest, FirstAppOperationCreatesSchemaNine) {
    auto store = makeStore();
    EXPECT_FALSE(store->databaseExists());
    EXPECT_EQ(store->runtimeMeta("x"), std::nullopt);
    EXPECT_TRUE(store->databaseExists());

    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              (std::vector<std::string>{"actions", "blob_groups", "deliveries", "doc_binding", "generations",
                                        "imported_tasks", "ledger_epoch", "messages", "migrations", "proj_change_files",
                                        "proj_meta", "proj_task_summary", "runtime_meta", "sessions",
                                        "settled_marks"}));
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%' ORDER BY name;"),
              (std::vector<std::string>{"idx_actions_change_recorded", "idx_actions_dedupe_unique",
                                        "idx_change_files_lookup", "idx_change_files_task", "idx_deliveries_round",
                                        "idx_deliveries_thread", "idx_doc_binding_path", "idx_messages_idempotency",
                                        "idx_messages_task", "idx_messages_thread", "idx_sessions_seen",
                                        "idx_sessions_vendor"}));
    // The unique indexes of the upgrade steps; two of them cover only rows that carry a key.
    EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'idx_actions_dedupe_unique';"),
              "CREATE UNIQUE INDEX idx_actions_dedupe_unique ON actions(task_id, kind, dedupe_key) WHERE dedupe_key "
              "IS NOT NULL");
    // Partial unique index: rows whose idempotency_key is NULL may repeat, and only keyed rows
    // must be unique per task.
    EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'idx_messages_idempotency';"),
              "CREATE UNIQUE INDEX idx_messages_idempotency ON messages(task_id, idempotency_key) WHERE "
              "idempotency_key IS NOT NULL");
    // Only the index's uniqueness is checked here, not its columns.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sessions_vendor' AND sql LIKE "
                      "'CREATE UNIQUE INDEX%';"),
              1);
    EXPECT_EQ(integer("PRAGMA user_version;"), 9);
    EXPECT_EQ(store->appliedMigrations(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // A single distinct applied_at across all nine rows shows the migrations of a fresh file are
    // recorded together with one time.
    EXPECT_EQ(integer("SELECT COUNT(DISTINCT applied_at) FROM migrations;"), 1);
    EXPECT_EQ(text("PRAGMA journal_mode;"), "wal");
}

// databaseExists only looks: neither a missing folder nor an empty one makes it create anything,
// and the folder stays empty afterwards.
TEST_F(DatabaseTest, DatabaseExistsCreatesNothing) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    EXPECT_FALSE(store->databaseExists());
    EXPECT_FALSE(std::filesystem::exists(storeDir()));
    std::filesystem::create_directories(storeDir());
    EXPECT_FALSE(store->databaseExists());
    EXPECT_TRUE(std::filesystem::is_empty(storeDir()));
}

// The second store lives in its own block, so it is gone before the bytes are compared; an
// unchanged file shows that reopening a current version-9 file reads without writing.
TEST_F(DatabaseTest, OpeningAReadyDatabaseWritesNothing) {
    makeStore()->setRuntimeMeta("k", "v", 10);
    auto before = fileBytes(storeDir() / "store.sqlite");
    {
        auto store = makeStore();
        EXPECT_EQ(store->runtimeMeta("k"), "v");
        EXPECT_EQ(store->appliedMigrations().size(), 9u);
    }
    EXPECT_EQ(fileBytes(storeDir() / "store.sqlite"), before);
}

// A file claiming version 10 is refused by both roles on the first operation, with a
// schemaMismatch carrying the stored version 10 and the supported version 9.
TEST_F(DatabaseTest, NewerVersionIsRefusedAndLeftAlone) {
    makeDatabase(storeDir(), "CREATE TABLE future(x); INSERT INTO future VALUES (1); PRAGMA user_version = 10;");
    auto before = fileBytes(storeDir() / "store.sqlite");
    for (auto role : {CollabStoreRole::app, CollabStoreRole::cliAppend}) {
        auto store = makeStore(role);
        try {
            store->actions("t");
            FAIL() << "opened a newer database";
        } catch (const CollabStoreError& error) {
            EXPECT_EQ(error, CollabStoreError::schemaMismatch(
                                 10, 9, "中央库 schema v10 高于本进程支持的 v9，请升级 Lirvex / lirvex CLI 后重试"));
        }
    }
    EXPECT_EQ(fileBytes(storeDir() / "store.sqlite"), before);
    // The file made by makeDatabase uses the delete journal mode; it stays so, which shows the
    // refused file was not even switched to WAL.
    EXPECT_EQ(text("PRAGMA journal_mode;"), "delete");
}

// The two indexes that keep a task's recorded changes and projection rows quick to find, as
// SQLite keeps their text.
const std::vector<std::string> changeIndexes = {
    "CREATE INDEX idx_actions_change_recorded ON actions(task_id, seq) WHERE kind = 'change_recorded'",
    "CREATE INDEX idx_change_files_task ON proj_change_files(task_id)",
};

// Returns the stored SQL of both change indexes ordered by name, which puts them in the same order
// as changeIndexes; the result is empty when both are missing.
std::vector<std::string> changeIndexesIn(const DatabaseTest& test) {
    return test.column(
        "SELECT sql FROM sqlite_master WHERE name IN ('idx_actions_change_recorded', 'idx_change_files_task') "
        "ORDER BY name;");
}

// Each role gets a fresh file with the two indexes dropped; a read leaves them missing, while the
// first appendAction recreates both without touching user_version or the migrations list.
TEST_F(DatabaseTest, AVersionNineFileWithoutTheChangeIndexesGainsThemWithTheFirstActionWritten) {
    for (auto role : {CollabStoreRole::app, CollabStoreRole::cliAppend}) {
        // Labels any failure with the role as a number.
        SCOPED_TRACE(static_cast<int>(role));
        std::filesystem::remove_all(storeDir());
        // The default role creates the full schema, so the indexes exist before they are dropped.
        makeStore()->appendAction("t", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, 1);
        EXPECT_EQ(changeIndexesIn(*this), changeIndexes);
        // A file made before the indexes existed.
        raw().exec("DROP INDEX idx_actions_change_recorded; DROP INDEX idx_change_files_task;");
        ASSERT_TRUE(changeIndexesIn(*this).empty());

        // Reading leaves the file as it is.
        auto store = makeStore(role);
        EXPECT_EQ(store->actions("t").size(), 1u);
        EXPECT_TRUE(changeIndexesIn(*this).empty());
        store->appendAction("t", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2);
        EXPECT_EQ(changeIndexesIn(*this), changeIndexes);
        EXPECT_EQ(integer("PRAGMA user_version;"), 9);
        EXPECT_EQ(store->appliedMigrations(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
}

// Files the store refuses must not gain the indexes: version 10 for both roles and version 7 for
// the command line, which refuses older files rather than upgrading them.
TEST_F(DatabaseTest, RefusedFilesAreNotGivenTheChangeIndexes) {
    // The ledger tables as a file of another version would have them, without the two indexes.
    const std::string tables = CollabLedger::schemaScript() +
                               "DROP INDEX idx_actions_change_recorded; DROP INDEX idx_change_files_task;";
    struct Case {
        std::int64_t version;
        CollabStoreRole role;
    };
    for (const Case& c : {Case{10, CollabStoreRole::app}, Case{10, CollabStoreRole::cliAppend},
                          Case{7, CollabStoreRole::cliAppend}}) {
        SCOPED_TRACE(c.version);
        std::filesystem::remove_all(storeDir());
        makeDatabase(storeDir(), tables + "PRAGMA user_version = " + std::to_string(c.version) + ";");
        auto before = fileBytes(storeDir() / "store.sqlite");
        // The mismatch is raised before anything is written, so the bytes and the missing indexes
        // are checked right after.
        EXPECT_EQ(storeError([&] { makeStore(c.role)->actions("t"); }).kind(), CollabStoreError::Kind::schemaMismatch);
        EXPECT_EQ(fileBytes(storeDir() / "store.sqlite"), before);
        EXPECT_TRUE(changeIndexesIn(*this).empty());
    }
}

// Both statements the projection uses must plan to a single SEARCH through the intended index,
// with no SCAN step and no separate sort step.
TEST_F(DatabaseTest, TheProjectionStepFindsChangesAndFileRowsThroughTheirIndexes) {
    // A read only to have the store create the schema.
    makeStore()->actions("t");
    auto db = raw();
    struct Case {
        const char* statement;
        const char* plan;
    };
    const Case cases[] = {
        {"SELECT id, payload_json FROM actions WHERE task_id = ?1 AND kind = 'change_recorded' ORDER BY seq;",
         "SEARCH actions USING INDEX idx_actions_change_recorded (task_id=?)"},
        {"DELETE FROM proj_change_files WHERE task_id = ?1;",
         "SEARCH proj_change_files USING INDEX idx_change_files_task (task_id=?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        auto plan = db.prepare(std::string("EXPLAIN QUERY PLAN ") + c.statement);
        std::vector<std::string> steps;
        while (plan.step()) steps.push_back(plan.text(3));
        EXPECT_EQ(steps, std::vector<std::string>{c.plan});
    }
}

// With the working folder set to dir_, each relative store folder, including a ./ form and a
// nested path, must be created below it; the last constructor argument is a callback over session
// rows that here returns true.
TEST_F(DatabaseTest, ARelativeStoreFolderLiesBelowTheWorkingFolder) {
    CurrentFolder inside(dir_.path());
    for (const char* folder : {"store-here", "./dot", "nested/store"}) {
        SCOPED_TRACE(folder);
        CollabStore store(folder, CollabStoreRole::cliAppend, [](const CollabSessionRow&) { return true; });
        EXPECT_EQ(store.appendAction("t", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, 1)
                      .seq,
                  1);
        // The file found under dir_ shows the relative folder was resolved against the working
        // folder.
        EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / folder / "store.sqlite"));
    }
}

// Version 2: sessions with only some of the later columns, actions and messages without the
// columns of version 6, deliveries without retry times. Two sessions of one provider carry no
// vendor identity yet.
const char* const version2 = R"SQL(
CREATE TABLE messages (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, doc_id TEXT, thread_id TEXT, round_id TEXT,
    author_kind TEXT NOT NULL, author_name TEXT, author_client TEXT, body TEXT NOT NULL, anchor_json TEXT,
    state TEXT NOT NULL, created_at REAL NOT NULL);
CREATE TABLE actions (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, seq INTEGER NOT NULL, kind TEXT NOT NULL,
    message_id TEXT, payload_json TEXT, dedupe_key TEXT, created_at REAL NOT NULL, UNIQUE(task_id, seq));
CREATE INDEX idx_actions_dedupe ON actions(task_id, dedupe_key);
CREATE TABLE sessions (session_id TEXT PRIMARY KEY, provider TEXT NOT NULL, cwd TEXT NOT NULL,
    client_version TEXT, first_seen_at REAL NOT NULL, last_seen_at REAL NOT NULL, pid INTEGER);
CREATE TABLE deliveries (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, round_id TEXT, task_id TEXT,
    session_id TEXT, provider TEXT, transport TEXT NOT NULL, kind TEXT NOT NULL, receipt TEXT,
    created_at REAL NOT NULL);
CREATE TABLE migrations (version INTEGER PRIMARY KEY, applied_at REAL NOT NULL);
INSERT INTO migrations VALUES (1, 5), (2, 6);
INSERT INTO sessions VALUES ('s1', 'codex', '/w', NULL, 1, 2, 41), ('s2', 'codex', '/w', NULL, 1, 3, NULL);
INSERT INTO actions VALUES ('a1', 't', 1, 'round_submitted', NULL, '{"round_id":"r"}', NULL, 7);
PRAGMA user_version = 2;
)SQL";

// Version 4: sessions with the columns of step 3 but no vendor identity.
const char* const version4 = R"SQL(
CREATE TABLE messages (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, doc_id TEXT, thread_id TEXT, round_id TEXT,
    author_kind TEXT NOT NULL, author_name TEXT, author_client TEXT, body TEXT NOT NULL, anchor_json TEXT,
    state TEXT NOT NULL, created_at REAL NOT NULL);
CREATE TABLE actions (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, seq INTEGER NOT NULL, kind TEXT NOT NULL,
    message_id TEXT, payload_json TEXT, dedupe_key TEXT, created_at REAL NOT NULL, UNIQUE(task_id, seq));
CREATE TABLE sessions (session_id TEXT PRIMARY KEY, provider TEXT NOT NULL, cwd TEXT NOT NULL,
    client_version TEXT, first_seen_at REAL NOT NULL, last_seen_at REAL NOT NULL, state TEXT, pid INTEGER,
    pid_started_at REAL, ended_at REAL, arm_max_observed REAL);
CREATE TABLE deliveries (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, round_id TEXT, task_id TEXT,
    session_id TEXT, provider TEXT, transport TEXT NOT NULL, kind TEXT NOT NULL, receipt TEXT,
    created_at REAL NOT NULL);
CREATE TABLE migrations (version INTEGER PRIMARY KEY, applied_at REAL NOT NULL);
INSERT INTO migrations VALUES (1, 5), (2, 5), (3, 5), (4, 5);
INSERT INTO sessions VALUES ('s1', 'kimi', '/w', NULL, 1, 2, 'idle', 7, NULL, NULL, 4.5);
INSERT INTO actions VALUES ('a1', 't', 1, 'ack', NULL, NULL, NULL, 7);
PRAGMA user_version = 4;
)SQL";

// For versions 2 and 4, the command line refuses with a message naming the stored version and
// leaves the bytes alone; the app then upgrades the same file to version 9.
TEST_F(DatabaseTest, OlderVersionsAreRefusedByTheCommandLineAndUpgradedByTheApp) {
    struct Case {
        const char* name;
        const char* sql;
        std::int64_t stored;
        std::vector<std::int64_t> migrations;
    };
    const Case cases[] = {
        {"v2", version2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"v4", version4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(storeDir());
        makeDatabase(storeDir(), c.sql);
        auto before = fileBytes(storeDir() / "store.sqlite");

        try {
            makeStore(CollabStoreRole::cliAppend)->actions("t");
            FAIL() << "the command line upgraded the database";
        } catch (const CollabStoreError& error) {
            auto v = std::to_string(c.stored);
            EXPECT_EQ(error, CollabStoreError::schemaMismatch(static_cast<std::int32_t>(c.stored), 9,
                                                              "中央库 schema v" + v + " 落后于 v9，先启动一次 Lirvex 完成迁移"));
        }
        // Bytes compared before the app role opens the file, so only the command line's refusal is
        // checked.
        EXPECT_EQ(fileBytes(storeDir() / "store.sqlite"), before);

        auto store = makeStore();
        ASSERT_EQ(store->actions("t").size(), 1u);
        EXPECT_EQ(integer("PRAGMA user_version;"), 9);
        EXPECT_EQ(store->appliedMigrations(), c.migrations);
        // Versions the file already had keep their old rows; the new ones share one time.
        EXPECT_EQ(integer("SELECT COUNT(*) FROM migrations WHERE version > " + std::to_string(c.stored) +
                          " AND applied_at > 1000;"),
                  9 - c.stored);

        // Added columns go to the end of the table: v2 had pid but no state, so state follows pid,
        // whereas v4 already had state before pid.
        EXPECT_EQ(column("SELECT name FROM pragma_table_info('sessions') ORDER BY cid;"),
                  (std::vector<std::string>{"session_id", "provider", "cwd",
                                            "client_version", "first_seen_at", "last_seen_at",
                                            c.stored == 2 ? "pid" : "state", c.stored == 2 ? "state" : "pid",
                                            "pid_started_at", "ended_at", "arm_max_observed", "vendor_session_id",
                                            "form"}));
        EXPECT_EQ(column("SELECT name FROM pragma_table_info('actions') ORDER BY cid;"),
                  (std::vector<std::string>{"id", "task_id", "seq", "kind", "message_id", "payload_json", "dedupe_key",
                                            "created_at", "actor_session_id", "provider", "causation_id",
                                            "schema_version"}));
        EXPECT_EQ(column("SELECT name FROM pragma_table_info('messages') ORDER BY cid;").back(), "idempotency_key");
        EXPECT_EQ(column("SELECT name FROM pragma_table_info('deliveries') ORDER BY cid;").back(), "next_attempt_at");
        EXPECT_EQ(integer("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_sessions_vendor', "
                          "'idx_actions_dedupe_unique', 'idx_messages_idempotency', 'runtime_meta', 'proj_meta');"),
                  5);
        // The old non-unique idx_actions_dedupe is gone, replaced by the unique partial
        // idx_actions_dedupe_unique.
        EXPECT_EQ(integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_actions_dedupe';"), 0);
        // Sessions without a vendor identity become their own.
        EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions WHERE vendor_session_id = session_id;"),
                  integer("SELECT COUNT(*) FROM sessions;"));
        // The upgraded ledger takes new actions after the old ones.
        EXPECT_EQ(store->appendAction("t", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, 10)
                      .seq,
                  2);
    }
}

// On a current version-9 file, the upgrade steps and the vendor identity step run again without
// failing; a range from 9 down to 3 returns true and records nothing, so the migrations count
// stays 9.
TEST_F(DatabaseTest, UpgradeStepsAreIdempotentAndCheckTheirRange) {
    makeStore()->actions("t");
    auto db = raw();
    EXPECT_TRUE(CollabLedger::runUpgradeSteps(db, 1, 9));
    EXPECT_TRUE(CollabLedger::upgradeSessionsVendorIdentity(db));
    EXPECT_TRUE(CollabLedger::upgradeSessionsVendorIdentity(db));
    EXPECT_TRUE(CollabLedger::runUpgradeSteps(db, 9, 3));
    EXPECT_TRUE(CollabLedger::recordAppliedVersions(db, 9, 3));
    // addMissingColumns returns false for a table that does not exist and true when the column is
    // already there.
    EXPECT_FALSE(CollabLedger::addMissingColumns(db, "no_such_table", {{"x", "TEXT"}}));
    EXPECT_TRUE(CollabLedger::addMissingColumns(db, "sessions", {{"form", "TEXT"}}));
    EXPECT_EQ(CollabLedger::queryInt64(db, "SELECT COUNT(*) FROM migrations;"), 9);
}

// The command-line role turns automatic checkpoints off with zero pages while the app uses 1000; a
// checkpoint asked of the command line throws roleViolation, and the app's checkpoint reports it
// was not busy.
TEST_F(DatabaseTest, CommandLineConnectionsNeverCheckpoint) {
    auto cli = makeStore(CollabStoreRole::cliAppend);
    EXPECT_EQ(cli->walAutocheckpointPages(), 0);
    auto app = makeStore();
    EXPECT_EQ(app->walAutocheckpointPages(), 1000);

    // A write first, so the log holds pages to checkpoint.
    cli->setRuntimeMeta("k", "v", 1);
    try {
        cli->checkpointWAL();
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::roleViolation("WAL checkpoint 只由 App 进程执行（#714 单一 checkpoint 者）"));
    }
    auto checkpoint = app->checkpointWAL();
    EXPECT_FALSE(checkpoint.busy);
}

// Closing the only command-line connection leaves a non-empty -wal file behind, and an app store
// opened later still reads the value held in it.
TEST_F(DatabaseTest, ClosingTheLastCommandLineConnectionLeavesTheLogForTheApp) {
    {
        auto cli = makeStore(CollabStoreRole::cliAppend);
        cli->setRuntimeMeta("k", "v", 1);
    }
    // The error_code form records a missing file in error instead of throwing.
    std::error_code error;
    auto walSize = std::filesystem::file_size(storeDir() / "store.sqlite-wal", error);
    EXPECT_FALSE(error);
    EXPECT_GT(walSize, 0u);
    EXPECT_EQ(makeStore()->runtimeMeta("k"), "v");
}

// A folder where store.sqlite belongs makes the first operation fail with unavailable and a
// non-empty message; the failure is not kept, so once the folder is removed the next call opens,
// creates the schema and returns no actions.
TEST_F(DatabaseTest, AFailedOpenIsTriedAgain) {
    std::filesystem::create_directories(storeDir() / "store.sqlite");  // a folder where the file belongs
    auto store = makeStore();
    try {
        store->actions("t");
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error.kind(), CollabStoreError::Kind::unavailable);
        EXPECT_FALSE(error.message().empty());
    }
    std::filesystem::remove(storeDir() / "store.sqlite");
    EXPECT_TRUE(store->actions("t").empty());
    EXPECT_EQ(integer("PRAGMA user_version;"), 9);
}

TEST_F(DatabaseTest, DefaultDirectoryIsUnderApplicationSupport) {
    // Falls back to the temporary directory when no application support directory is given.
    auto base = PlatformPaths::applicationSupportDirectory().value_or(PlatformPaths::temporaryDirectory());
    EXPECT_EQ(CollabStore::defaultDirectoryURL(), base / "Lirvex" / "store");
    auto store = makeStore();
    EXPECT_EQ(store->databaseURL(), storeDir() / "store.sqlite");
    // The database and blob paths of a store follow from the folder it was made with, not from the
    // default directory.
    EXPECT_EQ(store->blobsURL(), storeDir() / "blobs" / "sha256");
}

}  // namespace
}  // namespace lirvex::test
