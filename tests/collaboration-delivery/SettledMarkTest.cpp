#include "tests/collaboration-delivery/DeliveryTestSupport.h"

#include <functional>

namespace lirvex {
namespace {

using test::DeliveryLedgerFixture;
using MarkIDs = std::vector<std::string>;

class SettledMarkTest : public DeliveryLedgerFixture {
protected:
    std::optional<DeliveredMark> storedMark(const std::string& provider = "codex") const {
        return collab->settledMark(provider, annotationsPath().string()).value().mark;
    }

    // Where the stored mark stands: creation time and identifier.
    struct Place {
        double createdAt;
        std::string id;
        friend bool operator==(const Place&, const Place&) = default;
    };
    std::optional<Place> storedPlace(const std::string& provider = "codex") const {
        auto mark = storedMark(provider);
        if (!mark) return std::nullopt;
        return Place{mark->createdAt, mark->id};
    }

    // Three delivered annotations handed over to codex (the first two in a session that is
    // still running), an older draft and an older stale one; one selection leaves the mark
    // after the third.
    void settleThree() {
        insert({{1, "/w/app/doc.md", std::nullopt, 1001},
                {2, "/w/app/doc.md", std::nullopt, 1002},
                {3, "/w/app/doc.md", std::nullopt, 1003},
                {8, "/w/app/doc.md", std::nullopt, 900, "draft"},
                {9, "/w/app/doc.md", std::nullopt, 950, "stale"}});
        collab->registerSession({.sessionID = "s-a", .provider = "codex", .cwd = "/w/app", .lifecycle = "working",
                                 .at = 1500});
        confirm({uuid(1), uuid(2)}, "codex", 2000, "s-a");
        confirm({uuid(3)}, "codex", 2000);
        ASSERT_EQ(unreadHere("codex"), MarkIDs{});
        ASSERT_EQ(storedPlace(), (Place{1003, uuid(3)}));
    }

    void setAnnotationState(int n, const std::string& state) const {
        auto db = SQLiteDatabase::open(annotationsPath().string());
        db.setBusyTimeout(2000);
        auto update = db.prepare("UPDATE annotations SET state = ?1 WHERE id = ?2;");
        update.bind(1, state).bind(2, uuid(n));
        update.step();
    }

    // Another database file, of as many delivered rows with the same row ids, all before the
    // mark, in place of the first one, the way a restored backup would arrive; the store is
    // opened afresh.
    void replaceAnnotationDatabase() {
        annotations.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(annotationsPath().string() + suffix);
        annotations = std::make_shared<AnnotationStore>(annotationsPath(), AnnotationStoreRole::cli);
        ASSERT_TRUE(annotations->draftsSync({"/w/none.md", std::nullopt}, 1).ok());
        insert({{11, "/w/app/doc.md", std::nullopt, 1001},
                {12, "/w/app/doc.md", std::nullopt, 1002},
                {13, "/w/app/doc.md", std::nullopt, 1002.5}});
    }
};

// The mark follows the confirmations: each selection moves it to the end of the rows found
// settled, a row still unread holds it back, and it is kept per provider.
TEST_F(SettledMarkTest, TheMarkAdvancesPastWhatWasHandedOver) {
    insertMany(1, 5);
    confirm({uuid(1), uuid(2), uuid(3)}, "codex", 2000);
    EXPECT_EQ(unreadHere("codex"), (MarkIDs{uuid(4), uuid(5)}));
    EXPECT_EQ(storedPlace(), (Place{1003, uuid(3)}));

    confirm({uuid(4), uuid(5)}, "codex", 2001);
    EXPECT_EQ(unreadHere("codex"), MarkIDs{});
    EXPECT_EQ(storedPlace(), (Place{1005, uuid(5)}));

    insertMany(6, 2);
    EXPECT_EQ(unreadHere("codex"), (MarkIDs{uuid(6), uuid(7)}));
    EXPECT_EQ(storedPlace(), (Place{1005, uuid(5)}));

    // The walk from the mark reads only the rows after i
    AnnotationStore::DeliveredPaging paging;
    paging.directory = "/w/app";
    paging.agent = "codex";
    paging.wanted = 100;
    paging.resumeAfter = storedMark();
    auto pages = annotations->deliveredPagesSync(paging, [](const std::vector<std::string>& page) { return page; });
    ASSERT_TRUE(pages.ok());
    EXPECT_EQ(pages->rowsWalked, 2);
    EXPECT_EQ(ids(pages->kept), (MarkIDs{uuid(6), uuid(7)}));

    // Nothing was handed to claude, and without a provider nothing is unread.
    EXPECT_EQ(unreadHere("claude"), numbers(1, 7));
    EXPECT_EQ(storedPlace("claude"), std::nullopt);
    EXPECT_EQ(unreadHere(std::nullopt), (MarkIDs{uuid(6), uuid(7)}));
    EXPECT_EQ(storedPlace(""), (Place{1005, uuid(5)}));
}

// Whatever makes an annotation before the mark unread again is seen by the next selection.
TEST_F(SettledMarkTest, EachWayBackToUnreadBeforeTheMark) {
    struct Case {
        const char* change;
        std::function<void()> make;
        MarkIDs unread;
    };
    const Case cases[] = {
        {"the person writes again in a thread", [this] { personWrites(2, 3000); }, {uuid(2)}},
        {"the session the first two went to ends",
         [this] {
             collab->registerSession({.sessionID = "s-a",
                                        .provider = "codex",
                                        .cwd = "/w/app",
                                        .lifecycle = "ended",
                                        .endedAt = 3000.0,
                                        .at = 3000});
         },
         {uuid(1), uuid(2)}},
        {"a confirmation is deleted",
         [this] {
             auto db = SQLiteDatabase::open((storeDir() / "store.sqlite").string());
             auto remove = db.prepare("DELETE FROM deliveries WHERE thread_id = ?1;");
             remove.bind(1, uuid(3));
             remove.step();
         },
         {uuid(3)}},
        {"a draft made before the mark is sent", [this] { setAnnotationState(8, "delivered"); },
         {uuid(8)}},
        {"a stale annotation is delivered again", [this] { setAnnotationState(9, "delivered"); },
         {uuid(9)}},
        {"the annotation database is replaced", [this] { replaceAnnotationDatabase(); },
         {uuid(11), uuid(12), uuid(13)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        DeliveryLedgerFixture::TearDown();
        std::filesystem::remove_all(annotationsPath());
        std::filesystem::remove_all(storeDir());
        SetUp();
        settleThree();
        c.make();
        EXPECT_EQ(unreadHere("codex"), c.unread);
    }
}

// An older copy of the database put back in place carries the lineage and epoch the mark was made
// under, but not the mark's own row: a draft of the copy sent after it lands between the copy's
// last delivered row and the mark, where no epoch moves, and is still found.
TEST_F(SettledMarkTest, AnOlderCopyPutBackDoesNotHideWhatLiesBeforeTheMark) {
    insert({{1, "/w/app/doc.md", std::nullopt, 1001},
            {2, "/w/app/doc.md", std::nullopt, 1002},
            {8, "/w/app/doc.md", std::nullopt, 1002.5, "draft"}});
    ASSERT_EQ(unreadHere("codex"), numbers(1, 2));  // the store's file now keeps its epoch
    const auto copy = dir / "copy.sqlite";
    SQLiteDatabase::open(annotationsPath().string()).exec("VACUUM INTO '" + copy.string() + "';");

    insert({{3, "/w/app/doc.md", std::nullopt, 1003}});
    confirm(numbers(1, 3), "codex", 2000);
    ASSERT_EQ(unreadHere("codex"), MarkIDs{});
    ASSERT_EQ(storedPlace(), (Place{1003, uuid(3)}));

    annotations.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(annotationsPath().string() + suffix);
    std::filesystem::rename(copy, annotationsPath());
    annotations = std::make_shared<AnnotationStore>(annotationsPath(), AnnotationStoreRole::cli);
    setAnnotationState(8, "delivered");
    insert({{4, "/w/app/doc.md", std::nullopt, 1004}});
    EXPECT_EQ(unreadHere("codex"), (MarkIDs{uuid(8), uuid(4)}));
}

// A row the pending test was not asked about ends the run: past the scope's limit, or past the
// number of outside identifiers looked a
TEST_F(SettledMarkTest, RowsNotAskedAboutHoldTheMarkBack) {
    insertMany(1, 4);
    confirm(numbers(1, 2), "codex", 2000);
    EXPECT_EQ(unreadHere("codex", 1), MarkIDs{uuid(3)});
    EXPECT_EQ(storedPlace(), (Place{1002, uuid(2)}));

    AnnotationStore::DeliveredPaging paging;
    paging.directory = "/elsewhere";
    paging.agent = "codex";
    paging.otherLimit = 1;
    auto dropAll = [](const std::vector<std::string>&) { return std::vector<std::string>(); };
    auto pages = annotations->deliveredPagesSync(paging, dropAll);
    ASSERT_TRUE(pages.ok());
    ASSERT_TRUE(pages->settledThrough);
    EXPECT_EQ(pages->settledThrough->id, uuid(1));
}

}  // namespace
}  // namespace lirvex
