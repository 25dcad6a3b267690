#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace lirvex {
namespace {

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
    for (const auto& c : cases) EXPECT_EQ(SQLiteRuntime::versionNumber(c.text), c.expected) << c.text;
}

TEST(SQLiteRuntimeTest, BaselineAndBundledBuild) {
    EXPECT_EQ(SQLiteRuntime::baselineVersionNumber, *SQLiteRuntime::versionNumber(SQLiteRuntime::baselineVersion));
    EXPECT_FALSE(SQLiteRuntime::meetsBaseline(*SQLiteRuntime::versionNumber("3.51.2")));
    EXPECT_TRUE(SQLiteRuntime::meetsBaseline(*SQLiteRuntime::versionNumber("3.51.3")));
    EXPECT_TRUE(SQLiteRuntime::meetsBaseline(*SQLiteRuntime::versionNumber("3.60.0")));
    EXPECT_TRUE(SQLiteRuntime::isBundledBuild("3.53.4"));
    EXPECT_FALSE(SQLiteRuntime::isBundledBuild("3.53.4.1"));
    // What the linked library reports is told truthfully.
    EXPECT_EQ(SQLiteRuntime::version(), sqlite3_libversion());
    EXPECT_EQ(SQLiteRuntime::meetsBaseline(), sqlite3_libversion_number() >= 3051003);
    EXPECT_FALSE(SQLiteRuntime::sourceID().empty());
}

TEST(SQLiteRuntimeTest, CheckpointIsBusyWhileAnotherConnectionReads) {
    test::TempDir dir;
    std::string path = (dir / "wal.sqlite").string();
    auto writer = SQLiteDatabase::open(path);
    writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    EXPECT_EQ(SQLiteRuntime::walAutocheckpointPages(writer.handle()), 1000);
    writer.exec("PRAGMA wal_autocheckpoint=0;");
    EXPECT_EQ(SQLiteRuntime::walAutocheckpointPages(writer.handle()), 0);

    auto reader = SQLiteDatabase::open(path);
    reader.exec("BEGIN;");
    auto read = reader.prepare("SELECT x FROM t;");
    ASSERT_TRUE(read.step());
    writer.exec("INSERT INTO t VALUES (2);");

    auto busy = SQLiteRuntime::checkpointWAL(writer.handle());
    ASSERT_TRUE(busy.ok());
    EXPECT_TRUE(busy->busy);

    read = SQLiteStatement();
    reader.exec("COMMIT;");
    auto done = SQLiteRuntime::checkpointWAL(writer.handle());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(*done, (SQLiteWALCheckpoint{false, 0, 0}));  // truncated to nothing
}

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

    EXPECT_THROW(db.immediateTransaction([&] {
        db.exec("INSERT INTO t VALUES ('x');");
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    auto count = db.prepare("SELECT COUNT(*) FROM t;");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.int64(0), 1);
}

}  // namespace
}  // namespace lirvex
