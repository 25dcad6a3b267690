/*
 * Tests task claims and leases in a CollabStore: claiming and conflicts, release, renewal,
 * presence, acknowledgements, task declarations, refusals on imported tasks, and two processes
 * claiming at once. ClaimsTest's store takes a presence predicate that reads the `present` set,
 * `seen` registers a session row, and `log` prints a task's action log. A claim gives a lease of
 * 1800 seconds from its time. A lapsed lease blocks others while its holder is present, and an
 * absent holder with a lapsed lease is first released as expired by the next claimant.
 */
#include "tests/collab-store/CollabStoreFixture.h"
#include "LirvexCore/foundation/ISO8601.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <set>

namespace lirvex::test {
namespace {

// Sessions count as present while their identifiers are in `present`.
class ClaimsTest : public CollabStoreFixture {
public:
    std::unique_ptr<CollabStore> store(CollabStoreRole role = CollabStoreRole::cliAppend) {
        return makeStore(role, [this](const CollabSessionRow& row) { return present.count(row.sessionID) > 0; });
    }
    // Presence needs this row as well as the predicate (see PresenceNeedsTheRowAndThePredicate).
    void seen(CollabStore& s, const std::string& session) {
        s.registerSession({.sessionID = session, .provider = "codex", .cwd = "/w", .at = 1});
    }
    // Each action prints as "seq:kind:payload", with an empty payload for NULL, in seq order.
    std::string log(const std::string& task) {
        std::string text;
        for (const auto& row : column("SELECT seq || ':' || kind || ':' || COALESCE(payload_json, '') FROM actions WHERE "
                                      "task_id = '" + task + "' ORDER BY seq;")) {
            text += row + "\n";
        }
        return text;
    }

    std::set<std::string> present;
};

const double liveLeaseNow = 2000000000;  // far in the future, so the conflict note's clock check sees a live lease

// Builds the expected conflict message; the flag picks the lapsed-but-present wording or the
// live-lease wording.
std::string conflict(const std::string& task, const std::string& holder, bool lapsed) {
    return "任务 " + task + " 由会话 " + holder + " 认领中（" + (lapsed ? "lease 已过但它仍在场" : "lease 未过") +
           "）；等它交还、退出或过期后再认领，或让用户改派";
}

// The claim returns cursor 0, no pending rounds and lease now + 1800. A repeat by A 100 s later
// extends the lease to now + 1900 and adds one action.
TEST_F(ClaimsTest, ClaimConflictAndRepeat) {
    auto s = store();
    auto claim = s->claimTask("t", "A", liveLeaseNow);
    EXPECT_EQ(claim, (CollabStore::Claim{0, {}, liveLeaseNow + 1800}));
    EXPECT_EQ(text("SELECT payload_json || '|' || actor_session_id || '|' || quote(provider) FROM actions;"),
              R"({"lease_until":2000001800,"session_id":"A"}|A|NULL)");
    try {
        s->claimTask("t", "B", liveLeaseNow + 100);
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::writeFailed(conflict("t", "A", false)));
    }
    EXPECT_EQ(s->claimTask("t", "A", liveLeaseNow + 100).leaseUntil, liveLeaseNow + 1900);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM actions;"), 2);
}

TEST_F(ClaimsTest, PendingRoundsFollowTheCursor) {
    auto s = store();
    s->actions("t");
    for (const char* kind : {"task_declared", "round_submitted", "ack", "x", "round_submitted"}) {
        // Each insert takes seq and id suffix from the current row count plus one, giving seqs 1
        // to 5, with the ack at seq 3 covering seq 2.
        raw().exec(std::string("INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at) SELECT 'a' || "
                               "(COUNT(*) + 1), 't', COUNT(*) + 1, '") +
                   kind + "', " + (std::string(kind) == "ack" ? "'{\"covers_seq\":2}'" : "NULL") +
                   ", 5 FROM actions;");
    }
    auto claim = s->claimTask("t", "A", liveLeaseNow);
    // The cursor is the ack's covers_seq 2, so only the round at seq 5 is pending; the round at
    // seq 2 is covered.
    EXPECT_EQ(claim.cursor, 2);
    ASSERT_EQ(claim.pending.size(), 1u);
    EXPECT_EQ(claim.pending[0].seq, 5);
}

TEST_F(ClaimsTest, LapsedLeaseStandsWhileTheHolderIsPresent) {
    auto s = store();
    seen(*s, "A");
    // A's lease is 1000 + 1800 = 2800.
    s->claimTask("t", "A", 1000);  // lease to 2800, long past by the clock
    present.insert("A");
    try {
        s->claimTask("t", "B", 3000);
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::writeFailed(conflict("t", "A", true)));
    }
    // The refused claim at 3000 writes nothing, not even A's expiry.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM actions;"), 1);  // no release left behind

    present.clear();
    // Once A is absent, B's claim at 3000 first releases A as expired (no actor session) and then
    // claims until 3000 + 1800 = 4800.
    auto claim = s->claimTask("t", "B", 3000);
    EXPECT_EQ(claim.leaseUntil, 4800);
    EXPECT_EQ(log("t"), "1:task_claimed:{\"lease_until\":2800,\"session_id\":\"A\"}\n"
                        "2:task_released:{\"lease_until\":2800,\"reason\":\"expired\",\"session_id\":\"A\"}\n"
                        "3:task_claimed:{\"lease_until\":4800,\"session_id\":\"B\"}\n");
    EXPECT_EQ(text("SELECT quote(actor_session_id) FROM actions WHERE seq = 2;"), "NULL");
}

// Release requires the current holder: with no claim at all, or from B, it is refused.
TEST_F(ClaimsTest, ReleaseOnlyByTheHolder) {
    auto s = store();
    try {
        s->releaseTask("t", "A", 1);
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::writeFailed("任务 t 不由会话 A 持有"));
    }
    s->claimTask("t", "A", 1000);
    EXPECT_THROW(s->releaseTask("t", "B", 1100), CollabStoreError);
    s->releaseTask("t", "A", 5000);  // after the lapse the holder may still release
    EXPECT_EQ(text("SELECT payload_json || '|' || actor_session_id FROM actions WHERE seq = 2;"), R"({"session_id":"A"}|A)");
    // After release the snapshot shows no holder.
    EXPECT_EQ(s->taskSnapshot("t").claimedBy, std::nullopt);
}

TEST_F(ClaimsTest, RenewalThreshold) {
    auto s = store();
    s->claimTask("t", "A", 1000);  // lease to 2800
    struct Case {
        const char* name;
        std::string session;
        double at;
        bool renews;
    };
    // A renewal happens only when strictly fewer than 900 s remain: at 1900 exactly 900 are left
    // and nothing happens, at 1901 the lease becomes 1901 + 1800 = 3701, and at 9000 it becomes
    // 10800.
    const Case cases[] = {
        {"1000 s left", "A", 1800, false},
        {"exactly 900 s left", "A", 1900, false},
        {"899 s left", "A", 1901, true},      // lease now 3701
        {"not the holder", "B", 3600, false},
        {"after the lapse", "A", 9000, true},  // lease now 10800
    };
    for (const auto& c : cases) EXPECT_EQ(s->renewLease("t", c.session, c.at), c.renews) << c.name;
    EXPECT_EQ(s->taskSnapshot("t").leaseUntil, 10800);
    EXPECT_EQ(text("SELECT payload_json FROM actions WHERE kind = 'lease_renewed' ORDER BY seq DESC LIMIT 1;"),
              R"({"lease_until":10800,"session_id":"A"})");
}

// At 2000, "near" and "moved" have leases to 2800 (800 s left) and are renewed, while "fresh" runs
// to 4300. A second call finds nothing due because both now run to 3800.
TEST_F(ClaimsTest, RenewLeasesCountsTheDueOnes) {
    auto s = store();
    s->claimTask("near", "A/1", 1000);  // a session identifier with a slash is found through its escaped form
    s->claimTask("fresh", "A/1", 2500);
    s->claimTask("other", "B", 1000);
    s->reassignTask("moved", std::nullopt, "A/1", 1000);
    EXPECT_EQ(s->renewLeases("A/1", 2000), 2);  // "near" and "moved"; "fresh" has 2300 s left
    EXPECT_EQ(s->renewLeases("A/1", 2000), 0);
    EXPECT_EQ(s->renewLeases("nobody", 2000), 0);
}

// A hook event registers its session and renews its leases in one transaction.
TEST_F(ClaimsTest, ResolvingASessionCanRenewItsLeases) {
    auto s = store();
    // The first resolve gives the session id the claims below use.
    const auto session = s->resolveSession({.provider = "codex", .vendorSessionID = "v", .cwd = "/w", .at = 900});
    s->claimTask("near", session.sessionID, 1000);  // lease to 2800
    s->claimTask("fresh", session.sessionID, 1500);  // lease to 3300
    auto leaseOf = [&](const std::string& task) { return s->taskSnapshot(task).leaseUntil; };
    // Without renewLeases, resolving the session leaves leases alone.
    s->resolveSession({.provider = "codex", .vendorSessionID = "v", .cwd = "/w", .at = 2000});
    EXPECT_EQ(leaseOf("near"), 2800);
    auto again =
        s->resolveSession({.provider = "codex", .vendorSessionID = "v", .cwd = "/w", .at = 2000, .renewLeases = true});
    // The same vendor session resolves to the same session id.
    EXPECT_EQ(again, (CollabStore::ResolvedSession{session.sessionID, false}));
    EXPECT_EQ(leaseOf("near"), 3800);
    EXPECT_EQ(leaseOf("fresh"), 3300);  // not due: 1300 s were left
}

TEST_F(ClaimsTest, PresenceNeedsTheRowAndThePredicate) {
    auto s = store();
    EXPECT_FALSE(s->holderPresent("A"));
    seen(*s, "A");
    EXPECT_FALSE(s->holderPresent("A"));
    present.insert("A");
    EXPECT_TRUE(s->holderPresent("A"));
}

// Acks are deduplicated on ack:<session or ->:<seq>. A repeat returns the first id even with
// another provider or time, and the stored row keeps the first call's NULL provider.
TEST_F(ClaimsTest, AcknowledgementsAreKeyedBySessionAndRound) {
    auto s = store();
    auto first = s->acknowledgeRound("t", 5, "A", "codex", 10);
    EXPECT_EQ(s->acknowledgeRound("t", 5, "A", "codex", 11), first);
    auto other = s->acknowledgeRound("t", 5, "B", std::nullopt, 12);
    EXPECT_NE(other, first);
    auto anonymous = s->acknowledgeRound("t", 5, std::nullopt, std::nullopt, 13);
    EXPECT_EQ(s->acknowledgeRound("t", 5, std::nullopt, "kimi", 14), anonymous);
    EXPECT_EQ(column("SELECT dedupe_key || '|' || payload_json || '|' || quote(actor_session_id) || '|' || "
                     "quote(provider) FROM actions ORDER BY seq;"),
              (std::vector<std::string>{R"(ack:A:5|{"covers_seq":5,"session_id":"A"}|'A'|'codex')",
                                        R"(ack:B:5|{"covers_seq":5,"session_id":"B"}|'B'|NULL)",
                                        R"(ack:-:5|{"covers_seq":5}|NULL|NULL)"}));
    // The task's queue cursor follows the acknowledged seq.
    EXPECT_EQ(s->taskSnapshot("t").queueCursor, 5);
}

TEST_F(ClaimsTest, DeclarationsGoOneLevelDeep) {
    auto s = store();
    // Without an id the store generates one 26 characters long.
    auto id = s->declareTask(std::nullopt, "计划", std::nullopt, "S", 10);
    EXPECT_EQ(id.size(), 26u);
    EXPECT_EQ(s->declareTask("child", "子", id, std::nullopt, 11), "child");
    try {
        s->declareTask("grandchild", "孙", std::string("child"), std::nullopt, 12);
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::writeFailed("任务层级仅一层：child 已是子任务"));
    }
    // A parent that was never declared is accepted; only a parent that is itself a child is
    // refused.
    EXPECT_EQ(s->declareTask("orphan", "x", std::string("never-declared"), std::nullopt, 13), "orphan");
    EXPECT_EQ(text("SELECT payload_json FROM actions WHERE task_id = '" + id + "';"), R"({"session_id":"S","title":"计划"})");
    EXPECT_EQ(s->taskSnapshot("child").parentTaskID, id);
}

TEST_F(ClaimsTest, EveryWriterRefusesAnImportedTask) {
    auto s = store();
    s->claimTask("t", "A", liveLeaseNow);
    raw().exec("INSERT INTO imported_tasks VALUES ('t', 1);");
    auto before = log("t");
    const std::string message = "任务 t 是导入的只读归档：以它为父派生新任务继续（declare_task 带 parent_task_id）";
    // Each writer is tried on the imported task, and the log comparison afterwards shows that none
    // of them wrote anything.
    const std::function<void()> writes[] = {
        [&] { s->claimTask("t", "A", liveLeaseNow + 10); },
        [&] { s->renewLease("t", "A", liveLeaseNow + 1700); },
        [&] { s->acknowledgeRound("t", 1, "A", std::nullopt, liveLeaseNow); },
        [&] { s->declareTask("t", "x", std::nullopt, std::nullopt, liveLeaseNow); },
        [&] { s->releaseTask("t", "A", liveLeaseNow); },
    };
    for (const auto& write : writes) {
        try {
            write();
            ADD_FAILURE();
        } catch (const CollabStoreError& error) {
            EXPECT_EQ(error, CollabStoreError::importedTaskReadOnly(message));
        }
    }
    EXPECT_EQ(log("t"), before);
}

TEST_F(ClaimsTest, TwoProcessesClaimingAtOnceGetOneWinner) {
    store()->actions("t");
    auto dir = storeDir();
    for (int round = 0; round < 5; ++round) {
        std::string task = "t" + std::to_string(round);
        // Each child opens its own store on the same directory with every session present. A child
        // returns 10 on winning, 20 on the expected conflict naming the other session, and 30 on
        // any other error.
        auto codes = runInChildren(2, [&](int index) {
            CollabStore s(dir, CollabStoreRole::cliAppend, [](const CollabSessionRow&) { return true; });
            std::string session = index == 0 ? "A" : "B";
            try {
                s.claimTask(task, session, liveLeaseNow);
                return 10;
            } catch (const CollabStoreError& error) {
                return error == CollabStoreError::writeFailed(conflict(task, index == 0 ? "B" : "A", false)) ? 20 : 30;
            }
        });
        std::sort(codes.begin(), codes.end());
        EXPECT_EQ(codes, (std::vector<int>{10, 20})) << task;
        EXPECT_EQ(integer("SELECT COUNT(*) FROM actions WHERE task_id = '" + task + "';"), 1);
    }
    // No task may hold two actions with the same seq.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM (SELECT task_id, seq FROM actions GROUP BY task_id, seq HAVING COUNT(*) > 1);"),
              0);
}

}  // namespace
}  // namespace lirvex::test
