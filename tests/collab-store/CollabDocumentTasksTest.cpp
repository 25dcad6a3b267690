/*
 * Tests how the store turns document paths into tasks and how it chooses and changes who works on
 * them: declaring a task per path, picking the default round target, gathering a task's kin
 * sessions, reassigning, keeping acceptance and thread closing to the App role, and counting tasks
 * for review. The fixture subclass builds stores whose presence check reads the `present` set, so
 * a test can change who is present after the store exists. Raw SQL inserts into `actions` and
 * `imported_tasks` create states the API does not produce, and `column`/`text` then read back the
 * stored rows.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

class DocumentTasksTest : public CollabStoreFixture {
public:
    std::unique_ptr<CollabStore> store(CollabStoreRole role = CollabStoreRole::app) {
        // The predicate reads `present` on each call rather than copying it, which is why
        // ReviewCounts can insert "B" later and see the counts change.
        return makeStore(role, [this](const CollabSessionRow& row) { return present.count(row.sessionID) > 0; });
    }
    void change(CollabStore& s, const std::string& task, const std::string& path, double at,
                std::optional<CollabActor> actor = std::nullopt) {
        // Records a change of one file with only an after hash, built as "h" plus the time, so
        // changes made at different times carry different hashes.
        s.recordChange(task, {{path, std::nullopt, "h" + std::to_string(at), std::nullopt}}, "r", {}, std::nullopt,
                       std::nullopt, actor, at);
    }
    std::set<std::string> present;
};

TEST_F(DocumentTasksTest, DocumentTaskIsDeclaredOnce) {
    auto s = store(CollabStoreRole::cliAppend);
    // The task ID is "doc:" followed by the path exactly as given. The second call at time 20
    // returns the same ID, and the query below shows it adds no second action.
    EXPECT_EQ(s->ensureDocumentTask("/x/y/plan.md", 10), "doc:/x/y/plan.md");
    EXPECT_EQ(s->ensureDocumentTask("/x/y/plan.md", 20), "doc:/x/y/plan.md");
    // The only declared action has no actor session and no provider, keeps the first call's time
    // of 10, and carries the dedupe key that importAction checks below.
    EXPECT_EQ(column("SELECT kind || '|' || payload_json || '|' || dedupe_key || '|' || quote(actor_session_id) || '|' "
                     "|| quote(provider) || '|' || created_at FROM actions;"),
              std::vector<std::string>{R"(task_declared|{"source":"document","title":"审阅 plan.md"}|declared:document|NULL|NULL|10.0)"});
    EXPECT_EQ(s->taskSnapshot("doc:/x/y/plan.md").title, "审阅 plan.md");
    // With a trailing slash, the title uses the last non-empty path component, "dir".
    EXPECT_EQ(s->ensureDocumentTask("/x/dir/", 10), "doc:/x/dir/");
    EXPECT_EQ(s->taskSnapshot("doc:/x/dir/").title, "审阅 dir");

    // An imported task declared before its import answers and writes nothing; an undeclared one refuses.
    raw().exec("INSERT INTO imported_tasks VALUES ('doc:/x/y/plan.md', 1), ('doc:/z.md', 1);");
    EXPECT_EQ(s->ensureDocumentTask("/x/y/plan.md", 30), "doc:/x/y/plan.md");
    EXPECT_THROW(s->ensureDocumentTask("/z.md", 30), CollabStoreError);
    // Importing a taskDeclared action whose dedupe key matches the existing declaration returns
    // false. The ack with a different key is accepted.
    EXPECT_FALSE(s->importAction("doc:/x/dir/", CollabActionKind::taskDeclared, std::nullopt, "declared:document", 40));
    EXPECT_TRUE(s->importAction("doc:/x/dir/", CollabActionKind::ack, std::nullopt, "other", 40));
}

TEST_F(DocumentTasksTest, DefaultRoundTargetPrefersOpenChangersThenTalkers) {
    auto s = store();
    EXPECT_EQ(s->defaultRoundTarget("/w/a.md"), std::nullopt);
    // T3 only talks about the document.
    s->submitRound("T3", {{ULID(1), "/w/a.md", "th", "human", std::nullopt, std::nullopt, "x", std::nullopt, std::nullopt}},
                   std::nullopt, std::nullopt, 1);
    EXPECT_EQ(s->defaultRoundTarget("/w/a.md"), "T3");
    change(*s, "T2", "/w/a.md", 10);
    change(*s, "T1", "/w/a.md", 20);
    // Both T1 and T2 changed the document; T1's change at 20 is newer than T2's at 10, so T1 wins
    // over T2 and over T3, which only talked.
    EXPECT_EQ(s->defaultRoundTarget("/w/a.md"), "T1");
    s->acceptTask("T1", {}, 30);
    EXPECT_EQ(s->defaultRoundTarget("/w/a.md"), "T2");  // the newest changer is accepted
    raw().exec("INSERT INTO imported_tasks VALUES ('T2', 1);");
    // An imported task is skipped as a target, so the choice falls back to the task that only
    // talked about the document.
    EXPECT_EQ(s->defaultRoundTarget("/w/a.md"), "T3");
    s->acceptTask("T3", {}, 40);
    EXPECT_EQ(s->defaultRoundTarget("/w/a.md"), std::nullopt);
}

TEST_F(DocumentTasksTest, KinSessionsAndReassignment) {
    auto s = store();
    EXPECT_TRUE(s->documentKinSessions("t").empty());
    change(*s, "t", "/w/a.md", 2, CollabActor::lirvex());
    change(*s, "t", "/w/b.md", 3, CollabActor{"B", "codex"});  // the latest change
    s->claimTask("t", "A", 4);
    s->appendDeliveries({"th"},
                        {.roundID = "R",
                         .taskID = "t",
                         .sessionID = "C",
                         .provider = "kimi",
                         .transport = CollabDeliveryTransport::push,
                         .kind = CollabDeliveryKind::confirmed,
                         .at = 4});
    // The first change's lirvex actor adds no session. The set joins the later change's actor B,
    // the claimant A and the delivery's session C.
    EXPECT_EQ(s->documentKinSessions("t"), (std::set<std::string>{"A", "B", "C"}));
    // A change without actor columns names its session in the payload.
    raw().exec("INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at) VALUES ('Z', 'u', 1, "
               "'change_recorded', '{\"session_id\":\"D\"}', 1);");
    EXPECT_EQ(s->documentKinSessions("u"), std::set<std::string>{"D"});

    // With no previous holder given, the payload has only "by" and "to". The action has no actor
    // session and its provider is "user".
    auto moved = s->reassignTask("t", std::nullopt, "E", 100);
    EXPECT_EQ(text("SELECT payload_json || '|' || quote(actor_session_id) || '|' || provider FROM actions WHERE id = '" +
                   moved.id + "';"),
              R"({"by":"user","to":"E"}|NULL|user)");
    auto snapshot = s->taskSnapshot("t");
    EXPECT_EQ(snapshot.claimedBy, "E");
    // The lease ending at 1900 comes from the reassignment made at time 100.
    EXPECT_EQ(snapshot.leaseUntil, 1900);
    // When the previous holder is given, the payload also records it under "from".
    s->reassignTask("t", std::string("E"), "F", 200);
    EXPECT_EQ(text("SELECT payload_json FROM actions ORDER BY seq DESC LIMIT 1;"), R"({"by":"user","from":"E","to":"F"})");
}

TEST_F(DocumentTasksTest, AcceptanceAndClosingBelongToTheApp) {
    auto cli = store(CollabStoreRole::cliAppend);
    try {
        cli->acceptTask("t", {}, 1);
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::roleViolation("验收只在人（App）（C7/#500）"));
    }
    try {
        cli->closeThread("t", "th", 1);
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::roleViolation("关闭权只在人（App）（C6/C7）"));
    }
    // The refused calls leave no database file behind.
    EXPECT_FALSE(cli->databaseExists());

    auto app = store();
    app->acceptTask("t", {}, 1);
    app->acceptTask("u", {"X", "Y"}, 2);
    app->closeThread("t", "th/1", 3);
    // An accept with no legacy threads stores a NULL payload. The slash in the thread ID appears
    // escaped as "\/" in the stored JSON.
    EXPECT_EQ(column("SELECT task_id || '|' || kind || '|' || quote(payload_json) FROM actions ORDER BY task_id, seq;"),
              (std::vector<std::string>{"t|task_accepted|NULL", R"(t|thread_closed|'{"thread_id":"th\/1"}')",
                                        R"(u|task_accepted|'{"legacy_threads":["X","Y"]}')"}));
    EXPECT_EQ(app->taskSnapshot("u").legacyThreadIDs, (std::vector<std::string>{"X", "Y"}));
}

TEST_F(DocumentTasksTest, ReviewCounts) {
    auto s = store();
    EXPECT_EQ(s->reviewCounts(), CollabStore::ReviewCounts{});
    // Appends a bare roundSubmitted action at time 1 with a fixed round ID, enough to put a task
    // into review.
    auto round = [&](const std::string& task) {
        s->appendAction(task, CollabActionKind::roundSubmitted, std::nullopt, R"({"round_id":"r"})", std::nullopt,
                        std::nullopt, 1);
    };
    s->declareTask("declared", "x", std::nullopt, std::nullopt, 1);
    change(*s, "review", "/a", 1);
    round("revising");
    round("recheck");
    change(*s, "recheck", "/b", 2);
    round("accepted");
    s->acceptTask("accepted", {}, 3);
    round("accepted");
    // Held with a live lease: not waiting. Held with a lapsed lease: waiting unless present.
    round("held");
    // Claimed at a far-future time, so its lease is still live.
    s->claimTask("held", "A", 2000000000);
    round("lapsed");
    // Claimed at time 1000, so its lease has long lapsed. The claimant B is registered below but
    // not yet present.
    s->claimTask("lapsed", "B", 1000);
    s->registerSession({.sessionID = "B", .provider = "codex", .cwd = "/w", .at = 1});
    EXPECT_EQ(s->reviewCounts(), (CollabStore::ReviewCounts{1, 1, 2}));
    present.insert("B");
    // Once B is present, the lapsed task no longer counts as waiting, and the third count drops
    // from 2 to 1.
    EXPECT_EQ(s->reviewCounts(), (CollabStore::ReviewCounts{1, 1, 1}));
}

}  // namespace
}  // namespace lirvex::test
