/*
 * Tests recording changes and completing rounds through a CollabStore in the CLI-append role, then
 * reads the actions, messages and projection tables back with the fixture's SQL helpers.
 * ChangesTest opens stores whose presence predicate reads its `present` set, and CompleteRoundTest
 * builds on it with task "t" claimed by A and round "R" submitted at seq 2. The tests check that
 * recordings and completions deduplicate on a key and return the first write's identifiers. They
 * also check that dispositions and messages refer back to the change, and that only the holder or
 * the reader application may write into a held task.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

class ChangesTest : public CollabStoreFixture {
public:
    // The predicate reads `present` each time presence is checked, so inserting into the set after
    // the store is opened changes who counts as present.
    std::unique_ptr<CollabStore> store() {
        return makeStore(CollabStoreRole::cliAppend,
                         [this](const CollabSessionRow& row) { return present.count(row.sessionID) > 0; });
    }
    // Returns the action kinds of one task in seq order.
    std::vector<std::string> kinds(const std::string& task) {
        return column("SELECT kind FROM actions WHERE task_id = '" + task + "' ORDER BY seq;");
    }
    std::set<std::string> present;
};

// Base clock value; the tests add small offsets to it.
const double T = 2000000000;
const CollabChangeFile a{"/w/a.md", "00", "11", "first"};
// b has no before hash and no summary. The expected payload below leaves both keys out instead of
// writing null.
const CollabChangeFile b{"/w/b.md", std::nullopt, "22", std::nullopt};
const CollabActor agentA{"A", "codex"};

// The repeat lists the files in the other order and gives a different summary, and the test still
// expects the first change back with alreadyRegistered set and no new action.
TEST_F(ChangesTest, ARepeatedRecordingReturnsTheFirstChange) {
    auto s = store();
    auto first = s->recordChange("t", {a, b}, "r1", {"N1"}, std::nullopt, "改了两处", agentA, T);
    EXPECT_FALSE(first.alreadyRegistered);
    CollabChangeFile otherSummary = a;
    otherSummary.summary = "another";
    auto again = s->recordChange("t", {b, otherSummary}, "r1", {}, std::nullopt, std::nullopt, std::nullopt, T + 5);
    EXPECT_EQ(again, (CollabRecordedChange{first.changeID, first.seq, true}));
    EXPECT_EQ(kinds("t"), std::vector<std::string>{"change_recorded"});
    EXPECT_EQ(text("SELECT dedupe_key FROM actions;"), CollabStore::changeDedupeKey({a, b}, "r1"));
    // The expected payload has sorted keys, escaped slashes, the annotation ids, note and round
    // reference, and the actor's session and provider in their own columns.
    EXPECT_EQ(text("SELECT payload_json || '|' || actor_session_id || '|' || provider FROM actions;"),
              R"({"annotation_ids":["N1"],"files":[{"after_hash":"11","before_hash":"00","path":"\/w\/a.md","summary":"first"},)"
              R"({"after_hash":"22","path":"\/w\/b.md"}],"note":"改了两处","round_ref":"r1"}|A|codex)");
    // One projection row per recorded file.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM proj_change_files;"), 2);
}

// Without a round reference the key uses "r" plus the seq of the latest submitted round: "r0"
// before any round, and "r2" once the round_submitted action takes seq 2. The key itself never
// goes into the payload.
TEST_F(ChangesTest, WithoutARoundReferenceTheLatestRoundKeys) {
    auto s = store();
    auto before = s->recordChange("t", {a}, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(text("SELECT dedupe_key FROM actions WHERE seq = 1;"), CollabStore::changeDedupeKey({a}, "r0"));
    s->appendAction("t", CollabActionKind::roundSubmitted, std::nullopt, R"({"round_id":"R"})", std::nullopt,
                    std::nullopt, 2);
    auto after = s->recordChange("t", {a}, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, 3);
    EXPECT_NE(after.changeID, before.changeID);
    EXPECT_EQ(text("SELECT dedupe_key FROM actions WHERE seq = 3;"), CollabStore::changeDedupeKey({a}, "r2"));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM actions WHERE payload_json LIKE '%round_ref%';"), 0);
}

// From the dispositions JSON, the entry without a thread_id yields no row, and the one without a
// kind gets value "unknown". Each row is keyed disposition:<change id>:<thread> and caused by the
// change.
TEST_F(ChangesTest, DispositionsOfARecordedChange) {
    auto s = store();
    auto change = s->recordChange(
        "t", {a}, "r1", {}, R"([{"thread_id":"T1","kind":"adopted"},{"kind":"x"},{"thread_id":"T2"}])", std::nullopt,
        agentA, T);
    EXPECT_EQ(column("SELECT kind || '|' || COALESCE(payload_json, '') || '|' || COALESCE(dedupe_key, '') || '|' || "
                     "COALESCE(causation_id, '') FROM actions WHERE kind = 'disposition' ORDER BY seq;"),
              (std::vector<std::string>{
                  R"(disposition|{"thread_id":"T1","value":"adopted"}|disposition:)" + change.changeID + ":T1|" +
                      change.changeID,
                  R"(disposition|{"thread_id":"T2","value":"unknown"}|disposition:)" + change.changeID + ":T2|" +
                      change.changeID,
              }));
}

// With A holding the task, another session, no actor at all, and an actor without a session are
// all refused with the same role violation.
TEST_F(ChangesTest, OnlyTheHolderOrTheAppMayRecordIntoAHeldTask) {
    auto s = store();
    s->claimTask("t", "A", T);
    const std::string message = "任务 t 由会话 A 认领中；登记请带上同一个 session_id，或让用户改派后重试";
    for (const auto& actor : {std::optional<CollabActor>(CollabActor{"B", "codex"}), std::optional<CollabActor>(),
                              std::optional<CollabActor>(CollabActor{std::nullopt, "codex"})}) {
        try {
            s->recordChange("t", {a}, "r", {}, std::nullopt, std::nullopt, actor, T + 1);
            ADD_FAILURE();
        } catch (const CollabStoreError& error) {
            EXPECT_EQ(error, CollabStoreError::roleViolation(message));
        }
    }
    // The application's actor and the holder itself may record. They use different files so the
    // second recording is not deduplicated onto the first, leaving the application's change at seq
    // 2.
    EXPECT_FALSE(s->recordChange("t", {a}, "r", {}, std::nullopt, std::nullopt, CollabActor::lirvex(), T + 2).alreadyRegistered);
    EXPECT_FALSE(s->recordChange("t", {b}, "r", {}, std::nullopt, std::nullopt, agentA, T + 3).alreadyRegistered);
    EXPECT_EQ(text("SELECT payload_json FROM actions WHERE seq = 2;").find(R"("actor":"lirvex")") != std::string::npos,
              true);
}

// A's lease from 1000 ends at 2800, and A is not in `present`, so at 5000 the store first logs A's
// release and then records B's change.
TEST_F(ChangesTest, AnExpiredAbsentHolderIsReleasedFirst) {
    auto s = store();
    s->claimTask("t", "A", 1000);
    s->recordChange("t", {a}, "r", {}, std::nullopt, std::nullopt, CollabActor{"B", "kimi"}, 5000);
    EXPECT_EQ(kinds("t"), (std::vector<std::string>{"task_claimed", "task_released", "change_recorded"}));
}

// --- Round completion

class CompleteRoundTest : public ChangesTest {
public:
    // A round "R" with seq 2, claimed by A.
    std::unique_ptr<CollabStore> prepared() {
        // Seq 1 is A's claim and seq 2 the round, which is the seq the completion acknowledges.
        auto s = store();
        s->claimTask("t", "A", T);
        s->appendAction("t", CollabActionKind::roundSubmitted, std::nullopt, R"({"round_id":"R","count":2})",
                        std::nullopt, std::nullopt, T);
        return s;
    }
    // T2 names its own change reference, and T1 has none and so gets the new change's id.
    const std::vector<CollabRoundDisposition> dispositions = {
        {"T1", "adopted", "已删除", std::nullopt},
        {"T2", "declined", "保留原文", "C-external"},
    };
};

// One call writes the change, one disposition per thread, an ack covering seq 2 and a release.
// Replaying it returns the same identifiers and adds no rows.
TEST_F(CompleteRoundTest, WritesEverythingOnceAndReplaysTheSameIdentifiers) {
    auto s = prepared();
    auto done = s->completeRound("t", "R", {a}, dispositions,
                                 {.note = "note", .release = true, .actor = agentA, .at = T + 10});
    EXPECT_FALSE(done.alreadyCompleted);
    EXPECT_TRUE(done.released);
    EXPECT_EQ(done.ackedSeq, 2);
    ASSERT_EQ(done.messageIDs.size(), 2u);
    EXPECT_EQ(kinds("t"), (std::vector<std::string>{"task_claimed", "round_submitted", "change_recorded", "disposition",
                                                    "disposition", "ack", "task_released"}));
    const std::string key = CollabStore::changeDedupeKey({a}, "R");
    // The annotation ids come from the disposition threads, and change_ref appears only where a
    // disposition gave one.
    EXPECT_EQ(text("SELECT payload_json FROM actions WHERE kind = 'change_recorded';"),
              R"({"annotation_ids":["T1","T2"],"dispositions":[{"kind":"adopted","thread_id":"T1"},)"
              R"({"change_ref":"C-external","kind":"declined","thread_id":"T2"}],"files":[{"after_hash":"11","before_hash":"00",)"
              R"("path":"\/w\/a.md","summary":"first"}],"note":"note","round_ref":"R"})");
    // Each message's idempotency key is complete:<change key>:<thread>, which is what lets a
    // replay find the same messages.
    EXPECT_EQ(column("SELECT thread_id || '|' || author_kind || '|' || author_client || '|' || body || '|' || anchor_json "
                     "|| '|' || idempotency_key FROM messages ORDER BY id;"),
              (std::vector<std::string>{
                  "T1|agent|codex|已删除|" R"({"change_ref":")" + done.changeID + R"(","disposition":"adopted"})" +
                      "|complete:" + key + ":T1",
                  "T2|agent|codex|保留原文|" R"({"change_ref":"C-external","disposition":"declined"})" "|complete:" +
                      key + ":T2",
              }));
    // Each disposition action points at its message both as message id and as cause, and is keyed
    // by that message.
    EXPECT_EQ(column("SELECT message_id || '|' || causation_id || '|' || dedupe_key FROM actions WHERE kind = "
                     "'disposition' ORDER BY seq;"),
              (std::vector<std::string>{
                  done.messageIDs[0] + "|" + done.messageIDs[0] + "|disposition:message:" + done.messageIDs[0],
                  done.messageIDs[1] + "|" + done.messageIDs[1] + "|disposition:message:" + done.messageIDs[1]}));
    // The ack is keyed ack:<session>:<covered seq>.
    EXPECT_EQ(text("SELECT dedupe_key || '|' || payload_json FROM actions WHERE kind = 'ack';"),
              R"(ack:A:2|{"covers_seq":2,"session_id":"A"})");
    // The release key is built from the change key, so a repeated completion cannot release twice.
    EXPECT_EQ(text("SELECT dedupe_key FROM actions WHERE kind = 'task_released';"), "release:A:" + key);

    // The claim is gone now, so the replay finds no holder and releases nothing.
    auto replay = s->completeRound("t", "R", {a}, dispositions,
                                   {.note = "other note", .release = true, .actor = agentA, .at = T + 20});
    EXPECT_EQ(replay.changeID, done.changeID);
    EXPECT_EQ(replay.seq, done.seq);
    EXPECT_EQ(replay.messageIDs, done.messageIDs);
    EXPECT_EQ(replay.ackedSeq, done.ackedSeq);
    EXPECT_TRUE(replay.alreadyCompleted);
    EXPECT_FALSE(replay.released);
    EXPECT_EQ(kinds("t").size(), 7u);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM messages;"), 2);
}

// An explicit idempotency key replaces the computed change key. Because of it, the later call with
// different files still returns the first change.
TEST_F(CompleteRoundTest, AnExplicitKeyAndRepeatedThreads) {
    auto s = prepared();
    std::vector<CollabRoundDisposition> same = {{"T1", "partial", "一半", std::nullopt}, {"T1", "adopted", "全部", std::nullopt}};
    auto done = s->completeRound("t", "R", {a}, same, {.idempotencyKey = "K-1", .actor = agentA, .at = T + 1});
    ASSERT_EQ(done.messageIDs.size(), 2u);
    EXPECT_EQ(done.messageIDs[0], done.messageIDs[1]);  // one message per thread key
    // release was not asked for, so the claim stays.
    EXPECT_FALSE(done.released);
    EXPECT_EQ(text("SELECT dedupe_key FROM actions WHERE kind = 'change_recorded';"), "K-1");
    EXPECT_EQ(s->completeRound("t", "R", {b}, same,
                               {.idempotencyKey = "K-1", .actor = agentA, .at = T + 2}).changeID, done.changeID);
}

// The vocabulary check is case-sensitive ("Adopted" fails) and runs before any write; removing the
// store directory first lets databaseExists show that nothing was created.
TEST_F(CompleteRoundTest, RefusalsAndEdges) {
    auto s = prepared();
    // A verdict outside the vocabulary is refused before the store is touched.
    auto untouched = makeStore(CollabStoreRole::cliAppend);
    std::filesystem::remove_all(storeDir());
    try {
        untouched->completeRound("t", "R", {a}, {{"T1", "Adopted", "x", std::nullopt}}, {.actor = agentA, .at = T});
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::writeFailed("处置取值：adopted / partial / declined / needs_clarification"));
    }
    EXPECT_FALSE(untouched->databaseExists());

    s = prepared();
    try {
        // Asking to release does not help a non-holder: B's completion is refused before anything
        // is written.
        s->completeRound("t", "R", {a}, dispositions, {.release = true, .actor = CollabActor{"B", "kimi"}, .at = T});
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::roleViolation(
                             "任务 t 由会话 A 认领中；完成请带上同一个 session_id，或让用户改派后重试"));
    }
    // The reader application may complete a round someone else holds; it has no session, so it
    // acknowledges under "-" and never releases.
    auto byApp = s->completeRound("t", "unknown-round", {b}, {},
                                  {.release = true, .actor = CollabActor::lirvex(), .at = T});
    // No dispositions give no messages, and "unknown-round" matches no submitted round, so nothing
    // is acknowledged.
    EXPECT_TRUE(byApp.messageIDs.empty());
    EXPECT_EQ(byApp.ackedSeq, std::nullopt);
    EXPECT_FALSE(byApp.released);
    auto again = s->completeRound("t", "R", {b}, {}, {.release = true, .actor = CollabActor::lirvex(), .at = T});
    EXPECT_EQ(again.ackedSeq, 2);
    // Without a session the ack key uses "-" and the payload has no session_id.
    EXPECT_EQ(text("SELECT dedupe_key || '|' || payload_json FROM actions WHERE kind = 'ack';"), R"(ack:-:2|{"covers_seq":2})");

    // Marking the task as imported directly in the table makes the next completion fail with
    // importedTaskReadOnly, and the action count shows it wrote nothing.
    raw().exec("INSERT INTO imported_tasks VALUES ('t', 1);");
    auto count = integer("SELECT COUNT(*) FROM actions;");
    try {
        s->completeRound("t", "R", {a, b}, {}, {.actor = CollabActor::lirvex(), .at = T});
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error.kind(), CollabStoreError::Kind::importedTaskReadOnly);
    }
    EXPECT_EQ(integer("SELECT COUNT(*) FROM actions;"), count);
}

// A's lease from 1000 ended at 2800, but A is registered and present, so at 9000 A still holds the
// task and its change moves the lease to 10800.
TEST_F(CompleteRoundTest, TheHoldersOwnCompletionKeepsItsLease) {
    auto s = store();
    s->claimTask("t", "A", 1000);
    present.insert("A");  // lapsed but present: still the holder
    s->registerSession({.sessionID = "A", .provider = "codex", .cwd = "/w", .at = 1});
    s->completeRound("t", "R", {a}, {{"T1", "adopted", "ok", std::nullopt}}, {.actor = agentA, .at = 9000});
    // The holder's recorded change already moves the lease, so no separate renewal is due.
    EXPECT_EQ(kinds("t"), (std::vector<std::string>{"task_claimed", "change_recorded", "disposition"}));
    EXPECT_EQ(s->taskSnapshot("t").leaseUntil, 9000 + 1800);
}

}  // namespace
}  // namespace lirvex::test
