/*
 * Checks that lirvex coexists with databases built by the scripts below, which the sqlite3 shell
 * runs to create a version-9 collaboration store and an annotation database. One test snapshots
 * the files and then runs read-only commands and an MCP session. It expects the annotation
 * database unchanged byte for byte, the store unchanged by the commands, and the store's schema
 * and user_version unchanged by the MCP session. A second test opens the store directly and checks
 * that schema objects appear only with the first write that needs them. A third damages the
 * annotation database and expects listing to fail with an error rather than print an empty list.
 */
#include "tests/lirvex-annotations/AnnotationsProgramSupport.h"
#include "tests/support/SQLiteShell.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace lirvex::test {
namespace {

// The collaboration database of version 9 exactly as the reader application's script makes it:
// its tables and indexes, the unique index of the version-5 step, a row per version and the
// version itself, in write-ahead-log mode.
constexpr std::string_view sharedStoreScript = R"SQL(PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, doc_id TEXT, thread_id TEXT,
  round_id TEXT, author_kind TEXT NOT NULL, author_name TEXT, author_client TEXT, body TEXT NOT NULL,
  anchor_json TEXT, state TEXT NOT NULL, created_at REAL NOT NULL, reply_to TEXT, idempotency_key TEXT);
CREATE INDEX IF NOT EXISTS idx_messages_task ON messages(task_id);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_id);
CREATE TABLE IF NOT EXISTS actions (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, seq INTEGER NOT NULL,
  kind TEXT NOT NULL, message_id TEXT, payload_json TEXT, dedupe_key TEXT, created_at REAL NOT NULL,
  actor_session_id TEXT, provider TEXT, causation_id TEXT, schema_version INTEGER, UNIQUE(task_id, seq));
CREATE TABLE IF NOT EXISTS generations (doc_id TEXT NOT NULL, gen_no INTEGER NOT NULL, sha256 BLOB NOT NULL,
  ts REAL NOT NULL, source TEXT NOT NULL, change_id TEXT, bytes INTEGER NOT NULL, PRIMARY KEY(doc_id, gen_no));
CREATE TABLE IF NOT EXISTS blob_groups (sha256 BLOB NOT NULL, group_id TEXT NOT NULL, PRIMARY KEY(sha256, group_id));
CREATE TABLE IF NOT EXISTS proj_task_summary (task_id TEXT PRIMARY KEY, message_count INTEGER NOT NULL,
  last_seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS proj_meta (task_id TEXT PRIMARY KEY, last_applied_seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS proj_change_files (change_id TEXT NOT NULL, task_id TEXT NOT NULL, path TEXT NOT NULL,
  before_hash TEXT, after_hash TEXT NOT NULL, summary TEXT, PRIMARY KEY(change_id, path));
CREATE INDEX IF NOT EXISTS idx_change_files_lookup ON proj_change_files(path, after_hash);
CREATE TABLE IF NOT EXISTS doc_binding (doc_id TEXT PRIMARY KEY, path TEXT NOT NULL, file_id INTEGER,
  last_sha TEXT, updated_at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS idx_doc_binding_path ON doc_binding(path);
CREATE TABLE IF NOT EXISTS imported_tasks (task_id TEXT PRIMARY KEY, imported_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (session_id TEXT PRIMARY KEY, provider TEXT NOT NULL, cwd TEXT NOT NULL,
  client_version TEXT, first_seen_at REAL NOT NULL, last_seen_at REAL NOT NULL, state TEXT, pid INTEGER,
  pid_started_at REAL, ended_at REAL, vendor_session_id TEXT, form TEXT, arm_max_observed REAL);
CREATE INDEX IF NOT EXISTS idx_sessions_seen ON sessions(last_seen_at);
CREATE TABLE IF NOT EXISTS deliveries (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, round_id TEXT, task_id TEXT,
  session_id TEXT, provider TEXT, transport TEXT NOT NULL, kind TEXT NOT NULL, receipt TEXT,
  created_at REAL NOT NULL, next_attempt_at REAL);
CREATE INDEX IF NOT EXISTS idx_deliveries_thread ON deliveries(thread_id, provider, kind);
CREATE INDEX IF NOT EXISTS idx_deliveries_round ON deliveries(round_id, kind);
CREATE TABLE IF NOT EXISTS migrations (version INTEGER PRIMARY KEY, applied_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS runtime_meta (key TEXT PRIMARY KEY, value TEXT, updated_at REAL NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_vendor ON sessions(provider, vendor_session_id);
INSERT INTO migrations VALUES (1, 1e9), (2, 1e9), (3, 1e9), (4, 1e9), (5, 1e9), (6, 1e9), (7, 1e9), (8, 1e9), (9, 1e9);
PRAGMA user_version = 9;
)SQL";

// The annotation database as the reader application's script makes it, with one draft and one
// delivered annotation in the working folder.
constexpr std::string_view sharedAnnotationScript = R"SQL(PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS annotations (id TEXT PRIMARY KEY, doc_file_id TEXT, doc_path TEXT NOT NULL,
  scope TEXT NOT NULL, quote TEXT, anchor_location INTEGER, anchor_length INTEGER, anchor_prefix TEXT,
  anchor_suffix TEXT, anchor_line INTEGER, instruction TEXT NOT NULL, agent TEXT, created_at REAL NOT NULL,
  updated_at REAL NOT NULL, state TEXT NOT NULL, action TEXT, anchor_json TEXT, attachments_json TEXT,
  anchor_page INTEGER, anchor_container TEXT);
CREATE INDEX IF NOT EXISTS idx_annotations_path ON annotations(doc_path);
CREATE INDEX IF NOT EXISTS idx_annotations_file_id ON annotations(doc_file_id);
CREATE TABLE IF NOT EXISTS annotation_reads (annotation_id TEXT NOT NULL, client TEXT NOT NULL,
  read_at REAL NOT NULL, PRIMARY KEY (annotation_id, client));
CREATE TABLE IF NOT EXISTS annotation_outputs (id TEXT PRIMARY KEY, doc_file_id TEXT, doc_path TEXT NOT NULL,
  client TEXT NOT NULL, summary TEXT NOT NULL, registered_at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS idx_outputs_path ON annotation_outputs(doc_path);
CREATE INDEX IF NOT EXISTS idx_outputs_file_id ON annotation_outputs(doc_file_id);
CREATE TABLE IF NOT EXISTS annotation_output_links (output_id TEXT NOT NULL, annotation_id TEXT NOT NULL,
  PRIMARY KEY (output_id, annotation_id));
CREATE INDEX IF NOT EXISTS idx_output_links_annotation ON annotation_output_links(annotation_id);
INSERT INTO annotations (id, doc_path, scope, instruction, created_at, updated_at, state)
  VALUES ('6F9619FF-8B86-4011-B42D-00C04FC964FF', '{FOLDER}/a.md', 'document', '改短一点', 1700000000, 1700000000, 'draft'),
         ('7A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D', '{FOLDER}/b.md', 'document', '看全文', 1700000100, 1700000100, 'delivered');
)SQL";

// Adds helpers for building databases with the external shell, snapshotting a database with its
// side files, and driving `lirvex mcp` from a file of requests.
class SharedDatabasesTest : public ProgramFixture {
protected:
    // Runs the `sqlite3` shell on the script; its status.
    int sqliteShell(const std::filesystem::path& database, std::string script) const {
        // Every eight-character {FOLDER} placeholder becomes the working folder, so the seeded
        // annotations lie where the commands look.
        for (auto at = script.find("{FOLDER}"); at != std::string::npos; at = script.find("{FOLDER}", at)) {
            script.replace(at, 8, workingFolder());
        }
        // The script goes to a file and reaches the shell by redirection; the database's parent
        // folder is created first because the shell does not create it.
        const auto file = dir.write("script.sql", script);
        std::filesystem::create_directories(database.parent_path());
        const std::string command = "sqlite3 -batch '" + database.string() + "' < '" + file.string() + "' >/dev/null";
        // The std::system status is returned, and callers assert it is zero.
        return std::system(command.c_str());
    }

    // A database file and its side files, as bytes ("" and absent for a missing side file).
    struct Files {
        std::string database;
        bool log = false;
        bool sharedMemory = false;
        std::string logBytes;
        // Defaulted equality compares all four fields, so any changed byte of the database or log,
        // or a side file appearing, makes snapshots differ.
        friend bool operator==(const Files&, const Files&) = default;
    };
    // The log is compared by its bytes, while the shared-memory file is compared only by whether
    // it exists.
    static Files filesOf(const std::filesystem::path& database) {
        Files files;
        files.database = TempDir::read(database);
        const auto log = std::filesystem::path(database.string() + "-wal");
        files.log = std::filesystem::exists(log);
        if (files.log) files.logBytes = TempDir::read(log);
        files.sharedMemory = std::filesystem::exists(database.string() + "-shm");
        return files;
    }
    static std::string schemaOf(const std::filesystem::path& database) {
        // Rows are ordered by name so two snapshots compare equal regardless of creation order.
        return sqliteShellQuery(database, "SELECT type, name, sql FROM sqlite_master ORDER BY name;");
    }

    std::filesystem::path storeFile() const { return storeDirectory() / "store.sqlite"; }

    // `lirvex mcp` answering the lines given on its standard input.
    ProgramRun mcp(const std::string& lines) const {
        dir.write("scratch/requests.jsonl", lines);
        // The shell redirects standard input from requests.jsonl in scratch and then execs the
        // program passed as $0, so the program itself reads the requests.
        return runProgram("/bin/sh", {"-c", "exec \"$0\" mcp < requests.jsonl", LIRVEX_PROGRAM}, variables(),
                          scratch());
    }
};

TEST_F(SharedDatabasesTest, CommandsThatOnlyReadLeaveDatabasesOfTheCurrentVersionByteForByte) {
    ASSERT_EQ(sqliteShell(storeFile(), std::string(sharedStoreScript)), 0);
    ASSERT_EQ(sqliteShell(annotationDatabase(), std::string(sharedAnnotationScript)), 0);
    // Snapshots taken right after creation; every later check compares against these.
    const Files store = filesOf(storeFile());
    const Files annotations = filesOf(annotationDatabase());
    // The shell checkpointed and removed its log when it closed: only the database files are there.
    ASSERT_FALSE(store.log || store.sharedMemory || annotations.log || annotations.sharedMemory);

    // The commands are meant only to read. The wait is capped at one second so the test stays
    // short.
    const std::vector<std::vector<std::string>> commands = {
        {"annotations", "list"},
        {"annotations", "list", "--json"},
        {"annotations", "list", "--unread", "--client", "codex"},
        {"doctor"},
        {"doctor", "--json"},
        {"wake", "wait", "--max-seconds", "1", "--session", "s-1", "--provider", "codex"},
    };
    for (const auto& command : commands) {
        std::string name;
        for (const auto& word : command) name += " " + word;
        const auto run = lirvex(command);
        // Each command is compared against the original snapshots, not the previous state, so a
        // change by any earlier command also shows up here.
        EXPECT_TRUE(filesOf(storeFile()) == store) << "lirvex" << name << " changed the store\n" << run.error;
        EXPECT_TRUE(filesOf(annotationDatabase()) == annotations)
            << "lirvex" << name << " changed the annotation database\n" << run.error;
        // A writer lock file left next to the store would mean the command took the writing path.
        EXPECT_FALSE(std::filesystem::exists(storeFile().string() + "-writer.lock")) << name;
    }

    // The MCP server registers its session in the store, as it must; the annotation tools read.
    const std::string storeSchema = schemaOf(storeFile());
    // A full exchange: initialize, the initialized notification, a listing of the working folder's
    // annotations, then a capabilities query.
    const auto run = mcp(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_annotations","arguments":{"directory":")" +
        workingFolder() +
        R"("}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_capabilities","arguments":{}}})"
        "\n");
    // Answers to both tool calls must appear, so the session really reached the annotation tools
    // before the databases are checked.
    EXPECT_NE(run.output.find(R"("id":2)"), std::string::npos) << run.output << run.error;
    EXPECT_NE(run.output.find(R"("id":3)"), std::string::npos) << run.output << run.error;
    EXPECT_TRUE(filesOf(annotationDatabase()) == annotations) << run.error;
    EXPECT_EQ(schemaOf(storeFile()), storeSchema);
    // Registering a session must not raise the store's version.
    EXPECT_EQ(sqliteShellQuery(storeFile(), "PRAGMA user_version;"), "9\n");
}

// Opens the store in place and checks which schema objects each kind of operation adds.
TEST_F(SharedDatabasesTest, TheAdditionsComeWithTheFirstWriteThatNeedsThem) {
    ASSERT_EQ(sqliteShell(storeFile(), std::string(sharedStoreScript)), 0);
    const std::string partsSchema = schemaOf(storeFile());
    // The role is cliAppend, and the session predicate accepts every row.
    auto store = std::make_unique<CollabStore>(storeDirectory(), CollabStoreRole::cliAppend,
                                               [](const CollabSessionRow&) { return true; });
    // Reads, and a single-statement write, add nothing.
    EXPECT_TRUE(store->openSessions().empty());
    store->registerSession({.sessionID = "s", .provider = "codex", .cwd = "/w", .at = 1});
    EXPECT_EQ(schemaOf(storeFile()), partsSchema);
    // The first action written brings the indexes that find actions and their file rows.
    store->appendAction("t", CollabActionKind::ack, std::nullopt, "{}", std::nullopt, std::nullopt, 2);
    EXPECT_EQ(sqliteShellQuery(storeFile(), "SELECT name FROM sqlite_master WHERE name IN ('idx_actions_change_recorded', "
                                  "'idx_change_files_task', 'settled_marks') ORDER BY name;"),
              "idx_actions_change_recorded\nidx_change_files_task\n");
    // The settled marks come when there is a first mark to keep.
    EXPECT_THROW(store->settledMark("codex", "/a.sqlite"), CollabStoreError);
    store->addSettledMarks();
    // Twelve objects are expected once marks are added: ledger_epoch, settled_marks and every
    // object whose name starts with ledger_epoch_.
    EXPECT_EQ(sqliteShellQuery(storeFile(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('ledger_epoch', 'settled_marks') "
                                  "OR name LIKE 'ledger_epoch_%';"),
              "12\n");
    // A freshly added mark table reads back as zero with no value.
    EXPECT_EQ(store->settledMark("codex", "/a.sqlite"), (CollabStore::SettledMarkRead{0, std::nullopt}));
}

TEST_F(SharedDatabasesTest, ADamagedDatabaseIsAnErrorNotAnEmptyList) {
    // Enough annotations in the working folder to fill some fifty pages, then ten of them garbage.
    std::string script(sharedAnnotationScript);
    // 400 extra rows, each with a 400-character instruction, spread the table over many 4096-byte
    // pages. The IDs get a zero-padded twelve-digit tail, so i = 7 ends in 000000000007. Their
    // times follow the two seeded rows.
    script += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)\n"
              "INSERT INTO annotations (id, doc_path, scope, instruction, created_at, updated_at, state)\n"
              "SELECT printf('00000000-0000-4000-8000-%012d', i), '{FOLDER}/c.md', 'document', "
              "printf('%.400c', 'x'), 1700000200 + i, 1700000200 + i, 'draft' FROM n;\n";
    ASSERT_EQ(sqliteShell(annotationDatabase(), script), 0);
    {
        // Opening for both input and output does not truncate the file, so only the overwritten
        // ranges change.
        std::fstream file(annotationDatabase(), std::ios::in | std::ios::out | std::ios::binary);
        const std::string garbage(4096, '\x5a');
        for (int page = 20; page < 30; ++page) {
            // Page 20 starts at byte 81920. Pages 20 to 29 (bytes 81920 to 122879) are overwritten
            // while the first page with the header stays intact, so the file still opens.
            file.seekp(static_cast<std::streamoff>(page) * 4096);
            file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        }
    }
    // A failed integrity check confirms the damage landed inside live pages before the commands
    // are judged.
    ASSERT_NE(sqliteShellQuery(annotationDatabase(), "PRAGMA integrity_check;"), "ok\n");

    for (const auto& command : {std::vector<std::string>{"annotations", "list"},
                                                   std::vector<std::string>{"annotations", "list", "--json"}}) {
        const auto run = lirvex(command);
        // The text and JSON listings must both fail with a nonzero status, no output, and SQLite's
        // "malformed" wording in the error.
        EXPECT_NE(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output, "");
        EXPECT_NE(run.error.find("malformed"), std::string::npos) << run.error;
    }
}

}  // namespace
}  // namespace lirvex::test
