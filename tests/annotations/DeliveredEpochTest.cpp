/*
 * Tests the delivered_epoch row that the annotation store keeps beside its annotations table,
 * using a second SQLite connection that writes rows directly as an outside program would. The
 * fixture builds or opens the file through an AnnotationStore, then reads back the row's lineage,
 * epoch and high point (created_at, id). The first test gives each write a fresh file seeded with
 * the same five rows and checks whether the epoch moved and where the high point ended up. The
 * second test starts from a hand-made file that has no epoch row and follows the row through
 * opening, a dropped trigger and a delivered walk.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace lirvex {
namespace {

// The epoch the annotation file keeps of its delivered rows, written to by hand as any other
// program could: which writes move it, and where the high point of the walk order stands.
class DeliveredEpochTest : public ::testing::Test {
protected:
    std::filesystem::path databasePath() const { return dir / "annotations.sqlite"; }

    // Building the store and making one draftsSync call for a path with no rows is how the tests
    // make the store create or update the schema. A failed ASSERT here ends only this helper, not
    // the calling test.
    void openStore() {
        AnnotationStore store(databasePath(), AnnotationStoreRole::cli);
        ASSERT_TRUE(store.draftsSync({"/w/none.md", std::nullopt}, 1).ok());
    }

    // This connection bypasses the store, so any tracking of its writes has to come from the
    // schema itself. The busy timeout makes it wait on a briefly locked file instead of failing at
    // once.
    SQLiteDatabase raw() const {
        auto db = SQLiteDatabase::open(databasePath().string());
        db.setBusyTimeout(2000);
        return db;
    }

    // The two high-point fields are optional because those columns can hold NULL.
    struct State {
        std::int64_t lineage = 0;
        std::int64_t epoch = 0;
        std::optional<double> highCreatedAt;
        std::optional<std::string> highID;
    };
    // EXPECT is used instead of ASSERT because fatal assertions can't return from a function that
    // yields a value. If there is no row, the test fails and the values read are not meaningful.
    State state() const {
        auto db = raw();
        auto read = db.prepare("SELECT lineage, epoch, high_created_at, high_id FROM delivered_epoch WHERE id = 1;");
        EXPECT_TRUE(read.step());
        return {read.int64(0), read.int64(1), read.optionalReal(2), read.optionalText(3)};
    }

    // Inserts bypass the store and set created_at and updated_at to the same value.
    void add(const std::string& id, double createdAt, const std::string& rowState) const {
        auto db = raw();
        auto insert = db.prepare(
            "INSERT INTO annotations (id, doc_path, scope, instruction, created_at, updated_at, state) VALUES (?1, "
            "'/w/a.md', 'document', 'x', ?2, ?2, ?3);");
        insert.bind(1, id).bind(2, createdAt).bind(3, rowState);
        insert.step();
    }

    test::TempDir dir;
};

// The high point is the largest (created_at, id) pair among delivered rows. For example, 'Cz' at
// 30 sorts after 'C' and becomes the new high point without moving the epoch. 'Bz' at 30 sorts
// before 'C', lands behind the high point and moves the epoch.
TEST_F(DeliveredEpochTest, OnlyWritesThatLandBeforeTheHighPointOrTakeARowAwayMoveIt) {
    struct Case {
        const char* write;
        std::string sql;
        bool moves;
        // The high point expected after the write.
        std::pair<double, std::string> high;  // afterwards
    };
    const Case cases[] = {
        {"a delivered row after all others", "INSERT INTO annotations (id, doc_path, scope, instruction, created_at, "
                                             "updated_at, state) VALUES ('E', '/w/a.md', 'document', 'x', 40, 40, 'delivered');",
         false, {40, "E"}},
        {"a delivered row at the same time, after by identifier",
         "INSERT INTO annotations (id, doc_path, scope, instruction, created_at, updated_at, state) VALUES ('Cz', "
         "'/w/a.md', 'document', 'x', 30, 30, 'delivered');",
         false, {30, "Cz"}},
        {"a delivered row at the same time, before by identifier",
         "INSERT INTO annotations (id, doc_path, scope, instruction, created_at, updated_at, state) VALUES ('Bz', "
         "'/w/a.md', 'document', 'x', 30, 30, 'delivered');",
         true, {30, "C"}},
        {"a delivered row made earlier", "INSERT INTO annotations (id, doc_path, scope, instruction, created_at, "
                                         "updated_at, state) VALUES ('E', '/w/a.md', 'document', 'x', 25, 25, 'delivered');",
         true, {30, "C"}},
        {"a draft", "INSERT INTO annotations (id, doc_path, scope, instruction, created_at, updated_at, state) VALUES "
                    "('E', '/w/a.md', 'document', 'x', 1, 1, 'draft');",
         false, {30, "C"}},
        {"an old draft sent", "UPDATE annotations SET state = 'delivered' WHERE id = 'D';", true, {30, "C"}},
        {"a stale one delivered again", "UPDATE annotations SET state = 'delivered' WHERE id = 'S';", true, {30, "C"}},
        {"a delivered one gone stale", "UPDATE annotations SET state = 'stale' WHERE id = 'B';", true, {30, "C"}},
        {"a delivered one deleted", "DELETE FROM annotations WHERE id = 'B';", true, {30, "C"}},
        {"a draft deleted", "DELETE FROM annotations WHERE id = 'D';", false, {30, "C"}},
        {"a delivered one moved later", "UPDATE annotations SET created_at = 35 WHERE id = 'C';", true, {35, "C"}},
        {"a delivered one's text changed", "UPDATE annotations SET instruction = 'y', agent = 'codex' WHERE id = 'B';",
         false, {30, "C"}},
        {"its state written again unchanged", "UPDATE annotations SET state = 'delivered' WHERE id = 'B';", false,
         {30, "C"}},
    };
    // Each case rebuilds the file from nothing so earlier writes can't leak into later cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        openStore();
        // The draft D at 15 and the stale S at 5 don't count, so the high point starts at C, 30.
        add("A", 10, "delivered");
        add("B", 20, "delivered");
        add("C", 30, "delivered");
        add("D", 15, "draft");
        add("S", 5, "stale");
        const State before = state();
        ASSERT_EQ(before.highCreatedAt, 30);
        ASSERT_EQ(before.highID, "C");
        raw().exec(c.sql);
        const State after = state();
        // No write of any kind may change the lineage; only the epoch may move.
        EXPECT_EQ(after.lineage, before.lineage);
        EXPECT_EQ(after.epoch != before.epoch, c.moves);
        EXPECT_EQ(after.highCreatedAt, c.high.first);
        EXPECT_EQ(after.highID, c.high.second);
    }
}

// The epoch is made with the high point of the rows already there; a file whose triggers were
// lost (writes may have gone unseen since) gets them back under a new lineage, so no mark made
// before is trusted: not when it is opened (a file with the whole schema is left as it is), but
// when a walk first finds settled rows to mark.
TEST_F(DeliveredEpochTest, MadeForOldFilesAndRemadeUnderANewLineage) {
    std::filesystem::create_directories(dir.path());
    // The file is built without the epoch table, like an older file. The draft Z at 99 is ignored,
    // which leaves B at 20 as the high point.
    raw().exec(
        "CREATE TABLE annotations (id TEXT PRIMARY KEY, doc_file_id TEXT, doc_path TEXT NOT NULL, scope TEXT NOT "
        "NULL, quote TEXT, anchor_location INTEGER, anchor_length INTEGER, anchor_prefix TEXT, anchor_suffix TEXT, "
        "anchor_line INTEGER, instruction TEXT NOT NULL, agent TEXT, created_at REAL NOT NULL, updated_at REAL NOT "
        "NULL, state TEXT NOT NULL);"
        "INSERT INTO annotations (id, doc_path, scope, instruction, created_at, updated_at, state) VALUES "
        "('A', '/w/a.md', 'document', 'x', 10, 10, 'delivered'), ('B', '/w/a.md', 'document', 'x', 20, 20, 'delivered'), "
        "('Z', '/w/a.md', 'document', 'x', 99, 99, 'draft');");
    openStore();
    const State first = state();
    // A newly made epoch starts at 0.
    EXPECT_EQ(first.epoch, 0);
    EXPECT_EQ(first.highCreatedAt, 20);
    EXPECT_EQ(first.highID, "B");

    // Opening again changes nothing.
    openStore();
    EXPECT_EQ(state().lineage, first.lineage);

    // With the removal trigger gone, deleting A changes nothing in the epoch row, and reopening
    // still keeps the old lineage.
    raw().exec("DROP TRIGGER delivered_epoch_removed; DELETE FROM annotations WHERE id = 'A';");
    openStore();
    EXPECT_EQ(state().lineage, first.lineage);
    {
        AnnotationStore store(databasePath(), AnnotationStoreRole::cli);
        AnnotationStore::DeliveredPaging paging;
        paging.scope = AnnotationStore::DeliveredPaging::Scope::underDirectory;
        paging.directory = "/w";
        // A walk under "/w" whose callback returns no paths.
        auto pages = store.deliveredPagesSync(paging, [](const std::vector<std::string>&) {
            return std::vector<std::string>();
        });
        ASSERT_TRUE(pages.ok());
        EXPECT_FALSE(pages->settledThrough);  // nothing to mark them with yet
    }
    const State remade = state();
    // The walk replaced the lineage but kept B as the high point.
    EXPECT_NE(remade.lineage, first.lineage);
    EXPECT_EQ(remade.highID, "B");
    // Deleting B now moves the epoch, which shows that tracking of removals works again.
    raw().exec("DELETE FROM annotations WHERE id = 'B';");
    EXPECT_NE(state().epoch, remade.epoch);
}

}  // namespace
}  // namespace lirvex
