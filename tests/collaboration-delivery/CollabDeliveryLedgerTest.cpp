#include "tests/collaboration-delivery/DeliveryTestSupport.h"

#include <fstream>

namespace lirvex {
namespace {

using test::DeliveryLedgerFixture;
using IDs = std::vector<std::string>;
using Transport = CollabDeliveryTransport;

using LedgerTest = DeliveryLedgerFixture;

// Who is in scope: what is addressed to the provider wherever it lies, and what is addressed to
// nobody under the folder itself; a sibling folder that merely shares the prefix is outside.
TEST_F(LedgerTest, SelectionScopeWithoutAStoreCountsEverythingUnread) {
    insert({
        {1, "/elsewhere/x.md", "codex", 10},
        {2, "/w/app/a.md", std::nullopt, 20},
        {3, "/w/app2/b.md", std::nullopt, 30},
        {4, "/w/app/c.md", "claude", 40},
        {5, "/w/app/d.md", std::nullopt, 50, "draft"},
        {6, "/w/app/sub/e.md", std::nullopt, 5},
        {7, "/w/app/f.md", std::nullopt, 60, "stale"},
    });
    struct Case {
        std::optional<std::string> provider;
        IDs matched;
        std::int64_t otherCount;
    };
    const Case cases[] = {
        {"codex", {uuid(6), uuid(1), uuid(2)}, 2},
        {std::nullopt, {uuid(6), uuid(2)}, 3},
        {"claude", {uuid(6), uuid(2), uuid(4)}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.value_or("<none>"));
        auto selection = ledger().unreadSelection("/w/app", c.provider, 10);
        ASSERT_TRUE(selection.ok());
        EXPECT_EQ(ids(selection->matched), c.matched);
        EXPECT_EQ(selection->otherCount, c.otherCount);
    }
    // A read never creates the collaboration store.
    EXPECT_FALSE(std::filesystem::exists(storeDir() / "store.sqlite"));
}

TEST_F(LedgerTest, LimitBelowOneReadsAsOneAndALargeLimitReturnsAll) {
    insertMany(1, 3);
    struct Case {
        std::int64_t limit;
        IDs matched;
    };
    const Case cases[] = {{0, {uuid(1)}}, {-5, {uuid(1)}}, {2, {uuid(1), uuid(2)}}, {50, numbers(1, 3)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(unreadHere("codex", c.limit), c.matched);
    }
}

// A confirmation settles a thread for its own provider only; one without a provider settles it for
// everyone; one to a session that has since ended settles nothing.
TEST_F(LedgerTest, ConfirmationsByProviderAndSession) {
    insertMany(1, 4);
    collab->registerSession({.sessionID = "s-live",
                             .provider = "codex",
                             .cwd = "/w/app",
                             .lifecycle = "working",
                             .at = 900});
    collab->registerSession({.sessionID = "s-gone",
                             .provider = "codex",
                             .cwd = "/w/app",
                             .lifecycle = "ended",
                             .endedAt = 950.0,
                             .at = 900});
    confirm({uuid(1)}, "codex", 2000);
    confirm({uuid(2)}, std::nullopt, 2000);
    confirm({uuid(3)}, "codex", 2000, "s-gone");
    confirm({uuid(4)}, "codex", 2000, "s-live");

    EXPECT_EQ(unreadHere("codex"), (IDs{uuid(3)}));
    EXPECT_EQ(unreadHere("claude"), (IDs{uuid(1), uuid(3), uuid(4)}));
    // Without a provider every confirmation counts.
    EXPECT_EQ(unreadHere(std::nullopt), (IDs{uuid(3)}));
}

// Only a confirmation recorded after the person's latest message in the thread settles it; an
// acknowledged round settles it as well.
TEST_F(LedgerTest, PersonsLatestMessageAndAcknowledgedRounds) {
    insertMany(1, 3);
    auto first = personWrites(1, 3000);
    personWrites(2, 3000);
    personWrites(3, 3000);
    confirm({uuid(1)}, "codex", 2500);
    confirm({uuid(2)}, "codex", 3500);
    EXPECT_EQ(unreadHere("codex"), (IDs{uuid(1), uuid(3)}));

    // An acknowledgement covers its round and the task's earlier ones, not the later ones.
    collab->acknowledgeRound("doc:/w/app/doc.md", first.roundSeq, std::nullopt, "codex", 3600);
    EXPECT_EQ(unreadHere("codex"), (IDs{uuid(3)}));
}

TEST_F(LedgerTest, AnUnreadableStoreCountsEverythingUnread) {
    insertMany(1, 2);
    std::filesystem::create_directories(storeDir());
    std::ofstream(storeDir() / "store.sqlite") << "this is not a database, it is a note";
    EXPECT_EQ(unreadHere("codex"), numbers(1, 2));
    EXPECT_EQ(ledger().pending({}, "codex"), std::vector<Annotation>{});
}

// With only the oldest page read, a person with more than a page of confirmed annotations would
// never see the newer ones again.
TEST_F(LedgerTest, ReadsOnPastConfirmedPages) {
    struct Case {
        int delivered;
        int confirmedOldest;
        std::int64_t limit;
        IDs matched;
    };
    const Case cases[] = {
        {600, 500, 1000, numbers(501, 100)},
        {10000, 9990, 1000, numbers(9991, 10)},
        {650, 500, 3, numbers(501, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delivered);
        DeliveryLedgerFixture::TearDown();
        std::filesystem::remove_all(annotationsPath());
        std::filesystem::remove_all(storeDir());
        SetUp();
        insertMany(1, c.delivered);
        confirmInBulk(numbers(1, c.confirmedOldest), "codex", 5000);
        auto selection = ledger().unreadSelection("/w/app", "codex", c.limit);
        ASSERT_TRUE(selection.ok());
        EXPECT_EQ(ids(selection->matched), c.matched);
        // The other reads walk the same pages; once is enough to show it.
        if (c.delivered == 600) {
            auto under = ledger().unreadAnnotationsUnderDirectory("/w/app", "codex", c.limit);
            ASSERT_TRUE(under.ok());
            EXPECT_EQ(ids(*under), c.matched);
            auto forNobody = ledger().unreadAnnotationsForAgent("codex", "codex", c.limit);
            ASSERT_TRUE(forNobody.ok());
            EXPECT_TRUE(forNobody->empty());
        }
    }
}

// The annotations outside the scope are counted from the same walk: also when the scope's own
// unread ones were all found in its first page, long before them, and when they come first.
TEST_F(LedgerTest, OutOfScopeCountedWhereverTheScopeStops) {
    insertMany(1, 600);
    insert({{601, "/w/app2/x.md", std::nullopt, 5000}, {602, "/elsewhere/y.md", "claude", 5001}});
    insert({{603, "/w/app2/z.md", std::nullopt, 1}});
    confirmInBulk(numbers(1, 2), "codex", 5000);
    auto selection = ledger().unreadSelection("/w/app", "codex", 3);
    ASSERT_TRUE(selection.ok());
    EXPECT_EQ(ids(selection->matched), numbers(3, 3));
    EXPECT_EQ(selection->otherCount, 3);
    confirmInBulk({uuid(601)}, "codex", 5000);
    selection = ledger().unreadSelection("/w/app", "codex", 1);
    ASSERT_TRUE(selection.ok());
    EXPECT_EQ(ids(selection->matched), IDs{uuid(3)});
    EXPECT_EQ(selection->otherCount, 2);
}

TEST_F(LedgerTest, UnderDirectoryAndForAgent) {
    insert({
        {1, "/w/app/a.md", "codex", 10},
        {2, "/w/app/b.md", std::nullopt, 20},
        {3, "/w/app2/c.md", "codex", 30},
        {4, "/w/app/d.md", "claude", 40},
    });
    confirm({uuid(4)}, "codex", 2000);
    auto under = ledger().unreadAnnotationsUnderDirectory("/w/app/", "codex", 10);
    ASSERT_TRUE(under.ok());
    EXPECT_EQ(ids(*under), (IDs{uuid(1), uuid(2)}));
    auto forAgent = ledger().unreadAnnotationsForAgent("codex", "codex", 10);
    ASSERT_TRUE(forAgent.ok());
    EXPECT_EQ(ids(*forAgent), (IDs{uuid(1), uuid(3)}));
    // The annotation is known in full, not only by its identifier.
    EXPECT_EQ(forAgent->at(1).document.path, "/w/app2/c.md");
    EXPECT_EQ(forAgent->at(1).instruction, "看这里");
}

TEST_F(LedgerTest, PendingKeepsOrderAndDuplicates) {
    insertMany(1, 3);
    confirm({uuid(2)}, "codex", 2000);
    auto all = annotations->deliveredAnnotationsUnderDirectorySync("/w/app", 10);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 3u);
    const std::vector<Annotation> input{(*all)[2], (*all)[1], (*all)[0], (*all)[2]};
    EXPECT_EQ(ids(ledger().pending(input, "codex")), (IDs{uuid(3), uuid(1), uuid(3)}));
}

TEST_F(LedgerTest, AnnotationStoreFailureIsReturned) {
    auto broken = std::make_shared<AnnotationStore>(dir / "folder-not-file", AnnotationStoreRole::cli);
    std::filesystem::create_directories(dir / "folder-not-file");
    CollabDeliveryLedger ledger(broken, collab);
    auto selection = ledger.unreadSelection("/w/app", "codex", 10);
    ASSERT_FALSE(selection.ok());
    EXPECT_EQ(selection.error().kind, AnnotationStoreError::Kind::unavailable);
    EXPECT_FALSE(ledger.unreadAnnotationsForAgent("codex", "codex", 10).ok());
}

// Each write is one row per identifier with the columns of its kind; identifiers are written in
// their canonical upper-case form.
TEST_F(LedgerTest, RecordsWriteOneRowPerAnnotation) {
    const std::string lower = "0000000a-0000-4000-8000-00000000000b";
    const std::string thread = "0000000A-0000-4000-8000-00000000000B";
    ASSERT_TRUE(ledger().attempt({lower}, "codex", "s-1", Transport::arm, "r-1", "t-1", 100).ok());
    ASSERT_TRUE(ledger().confirm({lower}, "codex", "s-1", Transport::push, "r-1", "t-1", "rcpt", 110).ok());
    ASSERT_TRUE(ledger().fail({lower}, std::nullopt, std::nullopt, Transport::pull, std::nullopt, std::nullopt, 180.5,
                              120)
                    .ok());
    auto rows = collab->deliveriesOfThread(thread);
    ASSERT_EQ(rows.size(), 3u);
    for (auto& row : rows) row.id.clear();
    const std::vector<CollabDeliveryRow> expected{
        {"", thread, "r-1", "t-1", "s-1", "codex", Transport::arm, CollabDeliveryKind::attempted, std::nullopt, 100,
         std::nullopt},
        {"", thread, "r-1", "t-1", "s-1", "codex", Transport::push, CollabDeliveryKind::confirmed, "rcpt", 110,
         std::nullopt},
        {"", thread, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Transport::pull,
         CollabDeliveryKind::failed, std::nullopt, 120, 180.5},
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(LedgerTest, EmptyWritesSucceedWithoutTouchingTheStoreAndFailuresAreReturned) {
    ASSERT_TRUE(ledger().confirm({}, "codex", std::nullopt, Transport::arm, std::nullopt, std::nullopt, std::nullopt, 1)
                    .ok());
    EXPECT_FALSE(std::filesystem::exists(storeDir() / "store.sqlite"));

    // A store folder that is a plain file cannot be opened.
    std::ofstream(dir / "blocked") << "x";
    auto blocked = std::make_shared<CollabStore>(dir / "blocked", CollabStoreRole::cliAppend,
                                                 [](const CollabSessionRow&) { return true; });
    CollabDeliveryLedger ledger(annotations, blocked);
    auto written = ledger.attempt({uuid(1)}, "codex", std::nullopt, Transport::arm, std::nullopt, std::nullopt, 1);
    ASSERT_FALSE(written.ok());
    EXPECT_FALSE(written.error().message().empty());
}

}  // namespace
}  // namespace lirvex
