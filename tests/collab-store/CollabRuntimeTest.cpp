/*
 * Exercises the store's runtime bookkeeping against a real database file in a temporary folder:
 * key-value runtime metadata, session registration and reads, system notices, the data version
 * counter, and write-ahead-log growth under command-line appends. Each test builds a store through
 * the fixture, drives it through its public calls, and then checks the file with raw SQL over a
 * separate plain connection, so the assertions see what another process would see. Where a test
 * needs rows the store API would not write, it inserts them directly through that connection.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <limits>

namespace lirvex::test {
namespace {

using RuntimeTest = CollabStoreFixture;

// Writing the same key twice keeps one value: the second write replaces both the text and its
// timestamp, so updated_at reads 20, not 10.
TEST_F(RuntimeTest, RuntimeMetaUpserts) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    EXPECT_EQ(store->runtimeMeta(std::string(CollabStore::lastPickedClientKey)), std::nullopt);
    store->setRuntimeMeta("last_picked_client", "codex", 10);
    store->setRuntimeMeta("last_picked_client", "kimi", 20);
    EXPECT_EQ(store->runtimeMeta("last_picked_client"), "kimi");
    EXPECT_EQ(integer("SELECT updated_at FROM runtime_meta;"), 20);
    // An absent value reads back as nullopt, but the quote() check below shows the row stays with
    // a SQL NULL value instead of being deleted.
    store->setRuntimeMeta("last_picked_client", std::nullopt, 30);
    EXPECT_EQ(store->runtimeMeta("last_picked_client"), std::nullopt);
    EXPECT_EQ(text("SELECT quote(value) FROM runtime_meta;"), "NULL");
    // A value with a NUL inside keeps every byte.
    store->setRuntimeMeta("k", std::string("a\0b", 3), 1);
    EXPECT_EQ(store->runtimeMeta("k"), std::string("a\0b", 3));
}

// The second registration names only cwd, end time and sighting time. Every field it leaves out
// (client version, lifecycle, pid, pid start) keeps its earlier value, first_seen stays 100 and
// last_seen moves to 200.
TEST_F(RuntimeTest, RegisterSessionUpsertsWithoutClearing) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    store->registerSession({.sessionID = "s",
                            .provider = "codex",
                            .cwd = "/w",
                            .clientVersion = "1.0",
                            .lifecycle = "started",
                            .pid = 41,
                            .pidStartedAt = 5.5,
                            .at = 100});
    store->registerSession({.sessionID = "s", .provider = "codex", .cwd = "/w2", .endedAt = 150, .at = 200});
    // A lower bound of minus infinity returns every session, however long ago it was last seen.
    auto rows = store->sessions(-std::numeric_limits<double>::infinity());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (CollabSessionRow{"s", "codex", "/w2", "1.0", 100, 200, "started", 41, 5.5, 150, "s",
                                         std::nullopt, std::nullopt}));
    // The session now has an end time of 150, so it no longer counts as open.
    EXPECT_TRUE(store->openSessions().empty());

    // A vendor identity recorded elsewhere is never replaced.
    raw().exec("UPDATE sessions SET vendor_session_id = 'vendor-1' WHERE session_id = 's';");
    // Re-registering with lifecycle working updates the state column, while the vendor identity
    // written through the raw connection survives.
    store->registerSession({.sessionID = "s", .provider = "codex", .cwd = "/w", .lifecycle = "working", .at = 300});
    EXPECT_EQ(text("SELECT vendor_session_id || '|' || state FROM sessions;"), "vendor-1|working");
}

// sessions(since) returns rows last seen at or after the bound, newest sighting first: here new
// (20), bare (15), old (10). With a bound of 11, old drops out.
TEST_F(RuntimeTest, SessionReadsMapNullsAndOrderBySighting) {
    auto store = makeStore();
    store->registerSession({.sessionID = "old", .provider = "codex", .cwd = "/w", .at = 10});
    store->registerSession({.sessionID = "new", .provider = "kimi", .cwd = "/w", .pid = 7, .at = 20});
    // Inserted raw so that every optional column stays NULL, which the read must map to nullopt
    // rather than to empty text or zero.
    raw().exec("INSERT INTO sessions (session_id, provider, cwd, first_seen_at, last_seen_at) VALUES ('bare', 'x', "
               "'/', 0, 15);");
    auto all = store->sessions(10);
    ASSERT_EQ(all.size(), 3u);  // a session seen exactly at the moment counts
    EXPECT_EQ(all[0].sessionID, "new");
    EXPECT_EQ(all[0].pid, 7);
    EXPECT_EQ(all[1], (CollabSessionRow{"bare", "x", "/", std::nullopt, 0, 15, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(store->sessions(11).size(), 2u);
    // None of the three has an end time, and the fixture's presence check answers true for each,
    // so all three are open.
    EXPECT_EQ(store->openSessions().size(), 3u);
}

// The false flag yields notice info even though the facts carry notice attention, so the store's
// own value replaces the caller's key; true with empty facts yields attention. The stored JSON has
// sorted keys and writes / as \/. A notice is a system-authored message with no round and no
// client, in state sent, and the summary's second value stays 0.
TEST_F(RuntimeTest, SystemNoticeStoresItsFacts) {
    auto store = makeStore();
    auto id = store->appendSystemNotice("t", "/w/doc.md", "thread", "送达失败，请重试", false,
                                        {{"notice", "attention"}, {"attempts", 3}, {"url", "a/b"}}, 42);
    EXPECT_EQ(id.size(), 26u);
    EXPECT_EQ(column("SELECT doc_id || '|' || thread_id || '|' || quote(round_id) || '|' || author_kind || '|' || "
                     "author_name || '|' || quote(author_client) || '|' || body || '|' || anchor_json || '|' || state "
                     "|| '|' || created_at FROM messages;"),
              std::vector<std::string>{"/w/doc.md|thread|NULL|system|Lirvex|NULL|送达失败，请重试|"
                                       R"({"attempts":3,"notice":"info","url":"a\/b"})"
                                       "|sent|42.0"});
    store->appendSystemNotice("t", "/w/doc.md", "thread", "b", true, nlohmann::json::object(), 43);
    EXPECT_EQ(text("SELECT anchor_json FROM messages ORDER BY id DESC LIMIT 1;"), R"({"notice":"attention"})");
    EXPECT_EQ(store->taskSummary("t"), (CollabStore::TaskSummary{2, 0}));
}

// Reading twice with no commit in between gives the same value. Only a commit from a second store
// object over the same file moves it.
TEST_F(RuntimeTest, DataVersionMovesWhenAnotherConnectionCommits) {
    auto store = makeStore();
    auto first = store->dataVersion();
    EXPECT_EQ(store->dataVersion(), first);
    store->setRuntimeMeta("mine", "1", 1);
    EXPECT_EQ(store->dataVersion(), first);  // its own writes do not count
    auto other = makeStore(CollabStoreRole::cliAppend);
    other->setRuntimeMeta("theirs", "1", 1);
    EXPECT_NE(store->dataVersion(), first);
}

TEST_F(RuntimeTest, CommandLineAppendsKeepTheLogUnderItsBoundWithoutAReader) {
    // No reader application: only the command-line writers themselves can keep the log in check.
    // The bound is lowered so that a few thousand appends pass it many times over (unchecked,
    // they leave a log of some 50 MiB).
    constexpr std::int64_t bound = 512 * 1024;
    // Puts the process-wide checkpoint bound back when the test leaves, including an early return
    // from a failed ASSERT, so later tests see the previous value.
    struct Restore {
        std::int64_t before = SQLiteDatabase::commandLineWALCheckpointBytes();
        ~Restore() { SQLiteDatabase::setCommandLineWALCheckpointBytes(before); }
    } restore;
    SQLiteDatabase::setCommandLineWALCheckpointBytes(bound);
    auto store = makeStore(CollabStoreRole::cliAppend);
    store->relaxCommitFlush();
    const std::string payload = R"({"note":")" + std::string(600, 'x') + R"("})";
    const auto log = storeDir() / "store.sqlite-wal";
    std::uintmax_t largest = 0;
    // The test makes 6000 appends spread over 50 task names, with created_at equal to the loop
    // counter, and samples the log size after every hundredth append (i = 99, 199, ...).
    for (int i = 0; i < 6000; ++i) {
        store->appendAction("task-" + std::to_string(i % 50), CollabActionKind::ack, std::nullopt, payload,
                            std::nullopt, std::nullopt, i);
        if (i % 100 == 99) largest = std::max(largest, std::filesystem::file_size(log));
    }
    // This last sample covers the appends after the final hundredth. The limit checked below is
    // 524,288 + 65,536 = 589,824 bytes.
    largest = std::max(largest, std::filesystem::file_size(log));
    // The bound, and at most the frames of the one commit that passed it.
    EXPECT_LE(largest, static_cast<std::uintmax_t>(bound + 64 * 1024));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM actions;"), 6000);
    // The row count and integrity check show that keeping the log small lost no row and left the
    // file consistent.
    EXPECT_EQ(text("PRAGMA integrity_check;"), "ok");
}

}  // namespace
}  // namespace lirvex::test
