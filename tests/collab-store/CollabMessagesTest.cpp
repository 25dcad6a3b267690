/*
 * Exercises the collaboration store's agent messages and session resolution against a real
 * database, reading rows back through the fixture's SQL helpers. MessagesTest opens a CLI-append
 * store and sends every message through say. say fixes the thread, body and client, so each case
 * varies only the task, disposition, change reference, idempotency key, actor and time.
 * SessionsTest does the same for resolveSession through resolve. Each case writes through the
 * store's public calls, then checks both the returned values and the exact rows in the messages,
 * actions and sessions tables.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

class MessagesTest : public CollabStoreFixture {
public:
    // Every message case writes in the CLI-append role, so these tests also show that this role
    // may append agent messages.
    std::unique_ptr<CollabStore> store() { return makeStore(CollabStoreRole::cliAppend); }
    // Returns the message ID that appendAgentMessage reports. With every optional left unset,
    // say(*s, "t") is a plain message at time 100 that has no verdict and no actor.
    std::string say(CollabStore& s, const std::string& task, std::optional<std::string> disposition = std::nullopt,
                    std::optional<std::string> changeRef = std::nullopt, std::optional<std::string> key = std::nullopt,
                    std::optional<CollabActor> actor = std::nullopt, double at = 100) {
        return s.appendAgentMessage({.taskID = task,
                                     .threadID = "thread",
                                     .body = "回复",
                                     .authorClient = "codex",
                                     .disposition = disposition,
                                     .changeRef = changeRef,
                                     .idempotencyKey = key,
                                     .actor = actor,
                                     .at = at});
    }
};

// The repeat in task t carries a different disposition and change reference but the same key k1.
// It still returns the first ID and writes neither a message nor an action. The same key in task
// "other" makes a new message, so a key only deduplicates within one task.
TEST_F(MessagesTest, TheKeyMakesARepeatANoOpWithinItsTask) {
    auto s = store();
    auto first = say(*s, "t", "adopted", std::nullopt, "k1");
    EXPECT_EQ(say(*s, "t", "declined", "C", "k1"), first);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM messages;"), 1);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM actions;"), 1);
    EXPECT_NE(say(*s, "other", "adopted", std::nullopt, "k1"), first);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM messages;"), 2);
}

// The three messages show how anchor_json is built. It is NULL with neither a disposition nor a
// change reference, holds only change_ref with a reference alone, and holds both keys, sorted, for
// a verdict.
TEST_F(MessagesTest, AnchorAndDispositionAction) {
    auto s = store();
    auto plain = say(*s, "t");
    auto withRef = say(*s, "t", std::nullopt, "C1");
    // Only this message has a disposition, so it is the one that produces an action. Its dedupe
    // key is "disposition:message:" plus the message ID, its causation is that same ID, and its
    // actor session is NULL because no actor is passed.
    auto judged = s->appendAgentMessage({.taskID = "t",
                                         .threadID = "thread",
                                         .body = "好",
                                         .authorClient = "kimi",
                                         .disposition = "partial",
                                         .changeRef = "C/2",
                                         .replyTo = "prev",
                                         .at = 200});
    // quote() turns SQL NULL into the text NULL and wraps strings in single quotes, so one
    // concatenated string can tell a missing value from a present one. The slash in "C/2" is
    // stored escaped as "C\/2".
    EXPECT_EQ(column("SELECT id || '|' || quote(anchor_json) || '|' || author_kind || '|' || author_client || '|' || "
                     "quote(doc_id) || '|' || quote(round_id) || '|' || quote(reply_to) FROM messages ORDER BY id;"),
              (std::vector<std::string>{plain + "|NULL|agent|codex|NULL|NULL|NULL",
                                        withRef + R"(|'{"change_ref":"C1"}'|agent|codex|NULL|NULL|NULL)",
                                        judged + R"(|'{"change_ref":"C\/2","disposition":"partial"}'|agent|kimi|NULL|NULL|'prev')"}));
    // Only the verdict appends an action; without an actor its client is the provider.
    EXPECT_EQ(column("SELECT kind || '|' || message_id || '|' || payload_json || '|' || dedupe_key || '|' || "
                     "quote(actor_session_id) || '|' || provider || '|' || causation_id FROM actions;"),
              std::vector<std::string>{"disposition|" + judged + R"(|{"change_ref":"C\/2","thread_id":"thread","value":"partial"}|)" +
                                       "disposition:message:" + judged + "|NULL|kimi|" + judged});
    // The summary counts all three messages, and the single disposition action sets the second
    // field to 1.
    EXPECT_EQ(s->taskSummary("t"), (CollabStore::TaskSummary{3, 1}));
}

TEST_F(MessagesTest, TheHoldersMessageRenewsADueLease) {
    auto s = store();
    s->claimTask("t", "A", 1000);  // lease to 2800
    // At 1500, with the lease still running to 2800, the holder's plain message adds no action. By
    // the test's name, the lease is not yet due at this point.
    say(*s, "t", std::nullopt, std::nullopt, std::nullopt, CollabActor{"A", "codex"}, 1500);
    // B does not hold the lease, so its verdict appends a disposition and nothing more.
    say(*s, "t", "adopted", std::nullopt, std::nullopt, CollabActor{"B", "codex"}, 2000);
    EXPECT_EQ(column("SELECT kind FROM actions ORDER BY seq;"), (std::vector<std::string>{"task_claimed", "disposition"}));
    say(*s, "t", std::nullopt, std::nullopt, std::nullopt, CollabActor{"A", "codex"}, 2000);
    EXPECT_EQ(column("SELECT kind FROM actions ORDER BY seq;"),
              (std::vector<std::string>{"task_claimed", "disposition", "lease_renewed"}));
    // 3800 is 2000 + 1800, the same span the claim at 1000 received (1000 to 2800).
    EXPECT_EQ(s->taskSnapshot("t").leaseUntil, 3800);
    // A verdict of the holder is itself holder activity: its action already moves the lease.
    say(*s, "t", "adopted", std::nullopt, std::nullopt, CollabActor{"A", "codex"}, 3000);
    // The holder's verdict at 3000 appends only a disposition and no separate lease_renewed
    // action.
    EXPECT_EQ(column("SELECT kind FROM actions ORDER BY seq DESC LIMIT 1;"), std::vector<std::string>{"disposition"});
    // 4800 is 3000 + 1800, so the disposition action by itself moved the lease forward.
    EXPECT_EQ(s->taskSnapshot("t").leaseUntil, 4800);
}

TEST_F(MessagesTest, ImportedTasksTakeNoMessages) {
    auto s = store();
    s->actions("t");
    // The task is marked as an imported archive by writing the imported_tasks row directly.
    raw().exec("INSERT INTO imported_tasks VALUES ('t', 1);");
    try {
        say(*s, "t", "adopted");
        FAIL();
    } catch (const CollabStoreError& error) {
        // The error names the task and directs the user to derive a new task from it.
        EXPECT_EQ(error, CollabStoreError::importedTaskReadOnly("任务 t 是导入的只读归档：以它为父派生新任务继续"));
    }
    // The refusal leaves no message behind.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM messages;"), 0);
}

TEST_F(MessagesTest, LedgerDumps) {
    auto app = makeStore();
    // Two human messages in task t, both at time 10. The first is on /w/a.md in thread th1 with an
    // author name and an anchor. The second has no document and is in thread th2.
    app->submitRound("t", {{ULID(10), "/w/a.md", "th1", "human", "我", std::nullopt, "请改", R"({"q":1})", std::nullopt},
                           {ULID(10), std::nullopt, "th2", "human", std::nullopt, std::nullopt, "别处", std::nullopt,
                            std::nullopt}},
                     std::nullopt, std::nullopt, 10);
    // An agent reply in a different task, u, on thread th1 and with no document.
    auto reply = app->appendAgentMessage({.taskID = "u", .threadID = "th1", .body = "好", .at = 20});
    auto messages = app->dumpMessages("t");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].authorName, "我");
    EXPECT_EQ(messages[0].anchorJSON, R"({"q":1})");
    // A message with no document dumps docID as nullopt rather than an empty string.
    EXPECT_EQ(messages[1].docID, std::nullopt);
    EXPECT_EQ(messages[1].createdAt, 10);
    // The document's messages and every message of a thread that touches it.
    auto byDoc = app->dumpMessagesByDoc("/w/a.md");
    // The two rows are the a.md message and the reply from task u, which is reached through its
    // thread th1. The th2 message touches no document, so it is left out.
    ASSERT_EQ(byDoc.size(), 2u);
    EXPECT_EQ(byDoc[1].id, reply);
    EXPECT_EQ(app->dumpMessagesByThread("th1").size(), 2u);
    // An unknown task yields an empty list, not an error.
    EXPECT_TRUE(app->dumpMessages("none").empty());

    // An action row written with only the required columns.
    raw().exec("INSERT INTO actions (id, task_id, seq, kind, created_at) VALUES ('old', 'v', 1, 'ack', 3);");
    auto actions = app->dumpActions("v");
    ASSERT_EQ(actions.size(), 1u);
    // Every optional column of that row dumps as nullopt.
    EXPECT_EQ(actions[0], (LirvexPack::ActionRow{"old", "v", 1, "ack", std::nullopt, std::nullopt, std::nullopt, 3}));
    EXPECT_EQ(app->dumpActions("t")[0].schemaVersion, 9);
}

class SessionsTest : public CollabStoreFixture {
public:
    // By default resolve gives no process evidence, sets the lifecycle to "working", and runs at
    // time 100.
    CollabStore::ResolvedSession resolve(CollabStore& s, const std::string& provider,
                                         std::optional<std::string> vendor, std::optional<std::int32_t> pid = std::nullopt,
                                         std::optional<double> started = std::nullopt,
                                         std::optional<std::string> lifecycle = "working", bool onlyIfNew = false,
                                         std::optional<double> ended = std::nullopt, double at = 100) {
        return s.resolveSession({.provider = provider,
                                 .vendorSessionID = vendor,
                                 .clientPID = pid,
                                 .pidStartedAt = started,
                                 .cwd = "/w",
                                 .lifecycle = lifecycle,
                                 .lifecycleOnlyIfNew = onlyIfNew,
                                 .endedAt = ended,
                                 .at = at});
    }
};

TEST_F(SessionsTest, VendorIdentifiersResolveToOneSessionPerClient) {
    auto s = makeStore(CollabStoreRole::cliAppend);
    auto first = resolve(*s, "codex", "v-1");
    EXPECT_TRUE(first.created);
    // Resolving the same provider and vendor ID at 200 returns the same session with created
    // false. It updates state and last_seen_at and leaves first_seen_at at 100.
    auto again = resolve(*s, "codex", "v-1", std::nullopt, std::nullopt, "idle", false, std::nullopt, 200);
    EXPECT_EQ(again, (CollabStore::ResolvedSession{first.sessionID, false}));
    EXPECT_EQ(text("SELECT vendor_session_id || '|' || state || '|' || first_seen_at || '|' || last_seen_at FROM sessions;"),
              "v-1|idle|100.0|200.0");
    // The same vendor ID under another provider is a separate session, because resolution is per
    // client. A ledger session ID passed as the vendor ID still finds its own row.
    EXPECT_NE(resolve(*s, "kimi", "v-1").sessionID, first.sessionID);
    // A ledger identifier given as the vendor identifier finds its own row.
    EXPECT_EQ(resolve(*s, "codex", first.sessionID).sessionID, first.sessionID);
    // Without any evidence every call makes a new session that is its own vendor identity.
    auto lone = resolve(*s, "codex", std::nullopt);
    // With no vendor ID and no process evidence, each call creates a new session.
    EXPECT_TRUE(lone.created);
    EXPECT_NE(resolve(*s, "codex", std::nullopt).sessionID, lone.sessionID);
    // Such a session records its own session ID as its vendor identifier.
    EXPECT_EQ(text("SELECT vendor_session_id FROM sessions WHERE session_id = '" + lone.sessionID + "';"), lone.sessionID);
}

TEST_F(SessionsTest, ProcessEvidenceWithinTheTolerance) {
    auto s = makeStore(CollabStoreRole::cliAppend);
    // This session is found later only through process 4242, which started at 500.
    auto byProcess = resolve(*s, "qwen", std::nullopt, 4242, 500.0, "started");
    struct Case {
        const char* name;
        std::optional<double> started;
        bool same;
    };
    // 0.5 s away matches and 2 s away does not, so the tolerance lies between those values. An
    // unknown start time matches on the process ID alone.
    const Case cases[] = {
        {"0.5 s away", 500.5, true},
        {"unknown start", std::nullopt, true},
        {"2 s away: a reused process identifier", 502.0, false},
    };
    for (const auto& c : cases) {
        auto found = resolve(*s, "qwen", std::nullopt, 4242, c.started, std::nullopt);
        EXPECT_EQ(found.sessionID == byProcess.sessionID, c.same) << c.name;
    }
    // The process's session takes the first real vendor identifier and keeps it.
    EXPECT_EQ(resolve(*s, "qwen", "vendor-A", 4242, 500.0).sessionID, byProcess.sessionID);
    // A second vendor ID for the same process does not overwrite the first one.
    resolve(*s, "qwen", "vendor-B", 4242, 500.0);
    EXPECT_EQ(text("SELECT vendor_session_id FROM sessions WHERE session_id = '" + byProcess.sessionID + "';"), "vendor-A");

    // Once ended, a session is never matched by process again, and its end stays.
    resolve(*s, "qwen", "vendor-A", std::nullopt, std::nullopt, "ended", false, 900.0);
    // A later "working" call for the ended session leaves its ended_at at 900.
    resolve(*s, "qwen", "vendor-A", std::nullopt, std::nullopt, "working");
    EXPECT_EQ(text("SELECT ended_at FROM sessions WHERE session_id = '" + byProcess.sessionID + "';"), "900.0");
    // The same process ID and start time now create a new session, because the ended session is no
    // longer matched by process.
    auto fresh = resolve(*s, "qwen", std::nullopt, 4242, 500.0);
    EXPECT_TRUE(fresh.created);
}

TEST_F(SessionsTest, LifecycleOnlyIfNew) {
    auto s = makeStore(CollabStoreRole::cliAppend);
    // With onlyIfNew set, the lifecycle is applied only when the call creates the session.
    auto created = resolve(*s, "codex", "v", std::nullopt, std::nullopt, "started", true);
    resolve(*s, "codex", "v", std::nullopt, std::nullopt, "working", true);
    // The second call found the existing session, so its "working" lifecycle was ignored.
    EXPECT_EQ(text("SELECT state FROM sessions WHERE session_id = '" + created.sessionID + "';"), "started");
}

TEST_F(SessionsTest, VendorLookupEvidenceAndArmWaits) {
    auto s = makeStore(CollabStoreRole::cliAppend);
    // With no sessions recorded, the provider has no evidence.
    EXPECT_EQ(s->tierEvidence("codex"), DeliveryTierEvidence::none());
    auto a = s->resolveSession({.provider = "codex",
                                .vendorSessionID = "shared",
                                .cwd = "/w",
                                .form = "cli",
                                .at = 100});
    auto b = s->resolveSession({.provider = "kimi",
                                .vendorSessionID = "shared",
                                .cwd = "/w",
                                .form = "desktop",
                                .at = 200});
    EXPECT_EQ(s->sessionID("shared", std::string("codex")), a.sessionID);
    // No session belongs to provider "nobody", so lookup falls back to the session seen last,
    // which is b at 200 over a at 100.
    EXPECT_EQ(s->sessionID("shared", std::string("nobody")), b.sessionID);  // falls back to the latest seen
    EXPECT_EQ(s->sessionID("shared", std::nullopt), b.sessionID);
    // A ledger session ID finds its own session, and an unknown ID finds nothing.
    EXPECT_EQ(s->sessionID(a.sessionID, std::nullopt), a.sessionID);
    EXPECT_EQ(s->sessionID("unknown", std::nullopt), std::nullopt);

    // The recorded arm maximum only grows, so 12 survives the later 7, 0 and -3. An unknown
    // session ID is passed without an exception.
    s->recordObservedArmMax(a.sessionID, 12);
    s->recordObservedArmMax(a.sessionID, 7);
    s->recordObservedArmMax(a.sessionID, 0);
    s->recordObservedArmMax(a.sessionID, -3);
    s->recordObservedArmMax("unknown", 50);
    s->appendDeliveries({"th"},
                        {.sessionID = a.sessionID,
                         .provider = "codex",
                         .transport = CollabDeliveryTransport::hookInject,
                         .kind = CollabDeliveryKind::confirmed,
                         .at = 300});
    s->appendDeliveries({"th"},
                        {.sessionID = a.sessionID,
                         .provider = "codex",
                         .transport = CollabDeliveryTransport::push,
                         .kind = CollabDeliveryKind::attempted,
                         .at = 400});
    // codex reports form cli, the transport of its confirmed hookInject delivery rather than the
    // later attempted push, and the arm maximum of 12.
    EXPECT_EQ(s->tierEvidence("codex"),
              (DeliveryTierEvidence{ProviderForm::cli, CollabDeliveryTransport::hookInject, 12.0}));
    // kimi has a form but no deliveries or arm record, so the other two fields stay empty.
    EXPECT_EQ(s->tierEvidence("kimi"), (DeliveryTierEvidence{ProviderForm::desktop, std::nullopt, std::nullopt}));
    raw().exec("UPDATE sessions SET form = 'watch' WHERE provider = 'kimi';");
    // The unrecognised form "watch" makes the whole evidence none.
    EXPECT_EQ(s->tierEvidence("kimi"), DeliveryTierEvidence::none());
}

TEST_F(SessionsTest, ColumnUpgradeOnATableThatHasBothColumns) {
    makeStore()->actions("t");
    // Both rows are inserted without a vendor_session_id.
    raw().exec("INSERT INTO sessions (session_id, provider, cwd, first_seen_at, last_seen_at) VALUES ('a', 'p', '/', 1, 1), "
               "('b', 'p', '/', 1, 1);");
    auto db = raw();
    EXPECT_TRUE(CollabLedger::upgradeSessionsVendorIdentity(db));
    // The second upgrade also returns true, so the call can be repeated on a table that already
    // has both columns.
    EXPECT_TRUE(CollabLedger::upgradeSessionsVendorIdentity(db));
    // Each row's vendor_session_id is filled from its own session_id.
    EXPECT_EQ(CollabLedger::queryStrings(db, "SELECT vendor_session_id FROM sessions ORDER BY session_id;"),
              (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace lirvex::test
