#include "tests/collab-store/CollabStoreFixture.h"

namespace lirvex::test {
namespace {

using SettledMarksTest = CollabStoreFixture;

// A thread the person wrote in, confirmed to a live session and acknowledged, beside an ended
// session, an attempted delivery and an agent's reply: every fact the pending test reads.
constexpr const char* settledFacts = R"SQL(
INSERT INTO messages (id, task_id, thread_id, round_id, author_kind, body, state, created_at)
    VALUES ('M1', 'task', 'T', 'R1', 'human', 'look', 'sent', 1),
           ('M2', 'task', 'T', NULL, 'agent', 'done', 'sent', 2);
INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at)
    VALUES ('A1', 'task', 1, 'round_submitted', '{"round_id":"R1"}', 1),
           ('A2', 'task', 2, 'ack', '{"covers_seq":1}', 2),
           ('A3', 'task', 3, 'disposition', '{}', 3);
INSERT INTO sessions (session_id, provider, cwd, first_seen_at, last_seen_at)
    VALUES ('S-live', 'codex', '/w', 1, 1);
INSERT INTO sessions (session_id, provider, cwd, first_seen_at, last_seen_at, ended_at)
    VALUES ('S-ended', 'codex', '/w', 1, 1, 2);
INSERT INTO deliveries (id, thread_id, session_id, provider, transport, kind, created_at)
    VALUES ('D1', 'T', 'S-live', 'codex', 'hook_inject', 'confirmed', 3),
           ('D2', 'T', 'S-live', 'codex', 'hook_inject', 'attempted', 3);
)SQL";

std::int64_t epochOf(CollabStore& store) { return store.settledMark("codex", "/a.sqlite").value().epoch; }

// Each write that can make a settled thread pending again moves the epoch, whoever makes it
// (here a plain connection, as an older program would); writes that only settle more do not.
TEST_F(SettledMarksTest, WritesThatCanUnsettleAThreadMoveTheEpoch) {
    struct Case {
        const char* write;
        bool moves;
    };
    const Case cases[] = {
        {"INSERT INTO messages (id, task_id, thread_id, author_kind, body, state, created_at) VALUES ('M3', 'task', "
         "'T', 'human', 'again', 'sent', 4);",
         true},
        {"INSERT INTO messages (id, task_id, thread_id, author_kind, body, state, created_at) VALUES ('M3', 'task', "
         "'T', 'agent', 'ok', 'sent', 4);",
         false},
        {"DELETE FROM messages WHERE id = 'M1';", true},
        {"DELETE FROM messages WHERE id = 'M2';", false},
        {"UPDATE messages SET round_id = 'R9' WHERE id = 'M1';", true},
        {"UPDATE messages SET author_kind = 'human' WHERE id = 'M2';", true},
        {"UPDATE messages SET state = 'read' WHERE id = 'M1';", false},
        {"INSERT INTO deliveries (id, thread_id, provider, transport, kind, created_at) VALUES ('D3', 'T', 'codex', "
         "'hook_inject', 'confirmed', 5);",
         false},
        {"DELETE FROM deliveries WHERE id = 'D1';", true},
        {"DELETE FROM deliveries WHERE id = 'D2';", false},
        {"UPDATE deliveries SET provider = 'claude' WHERE id = 'D1';", true},
        {"INSERT INTO sessions (session_id, provider, cwd, first_seen_at, last_seen_at) VALUES ('S-new', 'codex', "
         "'/w', 5, 5);",
         false},
        {"INSERT INTO sessions (session_id, provider, cwd, first_seen_at, last_seen_at, ended_at) VALUES ('S-new', "
         "'codex', '/w', 5, 5, 5);",
         true},
        {"UPDATE sessions SET ended_at = 6 WHERE session_id = 'S-live';", true},
        {"UPDATE sessions SET ended_at = 7 WHERE session_id = 'S-ended';", false},
        {"UPDATE sessions SET last_seen_at = 9 WHERE session_id = 'S-live';", false},
        {"UPDATE sessions SET session_id = 'S-live2' WHERE session_id = 'S-ended';", true},
        {"DELETE FROM sessions WHERE session_id = 'S-ended';", false},
        {"INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at) VALUES ('A4', 'task', 4, 'ack', "
         "'{}', 4);",
         false},
        {"INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at) VALUES ('A4', 'task', 4, "
         "'round_submitted', '{\"round_id\":\"R1\"}', 4);",
         true},
        {"DELETE FROM actions WHERE id = 'A2';", true},
        {"UPDATE actions SET payload_json = '{\"covers_seq\":0}' WHERE id = 'A2';", true},
        {"DELETE FROM actions WHERE id = 'A3';", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        std::filesystem::remove_all(storeDir());
        auto store = makeStore();
        store->runtimeMeta("x");
        raw().exec(settledFacts);
        const auto before = epochOf(*store);
        raw().exec(c.write);
        EXPECT_EQ(epochOf(*store) != before, c.moves);
    }
}

TEST_F(SettledMarksTest, AMarkIsReadOnlyUnderTheEpochItWasMadeIn) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    const DeliveredMark mark{1000.5, "00000000-0000-4000-8000-000000000003", {-4, 3}};
    const auto epoch = epochOf(*store);
    store->storeSettledMark("codex", "/a.sqlite", mark, epoch);
    EXPECT_EQ(store->settledMark("codex", "/a.sqlite"), std::make_optional(CollabStore::SettledMarkRead{epoch, mark}));
    // Marks are kept per provider (none is the empty text) and per annotation database.
    EXPECT_EQ(store->settledMark("", "/a.sqlite").value().mark, std::nullopt);
    EXPECT_EQ(store->settledMark("codex", "/b.sqlite").value().mark, std::nullopt);

    // A session ends after a selection read the epoch: its mark, stored late, is never read.
    raw().exec("INSERT INTO sessions (session_id, provider, cwd, first_seen_at, last_seen_at, ended_at) VALUES "
               "('S', 'codex', '/w', 1, 1, 2);");
    const auto later = epochOf(*store);
    ASSERT_GT(later, epoch);
    const DeliveredMark stale{2000, "00000000-0000-4000-8000-000000000009", {9, 1}};
    store->storeSettledMark("codex", "/a.sqlite", stale, epoch);
    EXPECT_EQ(store->settledMark("codex", "/a.sqlite"), std::make_optional(CollabStore::SettledMarkRead{later, std::nullopt}));

    // Nor does a late one overwrite a mark of a newer epoch.
    store->storeSettledMark("codex", "/a.sqlite", mark, later);
    store->storeSettledMark("codex", "/a.sqlite", stale, epoch);
    EXPECT_EQ(store->settledMark("codex", "/a.sqlite"), std::make_optional(CollabStore::SettledMarkRead{later, mark}));

    // A file that lost its counter keeps no epoch: no mark is read from it again.
    raw().exec("DELETE FROM ledger_epoch;");
    raw().exec("DELETE FROM sessions;");
    EXPECT_EQ(store->settledMark("codex", "/a.sqlite"), std::nullopt);
}

// Files made before the marks existed (or by a peer that knows nothing of them) get them,
// triggers included, when the first mark is to be kept; opening them writes nothing.
TEST_F(SettledMarksTest, AFileWithoutTheMarksGetsThemWithTheFirstMarkToKeep) {
    makeStore()->runtimeMeta("x");
    raw().exec("DROP TABLE settled_marks; DROP TABLE ledger_epoch; DROP TRIGGER ledger_epoch_session_ended;");
    auto store = makeStore(CollabStoreRole::cliAppend);
    store->runtimeMeta("x");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('settled_marks', 'ledger_epoch');"), 0);
    EXPECT_THROW(store->settledMark("codex", "/a.sqlite"), CollabStoreError);
    store->addSettledMarks();
    const auto before = epochOf(*store);
    raw().exec(settledFacts);
    raw().exec("UPDATE sessions SET ended_at = 6 WHERE session_id = 'S-live';");
    // The person's message, the round, the session that arrived ended, the one that ended.
    EXPECT_EQ(epochOf(*store), before + 4);
}

}  // namespace
}  // namespace lirvex::test
