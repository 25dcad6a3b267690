/*
 * Tests the store's core append log and round submission: per-task sequence numbering, refusal on
 * imported tasks, retry while another connection holds the write lock, concurrent appends from
 * several processes, rounds with their messages and baseline, and role checks that keep app-only
 * operations away from the command-line role. Actor identity and the text vocabularies are checked
 * at the end. One helper appends an action with fixed defaults; another marks a task imported by
 * writing the imported_tasks row directly. Assertions read the database through the fixture's
 * separate connection, so they check what was committed rather than what the store object holds.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace lirvex::test {
namespace {

using StoreCoreTest = CollabStoreFixture;

// Appends with no message, payload or causation; the kind defaults to ack, the actor to none and
// the time to 100.
CollabAppendedAction append(CollabStore& store, const std::string& task, CollabActionKind kind = CollabActionKind::ack,
                            std::optional<CollabActor> actor = std::nullopt, double at = 100) {
    return store.appendAction(task, kind, std::nullopt, std::nullopt, actor, std::nullopt, at);
}

// Writes the mark straight into the table through a plain connection, so the store must already
// have created the file and its schema before this is called.
void markImported(const CollabStoreFixture& fixture, const std::string& task) {
    fixture.raw().exec("INSERT INTO imported_tasks (task_id, imported_at) VALUES ('" + task + "', 1);");
}

// Sequence numbers count per task: a and b each start at 1, and a's third action gets 3 whatever
// its kind or actor.
TEST_F(StoreCoreTest, AppendNumbersEachTaskFromOne) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    EXPECT_EQ(append(*store, "a").seq, 1);
    EXPECT_EQ(append(*store, "a").seq, 2);
    EXPECT_EQ(append(*store, "b").seq, 1);
    auto third = store->appendAction("a", CollabActionKind::disposition, "m1", R"({"x":1})",
                                     CollabActor{std::nullopt, "codex"}, "cause", 123.5);
    EXPECT_EQ(third.seq, 3);
    EXPECT_EQ(third.id.size(), 26u);

    auto rows = store->actions("a");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], (CollabActionRow{3, "disposition", "m1", 123.5}));
    // An actor with no session writes a NULL session plus its provider. The causation is kept,
    // schema_version is 9 and no dedupe key is set.
    EXPECT_EQ(column("SELECT quote(actor_session_id) || '|' || provider || '|' || causation_id || '|' || "
                     "schema_version || '|' || quote(dedupe_key) FROM actions WHERE id = '" +
                     third.id + "';"),
              std::vector<std::string>{"NULL|codex|cause|9|NULL"});
    // With no actor at all, both the session and provider columns stay NULL.
    EXPECT_EQ(text("SELECT quote(actor_session_id) || quote(provider) FROM actions WHERE task_id = 'b';"), "NULLNULL");
    // The summary's second value and the projection watermark both follow the last sequence
    // number, 3, even though this store has the command-line role.
    EXPECT_EQ(store->taskSummary("a"), (CollabStore::TaskSummary{0, 3}));
    EXPECT_EQ(store->projectionWatermark("a"), 3);
}

// Once a task is marked imported, a further append throws importedTaskReadOnly with the fixed
// text, and the one earlier action remains.
TEST_F(StoreCoreTest, ImportedTaskRefusesAtOnceAndKeepsItsLog) {
    auto store = makeStore();
    append(*store, "t");
    markImported(*this, "t");
    try {
        append(*store, "t");
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::importedTaskReadOnly(
                             "任务 t 是导入的只读归档：以它为父派生新任务继续（declare_task 带 parent_task_id）"));
    }
    EXPECT_EQ(store->actions("t").size(), 1u);
}

TEST_F(StoreCoreTest, AppendRetriesWhileAnotherWriterHoldsTheLock) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    append(*store, "t");
    // Another connection holds the write lock longer than one busy timeout (2 s), so the first
    // attempt fails with "database is locked"; the retry after it gets through.
    auto holder = raw();
    // BEGIN IMMEDIATE takes the write lock at once, and the uncommitted row claims seq 2 for the
    // same task.
    holder.exec("BEGIN IMMEDIATE;");
    holder.exec("INSERT INTO actions (id, task_id, seq, kind, created_at) VALUES ('X', 't', 2, 'ack', 1);");
    std::thread release([&] {
        // The lock is released only after the first busy wait has run out.
        std::this_thread::sleep_for(std::chrono::milliseconds(2600));
        holder.exec("COMMIT;");
    });
    auto appended = append(*store, "t");
    release.join();
    EXPECT_EQ(appended.seq, 3);  // numbered after the other writer's row
}

// Four child processes each append 40 actions to task t. The log must then hold seq 1 to 160 with
// no gap or repeat, and 160 distinct payloads, so no append was lost or doubled. The summary
// projection's last_seq must be 160.
TEST_F(StoreCoreTest, FourProcessesAppendingToOneTaskKeepTheSequenceWhole) {
    makeStore()->actions("t");  // the file exists before the writers start
    constexpr int writers = 4;
    constexpr int perWriter = 40;
    auto dir = storeDir();
    auto codes = runInChildren(writers, [&](int index) {
        // Each child opens its own store in the command-line role, as separate command-line
        // invocations would.
        CollabStore store(dir, CollabStoreRole::cliAppend, [](const CollabSessionRow&) { return true; });
        for (int i = 0; i < perWriter; ++i) {
            store.appendAction("t", CollabActionKind::ack, std::nullopt,
                               nlohmann::json({{"writer", index}, {"i", i}}).dump(), std::nullopt, std::nullopt,
                               1000 + i);
        }
        return 0;
    });
    EXPECT_EQ(codes, std::vector<int>(writers, 0));

    auto seqs = column("SELECT seq FROM actions WHERE task_id = 't' ORDER BY seq;");
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(writers * perWriter));
    // Compared as text because column() returns strings: row i must hold i + 1.
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], std::to_string(i + 1));
    EXPECT_EQ(integer("SELECT COUNT(DISTINCT payload_json) FROM actions;"), writers * perWriter);
    EXPECT_EQ(integer("SELECT last_seq FROM proj_task_summary WHERE task_id = 't';"), writers * perWriter);
}

// With one action already at seq 1, the round takes seq 2 and its baseline takes seq 3. Both
// messages get the round's id and state sent, and the round payload records the message count, the
// kind and the round id.
TEST_F(StoreCoreTest, SubmitRoundWritesMessagesRoundAndBaseline) {
    auto store = makeStore();
    append(*store, "t");
    std::vector<CollabNewMessage> messages = {
        {ULID(50), "/doc.md", "thread-1", "human", "我", std::nullopt, "删掉这段", R"({"quote":"x"})", std::nullopt},
        {ULID(50), std::nullopt, "thread-2", "human", std::nullopt, "codex", "改写", std::nullopt, "prev"},
    };
    auto round = store->submitRound("t", messages, std::nullopt, std::string(CollabStore::threadReplyRoundKind), 60);
    EXPECT_EQ(round.roundID.size(), 26u);
    EXPECT_EQ(round.messageIDs, (std::vector<std::string>{messages[0].id.string(), messages[1].id.string()}));
    EXPECT_EQ(round.roundSeq, 2);
    EXPECT_EQ(round.baselineSeq, 3);

    EXPECT_EQ(text("SELECT payload_json FROM actions WHERE seq = 2;"),
              R"({"count":2,"kind":"thread_reply","round_id":")" + round.roundID + R"("})");
    // With no baseline text, the baseline_captured action has a NULL payload.
    EXPECT_EQ(text("SELECT kind || '|' || quote(payload_json) FROM actions WHERE seq = 3;"), "baseline_captured|NULL");
    // doc_id and reply_to are kept exactly as given, NULL where absent, and no idempotency key is
    // set.
    EXPECT_EQ(column("SELECT id || '|' || round_id || '|' || state || '|' || quote(doc_id) || '|' || quote(reply_to) "
                     "|| '|' || quote(idempotency_key) FROM messages ORDER BY id;"),
              (std::vector<std::string>{
                  messages[0].id.string() + "|" + round.roundID + "|sent|'/doc.md'|NULL|NULL",
                  messages[1].id.string() + "|" + round.roundID + "|sent|NULL|'prev'|NULL",
              }));
    EXPECT_EQ(store->messages("t"), (std::vector<CollabMessageRow>{{messages[0].id.string(), "sent", "删掉这段"},
                                                                   {messages[1].id.string(), "sent", "改写"}}));
    // Both messages are counted, and the second value follows the baseline's seq 3.
    EXPECT_EQ(store->taskSummary("t"), (CollabStore::TaskSummary{2, 3}));

    // Without messages or kind: a count of 0, and the baseline text as given.
    auto empty = store->submitRound("t", {}, R"({"files":[]})", std::nullopt, 70);
    // The kind key is left out of the payload rather than written as null.
    EXPECT_EQ(text("SELECT payload_json FROM actions WHERE seq = 4;"),
              R"({"count":0,"round_id":")" + empty.roundID + R"("})");
    // Seq 4 and 5 continue the task's numbering, and the baseline text is stored verbatim.
    EXPECT_EQ(text("SELECT payload_json FROM actions WHERE seq = 5;"), R"({"files":[]})");
}

// actions("t") only creates the file so that markImported can write to it. The refused round must
// then leave neither its messages nor any action behind.
TEST_F(StoreCoreTest, RoundForAnImportedTaskLeavesNothing) {
    auto store = makeStore();
    store->actions("t");
    markImported(*this, "t");
    std::vector<CollabNewMessage> messages = {
        {ULID(1), std::nullopt, "th", "human", std::nullopt, std::nullopt, "x", std::nullopt, std::nullopt}};
    EXPECT_THROW(store->submitRound("t", messages, std::nullopt, std::nullopt, 1), CollabStoreError);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM messages;"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM actions;"), 0);
}

// Each app-only call made through the command-line role throws roleViolation with its own message.
// The check runs before the database is opened, so neither the file nor the store folder comes
// into existence.
TEST_F(StoreCoreTest, AppOnlyOperationsRefuseTheCommandLineBeforeOpening) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    struct Case {
        const char* message;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"送出一轮只发生在 Lirvex 进程内", [&] { store->submitRound("t", {}, std::nullopt, std::nullopt, 1); }},
        {"系统通知只发生在 Lirvex 进程内",
         [&] { store->appendSystemNotice("t", "/d", "th", "b", true, nlohmann::json::object(), 1); }},
        {"WAL checkpoint 只由 App 进程执行（#714 单一 checkpoint 者）", [&] { store->checkpointWAL(); }},
        {"投影只由 App 维护（#489 写者纪律）", [&] { store->rebuildProjections(); }},
        {"投影只由 App 维护（#489 写者纪律）", [&] { store->catchUpProjections(); }},
        {"世代账只由 App 维护（#489 写者纪律）", [&] { store->backfillGenerationChangeIDs(); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.message;
        } catch (const CollabStoreError& error) {
            EXPECT_EQ(error, CollabStoreError::roleViolation(c.message));
        }
    }
    EXPECT_FALSE(store->databaseExists());
    EXPECT_FALSE(std::filesystem::exists(storeDir()));
}

// isLirvex holds only for an actor with no session and the provider text lirvex. displayName gives
// nullopt without a provider, the fixed name for that provider in any region, the catalog name for
// a known provider, and a fallback label for an unknown one.
TEST_F(StoreCoreTest, ActorIdentity) {
    EXPECT_TRUE(CollabActor::lirvex().isLirvex());
    EXPECT_EQ(CollabActor::lirvex(), (CollabActor{std::nullopt, "lirvex"}));
    EXPECT_FALSE((CollabActor{"s", "lirvex"}).isLirvex());
    EXPECT_FALSE((CollabActor{std::nullopt, std::nullopt}).isLirvex());
    EXPECT_FALSE((CollabActor{std::nullopt, "codex"}).isLirvex());

    EXPECT_EQ((CollabActor{std::nullopt, std::nullopt}).displayName(ProviderRegion::global), std::nullopt);
    EXPECT_EQ((CollabActor{"s", "lirvex"}).displayName(ProviderRegion::cn), "Lirvex");
    EXPECT_EQ((CollabActor{"s", "codex"}).displayName(ProviderRegion::global), ProviderCatalog::codex().displayName);
    EXPECT_EQ((CollabActor{"s", "no-such-client"}).displayName(ProviderRegion::global), "MCP 客户端");
}

// Raw texts convert only on an exact match: a different case or a trailing space gives nullopt.
// The action kind vocabulary has 14 cases.
TEST_F(StoreCoreTest, VocabulariesReadOnlyTheirExactTexts) {
    EXPECT_EQ(fromRawValue<CollabActionKind>("lease_renewed"), CollabActionKind::leaseRenewed);
    EXPECT_EQ(fromRawValue<CollabActionKind>("Ack"), std::nullopt);
    EXPECT_EQ(rawValue(CollabActionKind::roundSubmitted), "round_submitted");
    EXPECT_EQ(allCases<CollabActionKind>().size(), 14u);
    EXPECT_EQ(fromRawValue<CollabSessionLifecycle>("armed"), CollabSessionLifecycle::armed);
    EXPECT_EQ(fromRawValue<CollabSessionLifecycle>("ended "), std::nullopt);
    EXPECT_EQ(fromRawValue<CollabTaskState>("awaiting_recheck"), CollabTaskState::awaitingRecheck);
    EXPECT_EQ(rawValue(CollabAuthorKind::system), "system");
    EXPECT_EQ(rawValue(CollabMessageState::stale), "stale");
}

}  // namespace
}  // namespace lirvex::test
