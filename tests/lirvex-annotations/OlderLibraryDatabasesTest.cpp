#include "tests/lirvex-annotations/AnnotationsProgramSupport.h"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <string_view>

namespace lirvex::test {
namespace {

// An SQLite older than the linked one, as other programs sharing these files may still run:
// Debian's shell, asked by its full path, so that no newer shell on the PATH can stand in for it.
constexpr std::string_view olderLibraryShell = "/usr/bin/sqlite3";

// What the 100-byte database header says about the file's format (the file format document's
// offsets, big-endian).
struct OlderLibraryHeader {
    std::uint32_t pageSize = 0;           // offset 16, two bytes; 1 stands for 65536
    int writeVersion = 0;                 // offset 18: 1 rollback journal, 2 write-ahead log
    int readVersion = 0;                  // offset 19: the same
    std::uint32_t changeCounter = 0;      // offset 24
    std::uint32_t pageCount = 0;          // offset 28: the file's size in pages
    std::uint32_t schemaFormat = 0;       // offset 44
    std::uint32_t textEncoding = 0;       // offset 56: 1 UTF-8
    std::uint32_t versionValidFor = 0;    // offset 92: the change counter the size above goes with
    std::uint32_t lastWriterVersion = 0;  // offset 96: the library that last counted a change
};

OlderLibraryHeader olderLibraryHeaderOf(const std::filesystem::path& database) {
    std::ifstream file(database, std::ios::binary);
    unsigned char bytes[100] = {};
    file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    EXPECT_EQ(file.gcount(), 100) << database;
    auto bigEndian = [&](int at, int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 8) | bytes[at + i];
        return value;
    };
    return {.pageSize = bigEndian(16, 2),
            .writeVersion = bytes[18],
            .readVersion = bytes[19],
            .changeCounter = bigEndian(24, 4),
            .pageCount = bigEndian(28, 4),
            .schemaFormat = bigEndian(44, 4),
            .textEncoding = bigEndian(56, 4),
            .versionValidFor = bigEndian(92, 4),
            .lastWriterVersion = bigEndian(96, 4)};
}

// One database as the older library left it, read before this library touches it again.
struct OlderLibraryFacts {
    std::string schema;
    std::string userVersion;
    OlderLibraryHeader header;
};

// One of the two databases: where it lies, and how the older shell reads the rows this library
// wrote into it.
struct OlderLibraryDatabase {
    std::string name;
    std::filesystem::path file;
    std::string newRowsQuery;
    std::string newRows;
};

class OlderLibraryDatabasesTest : public ProgramFixture {
protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        if (!std::filesystem::exists(olderLibraryShell)) {
            GTEST_SKIP() << olderLibraryShell << " is not installed: no older library to hold the files to";
        }
        const auto version = olderShell(":memory:", {"SELECT sqlite_version();"});
        const auto number = SQLiteRuntime::versionNumber(version.output.substr(0, version.output.find('\n')));
        if (!number || *number >= SQLiteRuntime::versionNumber()) {
            GTEST_SKIP() << olderLibraryShell << " runs SQLite " << version.output << version.error
                         << "which is not older than the linked " << SQLiteRuntime::version();
        }
        olderVersionNumber = *number;
    }

    std::filesystem::path storeFile() const { return storeDirectory() / "store.sqlite"; }

    // The older shell on the database, each argument an SQL text or a dot-command, stopping at the
    // first error; no resource file of the person's is read.
    ProgramRun olderShell(const std::string& database, const std::vector<std::string>& commands) const {
        std::vector<std::string> arguments = {"-init", "/dev/null", "-batch", "-bail", database};
        arguments.insert(arguments.end(), commands.begin(), commands.end());
        return runProgram(std::string(olderLibraryShell), arguments, variables(), scratch());
    }
    // What the older shell prints for a query, its errors included so that a refusal shows.
    std::string olderAnswer(const std::filesystem::path& database, const std::string& query) const {
        const auto run = olderShell(database.string(), {query});
        return run.output + run.error;
    }
    std::string olderSchema(const std::filesystem::path& database) const {
        return olderAnswer(database, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name;");
    }

    // Both databases as this library makes them, each with a row of its own, in a folder apart.
    void makeWithThisLibrary() {
        {
            AnnotationStore made(dir / "made/annotations.sqlite", AnnotationStoreRole::app);
            auto submitted = awaitCompletion<Result<Annotation, AnnotationStoreError>>([&](auto done) {
                made.submit({{workingFolder() + "/a.md", std::nullopt}, AnnotationScope::document(), "改短一点",
                             std::nullopt, std::nullopt, {}},
                            1700000000, AnnotationState::delivered, done);
            });
            ASSERT_TRUE(submitted.ok());
            madeAnnotationID = submitted.value().id;
        }
        CollabStore made(dir / "made/store", CollabStoreRole::app, [](const CollabSessionRow&) { return true; });
        made.declareTask("t-made", "旧任务", std::nullopt, std::nullopt, 1700000000);
    }

    // Rewrites the database through the older library, every page of it: the dump loaded into a
    // new file, the version number the dump leaves out set again, in write-ahead-log mode, and
    // then `rows` written by the same shell. Answers what the older library left.
    OlderLibraryFacts rebuildWithOlderLibrary(const std::filesystem::path& made, const std::filesystem::path& rebuilt,
                                              const std::string& rows) {
        const auto version = olderShell(made.string(), {"PRAGMA user_version;"});
        const auto dump = olderShell(made.string(), {".dump"});
        EXPECT_EQ(dump.exitCode, 0) << dump.error;
        const auto dumpFile = dir.write("dump.sql", dump.output);
        std::filesystem::create_directories(rebuilt.parent_path());
        const auto load = olderShell(rebuilt.string(), {".read '" + dumpFile.string() + "'",
                                                        "PRAGMA user_version = " + version.output + ";",
                                                        "PRAGMA journal_mode = WAL;", rows});
        EXPECT_EQ(load.exitCode, 0) << load.error;
        EXPECT_EQ(load.error, "");

        // The shell put its log back into the file when it closed: the header read is the whole story.
        EXPECT_FALSE(std::filesystem::exists(rebuilt.string() + "-wal")) << rebuilt;
        OlderLibraryFacts facts{olderSchema(rebuilt), olderAnswer(rebuilt, "PRAGMA user_version;"),
                                olderLibraryHeaderOf(rebuilt)};
        EXPECT_EQ(facts.schema, olderSchema(made)) << "the rebuilt file lost part of the schema";
        EXPECT_EQ(facts.userVersion, version.output);
        EXPECT_EQ(facts.header.lastWriterVersion, static_cast<std::uint32_t>(olderVersionNumber))
            << "the older library was not the last to write " << rebuilt;
        EXPECT_EQ(facts.header.writeVersion, 2);
        EXPECT_EQ(facts.header.schemaFormat, 4u);
        return facts;
    }

    // Both databases made by this library and rebuilt by the older one, the older shell adding a
    // delivered annotation (as the reader application's own statement does) and a runtime fact.
    void prepareOlderDatabases() {
        makeWithThisLibrary();
        if (HasFatalFailure()) return;
        olderAnnotations = rebuildWithOlderLibrary(
            dir / "made/annotations.sqlite", annotationDatabase(),
            "INSERT INTO annotations (id, doc_path, scope, instruction, created_at, updated_at, state) VALUES ('" +
                shellAnnotationID + "', '" + workingFolder() +
                "/b.md', 'document', '看全文', 1700000100, 1700000100, 'delivered');");
        olderStore = rebuildWithOlderLibrary(
            dir / "made/store/store.sqlite", storeFile(),
            "INSERT INTO runtime_meta (key, value, updated_at) VALUES ('older_shell_note', '旧版写的', 1700000100);");
        // The reader application holds both open from here on, as it does while commands run; so
        // no shell that closes later is the last connection and folds the log back itself.
        ASSERT_EQ(collab().runtimeMeta("older_shell_note"), "旧版写的");
        ASSERT_TRUE(annotations().annotationSync(madeAnnotationID).ok());
    }

    // The reader application folds the logs the commands left into the files, so that every page
    // they wrote, the header's among them, now lies in the file this library wrote.
    void foldLogsWithThisLibrary() {
        EXPECT_FALSE(collab().checkpointWAL().busy);
        const auto folded = annotations().checkpointWALSync();
        ASSERT_TRUE(folded.ok());
        EXPECT_FALSE(folded.value().busy);
    }

    struct OlderLibraryCheck {
        const OlderLibraryDatabase& database;
        const OlderLibraryFacts& before;
    };

    // The older library still takes each file as its own: it reads the rows this library wrote,
    // first through the log and again from the file once the log is folded in, and finds the
    // file whole, with the same schema, version and format. Answers the headers as this library
    // left them.
    std::vector<OlderLibraryHeader> expectStillTheOlderLibrarysFiles(const std::vector<OlderLibraryCheck>& checks) {
        for (const auto& [database, before] : checks) {
            SCOPED_TRACE(database.name);
            const std::filesystem::path log = database.file.string() + "-wal";
            EXPECT_TRUE(std::filesystem::exists(log) && std::filesystem::file_size(log) > 0) << "nothing in the log";
            EXPECT_EQ(olderAnswer(database.file, database.newRowsQuery), database.newRows) << "read through the log";
        }
        foldLogsWithThisLibrary();
        std::vector<OlderLibraryHeader> headers;
        for (const auto& [database, before] : checks) {
            SCOPED_TRACE(database.name);
            const auto header = olderLibraryHeaderOf(database.file);
            // Whatever this library wrote of the header, the format is the one the older library wrote.
            EXPECT_EQ(header.writeVersion, 2);
            EXPECT_EQ(header.readVersion, 2);
            EXPECT_EQ(header.schemaFormat, 4u);
            EXPECT_EQ(header.pageSize, before.header.pageSize);
            EXPECT_EQ(header.textEncoding, before.header.textEncoding);
            // The size in the header, which older readers trust while the change counter matches.
            EXPECT_EQ(header.changeCounter, header.versionValidFor);
            const std::uintmax_t pageBytes = header.pageSize == 1 ? 65536 : header.pageSize;
            EXPECT_EQ(header.pageCount * pageBytes, std::filesystem::file_size(database.file));
            headers.push_back(header);

            EXPECT_EQ(olderAnswer(database.file, "PRAGMA integrity_check;"), "ok\n");
            EXPECT_EQ(olderAnswer(database.file, "PRAGMA user_version;"), before.userVersion);
            // Files this library made carry every addition it makes to older files already (the
            // first write's indexes, the settled marks, the delivered epoch): nothing may be added.
            EXPECT_EQ(olderSchema(database.file), before.schema);
            EXPECT_EQ(olderAnswer(database.file, database.newRowsQuery), database.newRows) << "read from the file";
        }
        return headers;
    }

    static std::string upperCased(std::string text) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    int olderVersionNumber = 0;
    std::string madeAnnotationID;
    const std::string shellAnnotationID = "7A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    OlderLibraryFacts olderAnnotations;
    OlderLibraryFacts olderStore;
};

TEST_F(OlderLibraryDatabasesTest, TheProgramWorksOnThemAndTheOlderLibraryReadsWhatItWrote) {
    prepareOlderDatabases();
    if (HasFatalFailure()) return;
    dir.write("scratch/report.md", "# 周报\n");

    // Rows of both writers are there to read.
    const auto listed = lirvex({"annotations", "list", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.error;
    EXPECT_NE(listed.output.find(madeAnnotationID), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find(shellAnnotationID), std::string::npos) << listed.output;
    // A pickup of the older shell's annotation goes into the store, an output into the annotations.
    const auto got = lirvex({"annotations", "get", shellAnnotationID, "--client", "codex", "--session", "s-older"});
    ASSERT_EQ(got.exitCode, 0) << got.error;
    EXPECT_NE(got.output.find("看全文"), std::string::npos) << got.output;
    const auto registered =
        lirvex({"outputs", "register", "report.md", "--summary", "周报", "--annotation", madeAnnotationID, "--client",
                "codex"});
    ASSERT_EQ(registered.exitCode, 0) << registered.error;

    const OlderLibraryDatabase storeCase{
        "collaboration store", storeFile(),
        "SELECT upper(thread_id), provider, session_id, transport, kind FROM deliveries;",
        shellAnnotationID + "|codex|s-older|pull|confirmed\n"};
    const OlderLibraryDatabase annotationCase{
        "annotation database", annotationDatabase(),
        "SELECT o.doc_path, o.client, o.summary, upper(l.annotation_id) FROM annotation_outputs o "
        "JOIN annotation_output_links l ON l.output_id = o.id;",
        workingFolder() + "/report.md|codex|周报|" + upperCased(madeAnnotationID) + "\n"};
    expectStillTheOlderLibrarysFiles({{storeCase, olderStore}, {annotationCase, olderAnnotations}});
}

TEST_F(OlderLibraryDatabasesTest, TheCommandLineStoresReadAndWriteThemAsTheyAre) {
    prepareOlderDatabases();
    if (HasFatalFailure()) return;
    // Rows long enough to need pages of their own: the files grow, so this library writes the
    // header again.
    const std::string longText(12000, 'x');

    CollabStore store(storeDirectory(), CollabStoreRole::cliAppend, [](const CollabSessionRow&) { return true; });
    EXPECT_EQ(store.taskSnapshot("t-made").title, "旧任务");
    EXPECT_EQ(store.runtimeMeta("older_shell_note"), "旧版写的");
    EXPECT_EQ(store.declareTask("t-child", "子任务", std::string("t-made"), std::nullopt, 1700000200), "t-child");
    EXPECT_EQ(store.taskSnapshot("t-child").parentTaskID, "t-made");
    store.appendAction("t-child", CollabActionKind::outputRegistered, std::nullopt, R"({"note":")" + longText + R"("})",
                       std::nullopt, std::nullopt, 1700000300);

    AnnotationStore annotationStore(annotationDatabase(), AnnotationStoreRole::cli);
    const auto older = annotationStore.annotationSync(shellAnnotationID);
    ASSERT_TRUE(older.ok());
    EXPECT_EQ(older.value().instruction, "看全文");
    const auto submitted = awaitCompletion<Result<Annotation, AnnotationStoreError>>([&](auto done) {
        annotationStore.submit({{workingFolder() + "/c.md", std::nullopt}, AnnotationScope::document(),
                                "再补一句" + longText, std::nullopt, "codex", {}},
                               1700000300, AnnotationState::delivered, done);
    });
    ASSERT_TRUE(submitted.ok());
    const auto underFolder = annotationStore.annotationsUnderDirectorySync(workingFolder(), 10);
    ASSERT_TRUE(underFolder.ok());
    EXPECT_EQ(underFolder.value().size(), 3u);

    const OlderLibraryDatabase storeCase{
        "collaboration store", storeFile(),
        "SELECT task_id, kind, json_extract(payload_json, '$.title'), length(json_extract(payload_json, '$.note')) "
        "FROM actions ORDER BY task_id, seq;",
        "t-child|task_declared|子任务|\nt-child|output_registered||12000\nt-made|task_declared|旧任务|\n"};
    const OlderLibraryDatabase annotationCase{
        "annotation database", annotationDatabase(),
        "SELECT doc_path, substr(instruction, 1, 4), length(instruction), agent, state FROM annotations "
        "ORDER BY created_at;",
        workingFolder() + "/a.md|改短一点|4||delivered\n" + workingFolder() + "/b.md|看全文|3||delivered\n" +
            workingFolder() + "/c.md|再补一句|12004|codex|delivered\n"};
    const auto headers =
        expectStillTheOlderLibrarysFiles({{storeCase, olderStore}, {annotationCase, olderAnnotations}});
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_GT(headers[0].pageCount, olderStore.header.pageCount) << "this library wrote no header of the store";
    EXPECT_GT(headers[1].pageCount, olderAnnotations.header.pageCount)
        << "this library wrote no header of the annotation database";
}

}  // namespace
}  // namespace lirvex::test
