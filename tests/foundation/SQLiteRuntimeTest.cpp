/*
 * Tests the wrapper around the linked SQLite library and the SQLiteDatabase behaviour the stores
 * rely on. The wrapper parts covered are turning dotted version text into one number, the baseline
 * and bundled-build checks, and WAL checkpointing while another connection reads. Most tests open
 * a fresh database file inside a TempDir. Transactions are checked by counting rows after a body
 * commits, fails or throws, and then by checking that no transaction or writer's turn is left
 * open. Queued writers coordinate through a lock file beside the database named with the suffix
 * "-writer.lock", whose file mode and handling of links are checked here too.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace lirvex {
namespace {

// The cases show the numbering: "3.51.3" gives 3 × 1,000,000 + 51 × 1,000 + 3 = 3051003. An empty
// field between dots is skipped, so "3..51.3" reads like "3.51.3", and a leading plus is accepted.
// Exactly three numeric parts are required, and the second and third must stay below 1000, so
// "3.1000.1" is refused rather than spilling into the next part.
TEST(SQLiteRuntimeTest, ParsesVersionTexts) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {"3.51.3", 3051003}, {"3.53.4", 3053004}, {"3..51.3", 3051003}, {"+3.51.3", 3051003},
        {"3.51", std::nullopt}, {"3.51.3.1", std::nullopt}, {"3.1000.1", std::nullopt},
        {"3.1.1000", std::nullopt}, {"3.5a.1", std::nullopt}, {"", std::nullopt}, {"3.-1.0", std::nullopt},
        {"3.999.999", 3999999}, {"...", std::nullopt},
    };
    // Streaming the text names the failing case in the report.
    for (const auto& c : cases) EXPECT_EQ(SQLiteRuntime::versionNumber(c.text), c.expected) << c.text;
}

// The constant must agree with parsing baselineVersion. Since 3.51.2 falls short and 3.51.3 meets
// it, the baseline number is 3051003. isBundledBuild accepts only the exact release text, so a
// fourth component fails.
TEST(SQLiteRuntimeTest, BaselineAndBundledBuild) {
    EXPECT_EQ(SQLiteRuntime::baselineVersionNumber, *SQLiteRuntime::versionNumber(SQLiteRuntime::baselineVersion));
    EXPECT_FALSE(SQLiteRuntime::meetsBaseline(*SQLiteRuntime::versionNumber("3.51.2")));
    EXPECT_TRUE(SQLiteRuntime::meetsBaseline(*SQLiteRuntime::versionNumber("3.51.3")));
    EXPECT_TRUE(SQLiteRuntime::meetsBaseline(*SQLiteRuntime::versionNumber("3.60.0")));
    EXPECT_TRUE(SQLiteRuntime::isBundledBuild("3.53.4"));
    EXPECT_FALSE(SQLiteRuntime::isBundledBuild("3.53.4.1"));
    // What the linked library reports is told truthfully.
    EXPECT_EQ(SQLiteRuntime::version(), sqlite3_libversion());
    // The argument-free forms read the running library, so they are compared with the sqlite3
    // calls themselves rather than with fixed values.
    EXPECT_EQ(SQLiteRuntime::meetsBaseline(), sqlite3_libversion_number() >= 3051003);
}

// Pins the exact bundled release and its source id. Changing the bundled SQLite means updating all
// these expected values together.
TEST(SQLiteRuntimeTest, TheProgramsRunOnTheReleaseTheyAreBuiltWith) {
    // The library linked is SQLite's own 3.53.4, not the system's older one, whatever is installed.
    EXPECT_EQ(SQLiteRuntime::version(), "3.53.4");
    EXPECT_EQ(SQLiteRuntime::versionNumber(), 3053004);
    EXPECT_EQ(SQLiteRuntime::sourceID(),
              "2026-07-24 19:02:57 bf7c7f30031888f4e796e429ab3978879485813aaca6f641c7b33e4e09459bcc");
    EXPECT_TRUE(SQLiteRuntime::isBundledBuild());
    EXPECT_TRUE(SQLiteRuntime::meetsBaseline());

    // Built with what the stores rely on: connections used from several threads (each confined
    // to one at a time), and the column metadata the annotation store's migration asks for.
    auto db = SQLiteDatabase::open(":memory:");
    std::vector<std::string> options;
    db.readRows("PRAGMA compile_options;", [](SQLiteStatement&) {},
                [&](SQLiteStatement& row) { options.push_back(row.text(0)); });
    for (const char* option : {"THREADSAFE=1", "ENABLE_COLUMN_METADATA"}) {
        EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
    }
    // A value of 1 is SQLite's serialized threading mode, matching the THREADSAFE=1 option found
    // above.
    EXPECT_EQ(sqlite3_threadsafe(), 1);
}

// A checkpoint run while another connection still holds an older snapshot is reported as busy
// rather than as an error. Once the reader ends, the log can be truncated.
TEST(SQLiteRuntimeTest, CheckpointIsBusyWhileAnotherConnectionReads) {
    test::TempDir dir;
    std::string path = (dir / "wal.sqlite").string();
    auto writer = SQLiteDatabase::open(path);
    writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    // A new connection starts with SQLite's default of 1000 pages. Turning autocheckpoint off
    // keeps the later insert in the log, so the manual checkpoints have frames to handle.
    EXPECT_EQ(SQLiteRuntime::walAutocheckpointPages(writer.handle()), 1000);
    writer.exec("PRAGMA wal_autocheckpoint=0;");
    EXPECT_EQ(SQLiteRuntime::walAutocheckpointPages(writer.handle()), 0);

    auto reader = SQLiteDatabase::open(path);
    // A deferred BEGIN takes no snapshot until the first read, so the step below is what pins the
    // reader to the log's current state.
    reader.exec("BEGIN;");
    auto read = reader.prepare("SELECT x FROM t;");
    ASSERT_TRUE(read.step());
    // This insert lands after the reader's snapshot, so the checkpoint cannot copy it back while
    // the reader still needs the older pages.
    writer.exec("INSERT INTO t VALUES (2);");

    auto busy = SQLiteRuntime::checkpointWAL(writer.handle());
    // Busy comes back as a successful result with the flag set, not as a failed result.
    ASSERT_TRUE(busy.ok());
    EXPECT_TRUE(busy->busy);

    // Replacing the stepped statement with an empty one leaves the reader nothing in progress
    // before COMMIT ends its snapshot.
    read = SQLiteStatement();
    reader.exec("COMMIT;");
    auto done = SQLiteRuntime::checkpointWAL(writer.handle());
    ASSERT_TRUE(done.ok()) << done.error();
    // Not busy, and both counts are zero, because the log was emptied.
    EXPECT_EQ(*done, (SQLiteWALCheckpoint{false, 0, 0}));  // truncated to nothing
}

// The string is built with an explicit length of 3, so it keeps its NUL. The cast to BLOB makes
// length() count bytes, proving that binding passed all three bytes rather than stopping at the
// NUL.
TEST(SQLiteTest, TextKeepsEmbeddedNulAndTransactionsRollBack) {
    test::TempDir dir;
    auto db = SQLiteDatabase::open((dir / "db.sqlite").string());
    db.exec("CREATE TABLE t(v TEXT);");
    const std::string withNul("a\0b", 3);
    db.prepare("INSERT INTO t VALUES (?1);").bind(1, withNul).step();
    auto select = db.prepare("SELECT v, length(CAST(v AS BLOB)) FROM t;");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.text(0), withNul);
    EXPECT_EQ(select.int64(1), 3);

    // The body's insert runs inside the transaction. The throw must roll it back and still
    // propagate out of immediateTransaction, leaving only the first row.
    EXPECT_THROW(db.immediateTransaction([&] {
        db.exec("INSERT INTO t VALUES ('x');");
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    auto count = db.prepare("SELECT COUNT(*) FROM t;");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.int64(0), 1);
}

// Starts at -1, so a query that yields no row shows as -1 instead of a misleading 0.
std::int64_t rowCount(SQLiteDatabase& db) {
    std::int64_t count = -1;
    db.readRows("SELECT COUNT(*) FROM t;", [](SQLiteStatement&) {}, [&](SQLiteStatement& s) { count = s.int64(0); });
    return count;
}

// Reads inside one read transaction see one snapshot; one left by a throw does not keep the
// connection inside it (a later BEGIN would fail, and the log could never be checkpointed).
TEST(SQLiteTest, AReadTransactionHoldsOneSnapshotAndEndsAlsoOnAThrow) {
    test::TempDir dir;
    const std::string path = (dir / "snap.sqlite").string();
    auto reader = SQLiteDatabase::open(path);
    reader.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('a');");
    auto writer = SQLiteDatabase::open(path);
    {
        // The first read inside the block fixes the snapshot, so the second count still sees 1 row
        // although the writer has committed 'b'.
        SQLiteReadTransaction snapshot(reader);
        EXPECT_EQ(rowCount(reader), 1);
        writer.exec("INSERT INTO t VALUES ('b');");
        EXPECT_EQ(rowCount(reader), 1);
        // Ending the read explicitly lets the next count, outside the block, see the writer's row.
        snapshot.commit();
    }
    EXPECT_EQ(rowCount(reader), 2);
    // The throw destroys the transaction object without a commit, so its destructor alone has to
    // end the read.
    EXPECT_THROW(
        {
            SQLiteReadTransaction snapshot(reader);
            EXPECT_EQ(rowCount(reader), 2);
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    // sqlite3_get_autocommit is nonzero only when no transaction is open on the connection.
    EXPECT_TRUE(sqlite3_get_autocommit(reader.handle()));
    writer.exec("INSERT INTO t VALUES ('c');");
    // Seeing the new third row shows the reader is no longer held to the old snapshot.
    EXPECT_EQ(rowCount(reader), 3);
}

// immediateTransaction hands back the body's Result and commits only when it is ok. A throw, an
// SQLiteError raised partway through the body, or a failure answer each roll back the body's
// insert.
TEST(SQLiteTest, AnImmediateTransactionCommitsOnlyABodyThatSucceeds) {
    test::TempDir dir;
    // With queueWriters, each immediate transaction also takes the writers' turn through the lock
    // file, so a turn left held would make the check at the end of the loop fail.
    auto db = SQLiteDatabase::openStore((dir / "db.sqlite").string(), {.queueWriters = true});
    db.exec("CREATE TABLE t(v TEXT);");
    using Answer = Result<int, std::string>;
    struct Case {
        const char* name;
        std::function<Answer()> body;
        std::int64_t rowsAfter;
    };
    const Case cases[] = {
        {"throws", [&]() -> Answer {
             db.exec("INSERT INTO t VALUES ('a');");
             throw std::runtime_error("boom");
         }, 0},
        {"throws SQLiteError", [&]() -> Answer {
             db.exec("INSERT INTO t VALUES ('a');");
             db.exec("INSERT INTO no_such_table VALUES (1);");
             return 1;
         }, 0},
        {"answers a failure", [&]() -> Answer {
             db.exec("INSERT INTO t VALUES ('a');");
             return failure(std::string("refused"));
         }, 0},
        {"answers a value", [&]() -> Answer {
             db.exec("INSERT INTO t VALUES ('a');");
             return 7;
         }, 1},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty table, so rowsAfter counts only that case's own insert.
        db.exec("DELETE FROM t;");
        // Throwing bodies never produce an answer. The exception is swallowed so that the row
        // count and the reopen check still run for them.
        try {
            auto answer = db.immediateTransaction(c.body);
            // Only the value case is expected to be ok, and it is the one case that leaves a row.
            EXPECT_EQ(answer.ok(), c.rowsAfter == 1) << c.name;
        } catch (const std::exception&) {
        }
        EXPECT_EQ(rowCount(db), c.rowsAfter) << c.name;
        // Nothing stays open: neither the transaction nor the writers' turn.
        EXPECT_NO_THROW(db.immediateTransaction([] {})) << c.name;
    }
}

// A read that fails is an error with the database's message, never a shorter list that looks
// whole.
TEST(SQLiteTest, ReadRowsThrowsWhenAReadFails) {
    test::TempDir dir;
    auto db = SQLiteDatabase::open((dir / "db.sqlite").string());
    db.exec("CREATE TABLE t(v); INSERT INTO t VALUES ('1'), ('2'), ('{');");
    std::vector<std::int64_t> seen;
    auto collect = [&](SQLiteStatement& s) { seen.push_back(s.int64(0)); };
    // Returns the SQLiteError text, or "<no error>" when nothing was thrown, so a missing throw
    // shows up as a mismatched message.
    auto messageOf = [&](std::string_view sql, auto bind) -> std::string {
        try {
            db.readRows(sql, bind, collect);
        } catch (const SQLiteError& error) {
            return error.what();
        }
        return "<no error>";
    };
    EXPECT_EQ(messageOf("SELECT v FROM nowhere;", [](SQLiteStatement&) {}), "no such table: nowhere");
    // The statement has one parameter, so binding index 9 fails before any step, and no row
    // reaches collect.
    EXPECT_EQ(messageOf("SELECT v FROM t WHERE v = ?1;", [](SQLiteStatement& s) { s.bind(9, 1); }),
              "column index out of range");
    EXPECT_TRUE(seen.empty());
    // The third row is no JSON: reading it fails while stepping, after the first two.
    EXPECT_EQ(messageOf("SELECT json_extract(v, '$') FROM t ORDER BY rowid;", [](SQLiteStatement&) {}),
              "malformed JSON");
    // The first two rows go to the row callback before the third step fails. The caller still gets
    // the exception and must not treat these rows as the whole result.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

// A file that does not open says why, in the system's words, after SQLite's own.
TEST(SQLiteTest, AFailedOpenCarriesTheSystemsReason) {
    test::TempDir dir;
    // A plain file in the way makes a path below it fail as "not a directory" rather than as
    // missing.
    dir.write("plain-file", "not a folder");
    struct Case {
        std::string name;
        std::filesystem::path file;
        std::string message;
    };
    const Case cases[] = {
        {"below a plain file", dir / "plain-file/db.sqlite", "unable to open database file: Not a directory"},
        {"in a missing folder", dir / "missing/db.sqlite", "unable to open database file: No such file or directory"},
    };
    // Both cases carry the same SQLITE_CANTOPEN code. Only the system's reason, appended after ":
    // ", tells them apart.
    for (const auto& c : cases) {
        std::string message = "<no error>";
        int code = SQLITE_OK;
        try {
            SQLiteDatabase::open(c.file.string());
        } catch (const SQLiteError& error) {
            message = error.what();
            code = error.code();
        }
        EXPECT_EQ(code, SQLITE_CANTOPEN) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
}

TEST(SQLiteTest, QueuedWritersTakeTurnsWithinTheBusyTimeout) {
    test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    // The short 50 ms busy timeout keeps the refused second writer's wait brief.
    const SQLiteStoreOptions options{.busyTimeoutMilliseconds = 50, .queueWriters = true};
    auto first = SQLiteDatabase::openStore(path, options);
    auto second = SQLiteDatabase::openStore(path, options);
    first.exec("CREATE TABLE t(v);");

    // Held through a unique_ptr so the helper thread can later commit and destroy it.
    auto holding = std::make_unique<SQLiteImmediateTransaction>(first);
    first.exec("INSERT INTO t VALUES (1);");
    struct stat info {};
    // The lock file exists beside the database while a writer holds its turn, and it is created
    // readable and writable by the owner only.
    ASSERT_EQ(::stat((path + "-writer.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    try {
        // This has to wait for first's turn. After 50 ms it gives up with SQLITE_BUSY and SQLite's
        // own message instead of starting a second write.
        second.immediateTransaction([&] { second.exec("INSERT INTO t VALUES (2);"); });
        ADD_FAILURE() << "a second writer began while the first held its turn";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.code(), SQLITE_BUSY);
        EXPECT_STREQ(error.what(), "database is locked");
    }
    // Reading takes no writer's turn, and first's insert is not yet committed, so second counts 0.
    EXPECT_EQ(rowCount(second), 0);  // readers take no turn

    // A writer waiting for its turn gets it when the holder commits.
    auto patient = SQLiteDatabase::openStore(path, {.busyTimeoutMilliseconds = 60000, .queueWriters = true});
    // The sleep lets patient start waiting first. Commit and release then happen on this thread,
    // which hands the turn over while patient waits.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        holding->commit();
        holding.reset();
    });
    EXPECT_NO_THROW(patient.immediateTransaction([&] { patient.exec("INSERT INTO t VALUES (3);"); }));
    holder.join();
    // Rows 1 and 3 committed, and row 2 never did.
    EXPECT_EQ(rowCount(second), 2);
}

// A symbolic link sits where the lock file goes and points at an ordinary file. Writing still
// works, and the target keeps its content and its 0644 mode, so the lock was neither written
// through the link nor had its mode changed through it.
TEST(SQLiteTest, AWriterLockPathThatIsALinkIsNeverFollowed) {
    test::TempDir dir;
    const auto outside = dir.write("outside.txt", "not a lock");
    ::chmod(outside.c_str(), 0644);
    const std::string path = (dir / "store.sqlite").string();
    std::filesystem::create_symlink(outside, path + "-writer.lock");
    auto db = SQLiteDatabase::openStore(path, {.busyTimeoutMilliseconds = 50, .queueWriters = true});
    db.exec("CREATE TABLE t(v);");
    EXPECT_NO_THROW(db.immediateTransaction([&] { db.exec("INSERT INTO t VALUES (1);"); }));
    EXPECT_EQ(rowCount(db), 1);
    EXPECT_EQ(test::TempDir::read(outside), "not a lock");
    struct stat info {};
    ASSERT_EQ(::stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace lirvex
