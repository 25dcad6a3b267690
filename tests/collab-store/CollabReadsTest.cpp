/*
 * Reads handover and snapshot data back from the action log. act appends an action with an
 * optional payload and an optional session actor. The handover cases build a claim history and
 * check who held the task, that holder's client and last event time, and the counts of what was
 * left. The snapshot case checks the title, state and round count read from the log.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

using HandoverTest = CollabStoreFixture;

// The actor carries only a session, with no client, and the second argument is always nullopt.
void act(CollabStore& store, const std::string& task, CollabActionKind kind, double at,
         std::optional<std::string> payload = std::nullopt, std::optional<std::string> session = std::nullopt) {
    store.appendAction(task, kind, std::nullopt, std::move(payload),
                       session ? std::optional<CollabActor>(CollabActor{session, std::nullopt}) : std::nullopt,
                       std::nullopt, at);
}

TEST_F(HandoverTest, NobodyHoldingOrTheHolderItselfGetsNone) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    EXPECT_TRUE(store->actions("t").empty());
    // With no claim, nobody holds the task, so there is no handover.
    EXPECT_EQ(store->taskHandover("t", std::nullopt), std::nullopt);
    act(*store, "t", CollabActionKind::taskClaimed, 100, R"({"session_id":"A"})", "A");
    // The holder asking about its own task also gets none.
    EXPECT_EQ(store->taskHandover("t", "A"), std::nullopt);
}

TEST_F(HandoverTest, CountsWhatThePreviousHolderLeft) {
    auto store = makeStore();
    store->registerSession({.sessionID = "A", .provider = "codex", .cwd = "/w", .at = 50});
    act(*store, "t", CollabActionKind::roundSubmitted, 90, R"({"round_id":"r"})");
    act(*store, "t", CollabActionKind::taskClaimed, 100, R"({"session_id":"A"})", "A");
    // With only other kinds the holder's last sighting stands in for the last event.
    CollabProtocol::Handover quiet{"A", "codex", 50, 0, 0, 0};
    // The handover is the same whether the caller is another session or no session.
    EXPECT_EQ(store->taskHandover("t", "B"), quiet);
    EXPECT_EQ(store->taskHandover("t", std::nullopt), quiet);

    act(*store, "t", CollabActionKind::changeRecorded, 300, "{}", "A");
    // Appended after the change at 300, the ack at 200 still leaves the last event time at 300.
    act(*store, "t", CollabActionKind::ack, 200, std::nullopt, "C");  // anyone's actions count
    act(*store, "t", CollabActionKind::taskAccepted, 250);
    act(*store, "t", CollabActionKind::taskAccepted, 260);
    act(*store, "t", CollabActionKind::threadClosed, 270, R"({"thread_id":"x"})");
    act(*store, "t", CollabActionKind::disposition, 900, "{}");  // not counted, no time
    // The expired lease still names its holder.
    EXPECT_EQ(store->taskHandover("t", "B"), (CollabProtocol::Handover{"A", "codex", 300, 1, 1, 3}));
}

TEST_F(HandoverTest, HolderWithoutSessionRow) {
    auto store = makeStore();
    // The claim names a session that has no session row.
    act(*store, "t", CollabActionKind::taskClaimed, 100, R"({"session_id":"ghost"})");
    // Without a session row, the holder has no client and no last-seen time.
    EXPECT_EQ(store->taskHandover("t", "B"), (CollabProtocol::Handover{"ghost", std::nullopt, std::nullopt, 0, 0, 0}));
}

TEST_F(HandoverTest, SnapshotReadsTheLog) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    // An unknown task still returns a snapshot that carries its ID.
    EXPECT_EQ(store->taskSnapshot("none").taskID, "none");
    act(*store, "t", CollabActionKind::taskDeclared, 1, R"({"title":"审阅 a.md"})");
    act(*store, "t", CollabActionKind::roundSubmitted, 2, R"({"round_id":"r"})");
    auto snapshot = store->taskSnapshot("t");
    EXPECT_EQ(snapshot.title, "审阅 a.md");
    // Submitting a round after declaring the task puts it in revising, with one round counted.
    EXPECT_EQ(snapshot.state, CollabTaskState::revising);
    EXPECT_EQ(snapshot.roundCount, 1);
}

}  // namespace
}  // namespace lirvex::test
