/*
 * Tests the store's delivery records: delivery rows appended per thread, a round's delivery state,
 * the acknowledgement fold of the action ledger, the last confirmed session, the rounds still to
 * dispatch and the threads still pending for a provider. The helpers deliver and submit wrap
 * appendDeliveries and submitRound, taking every time from tick so that rows and ULID identifiers
 * order by when they were written. Each test builds its state through the public store API, adding
 * a few rows by raw SQL, and then checks the query results.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace lirvex::test {
namespace {

using DeliveriesTest = CollabStoreFixture;

// Identifiers order by time, so every write of these tests happens one second after the last.
double tick() {
    // The counter is static and never reset, giving 1001, 1002 and so on, so the order holds
    // across tests in one process.
    static double now = 1000;
    return now += 1;
}
using Transport = CollabDeliveryTransport;
using Kind = CollabDeliveryKind;
using State = CollabDeliveryState;

// Makes one appendDeliveries call that writes one row per thread with the shared fields, and
// returns the new row identifiers in thread order; push transport, one provider and task t are the
// defaults.
std::vector<std::string> deliver(CollabStore& s, std::vector<std::string> threads, std::optional<std::string> round,
                                 Kind kind, Transport transport = Transport::push,
                                 std::optional<std::string> session = std::nullopt,
                                 std::optional<double> next = std::nullopt, std::optional<std::string> provider = "codex",
                                 std::optional<std::string> task = "t") {
    return s.appendDeliveries(threads,
                              {.roundID = round,
                               .taskID = task,
                               .sessionID = session,
                               .provider = provider,
                               .transport = transport,
                               .kind = kind,
                               .nextAttemptAt = next,
                               .at = tick()});
}

// A round of person messages, submitted by the reader.
std::string submit(CollabStore& s, const std::string& task, std::vector<std::string> threads,
                   std::optional<std::string> kind = std::nullopt, std::optional<std::string> doc = "/w/a.md") {
    // One message per thread, each with its own ULID, author kind human and body "body " plus the
    // thread, which the reply check later reads back as "body A".
    std::vector<CollabNewMessage> messages;
    for (const auto& thread : threads) {
        messages.push_back({ULID(tick()), doc, thread, "human", std::nullopt, std::nullopt, "body " + thread,
                            std::nullopt, std::nullopt});
    }
    return s.submitRound(task, messages, std::nullopt, kind, tick()).roundID;
}

// An empty thread list returns no identifiers and creates no database; rows of one call differ
// only in id and thread_id, and an unset nextAttemptAt reads back as nullopt.
TEST_F(DeliveriesTest, RowsOfOneCallShareEverythingButTheirThread) {
    auto s = makeStore(CollabStoreRole::cliAppend);
    EXPECT_TRUE(deliver(*s, {}, "R", Kind::attempted).empty());
    EXPECT_FALSE(s->databaseExists());
    auto ids = s->appendDeliveries({"T1", "T2", "T3"},
                                   {.roundID = "R",
                                    .taskID = "t",
                                    .sessionID = "S",
                                    .provider = "kimi",
                                    .transport = Transport::hookInject,
                                    .kind = Kind::confirmed,
                                    .receipt = "收到",
                                    .at = 42});
    ASSERT_EQ(ids.size(), 3u);
    auto rows = s->deliveriesOfRound("R");
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i], (CollabDeliveryRow{ids[i], "T" + std::to_string(i + 1), "R", "t", "S", "kimi",
                                              Transport::hookInject, Kind::confirmed, "收到", 42, std::nullopt}));
    }
    EXPECT_EQ(s->deliveriesOfThread("T2"), std::vector<CollabDeliveryRow>{rows[1]});
    // A raw row whose transport the enum does not know is skipped on reading, so T2 still yields
    // its one row.
    raw().exec("INSERT INTO deliveries (id, thread_id, round_id, transport, kind, created_at) VALUES ('~', 'T2', 'R', "
               "'carrier_pigeon', 'attempted', 1);");
    EXPECT_EQ(s->deliveriesOfThread("T2").size(), 1u);  // an unknown transport is left out
}

// No rows gives queued and the latest row otherwise decides, except that a confirmation outranks a
// later failure and keeps its transport and session; an acknowledgement gives Acked whatever the
// rows say, but only when the task is passed.
TEST_F(DeliveriesTest, DeliveryStateOfARound) {
    struct Step {
        Kind kind;
        Transport transport;
        std::optional<std::string> session;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool withTask;
        bool acked;
        State expected;
    };
    const Case cases[] = {
        {"queued", {}, true, false, {State::Queued{}}},
        {"attempted", {{Kind::attempted, Transport::arm, std::nullopt}}, true, false, {State::Attempted{Transport::arm}}},
        {"failed after attempt",
         {{Kind::attempted, Transport::arm, std::nullopt}, {Kind::failed, Transport::push, std::nullopt}},
         true,
         false,
         {State::Failed{Transport::push}}},
        {"confirmed stays confirmed after a later failure",
         {{Kind::confirmed, Transport::pull, "S"}, {Kind::failed, Transport::push, std::nullopt}},
         true,
         false,
         {State::Confirmed{Transport::pull, "S"}}},
        {"acked whatever the rows say", {{Kind::failed, Transport::push, std::nullopt}}, true, true, {State::Acked{}}},
        {"the acknowledgement is not looked at without the task",
         {{Kind::failed, Transport::push, std::nullopt}},
         false,
         true,
         {State::Failed{Transport::push}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto s = makeStore();
        // A distinct task per case keeps each round the first action of its own task.
        std::string task = "task" + std::to_string(++n);
        auto round = submit(*s, task, {"T"});
        for (const auto& step : c.steps) deliver(*s, {"T"}, round, step.kind, step.transport, step.session);
        // Covering seq 1 acknowledges the round, which was the task's first action.
        if (c.acked) s->acknowledgeRound(task, 1, std::nullopt, std::nullopt, 5);
        EXPECT_EQ(s->deliveryState(round, c.withTask ? std::optional<std::string>(task) : std::nullopt), c.expected)
            << c.name;
    }
}

// roundSeq maps each round to the seq of its latest submission, and cursor is the highest
// covers_seq seen so far: acks at seq 5 and 6 leave it at 3, because 1 never lowers it.
TEST_F(DeliveriesTest, AcknowledgementFold) {
    auto s = makeStore();
    // Rounds R1 (seq 1) and R2 (seq 3), the same identifier again at seq 4, acks at 2, 5, 6.
    auto append = [&](CollabActionKind kind, std::optional<std::string> payload) {
        s->appendAction("t", kind, std::nullopt, payload, std::nullopt, std::nullopt, 1);
    };
    append(CollabActionKind::roundSubmitted, R"({"round_id":"R1"})");
    append(CollabActionKind::ack, std::nullopt);  // covers R1
    append(CollabActionKind::roundSubmitted, R"({"round_id":"R2"})");
    append(CollabActionKind::roundSubmitted, R"({"round_id":"R1"})");  // R1 now maps to seq 4
    append(CollabActionKind::ack, R"({"covers_seq":3})");
    append(CollabActionKind::ack, R"({"covers_seq":1})");  // never moves back
    auto db = raw();
    auto fold = CollabLedger::ackFold(db, "t");
    EXPECT_EQ(fold.cursor, 3);
    EXPECT_EQ(fold.roundSeq, (std::map<std::string, std::int64_t>{{"R1", 4}, {"R2", 3}}));
    // A round is acknowledged when its seq is at most the cursor: R2 at 3 is, R1 now at 4 is not,
    // and the unknown R3 is not.
    EXPECT_TRUE(fold.acknowledges("R2"));
    EXPECT_FALSE(fold.acknowledges("R1"));
    EXPECT_FALSE(fold.acknowledges("R3"));
    // A task with no actions folds to a default AckFold.
    EXPECT_EQ(CollabLedger::ackFold(db, "none"), CollabStore::AckFold{});
}

// The latest confirmed row that names a session wins, so S2; the later confirmation without a
// session and the attempted row for S3 are passed over.
TEST_F(DeliveriesTest, LastConfirmedSession) {
    auto s = makeStore();
    EXPECT_EQ(s->lastConfirmedDeliverySession("t"), std::nullopt);
    deliver(*s, {"T"}, "R", Kind::confirmed, Transport::push, "S1");
    deliver(*s, {"T"}, "R", Kind::confirmed, Transport::push, "S2");
    deliver(*s, {"T"}, "R", Kind::confirmed, Transport::push, std::nullopt);
    deliver(*s, {"T"}, "R", Kind::attempted, Transport::push, "S3");
    EXPECT_EQ(s->lastConfirmedDeliverySession("t"), "S2");
}

// One round per rule. Only a round with no deliveries, a failure whose retry time has come, an
// attempt to an ended session and a thread reply are returned; confirmed, later retries, live
// attempts, acknowledged, imported and documentless rounds are left out.
TEST_F(DeliveriesTest, UndispatchedRoundsEligibility) {
    auto s = makeStore();
    s->registerSession({.sessionID = "gone", .provider = "codex", .cwd = "/w", .endedAt = 50, .at = 1});
    s->registerSession({.sessionID = "alive", .provider = "codex", .cwd = "/w", .at = 1});
    std::map<std::string, std::string> rounds;
    rounds["fresh"] = submit(*s, "t1", {"A", "B"});
    rounds["confirmed"] = submit(*s, "t2", {"A"});
    deliver(*s, {"A"}, rounds["confirmed"], Kind::confirmed);
    deliver(*s, {"A"}, rounds["confirmed"], Kind::failed, Transport::push, std::nullopt, 1);
    rounds["retry later"] = submit(*s, "t3", {"A"});
    deliver(*s, {"A"}, rounds["retry later"], Kind::failed, Transport::push, std::nullopt, 1e12);
    rounds["retry due"] = submit(*s, "t4", {"A"});
    deliver(*s, {"A"}, rounds["retry due"], Kind::failed, Transport::push, std::nullopt, 500);
    rounds["in flight"] = submit(*s, "t5", {"A"});
    deliver(*s, {"A"}, rounds["in flight"], Kind::attempted, Transport::arm, "alive");
    rounds["session ended"] = submit(*s, "t6", {"A"});
    deliver(*s, {"A"}, rounds["session ended"], Kind::attempted, Transport::arm, "gone");
    rounds["acknowledged"] = submit(*s, "t7", {"A"});
    s->acknowledgeRound("t7", 1, std::nullopt, std::nullopt, 1);
    rounds["imported"] = submit(*s, "t8", {"A"});
    // Marks task t8 as imported directly in the table.
    raw().exec("INSERT INTO imported_tasks VALUES ('t8', 1);");
    rounds["no document"] = submit(*s, "t9", {"A"}, std::nullopt, std::nullopt);
    rounds["reply"] = submit(*s, "t10", {"A"}, std::string(CollabStore::threadReplyRoundKind));

    // 1e11 lies after the due retry time of 500 and before the later one of 1e12.
    const double now = 1e11;
    auto found = s->undispatchedRounds(100, now);
    std::vector<std::string> roundIDs;
    for (const auto& round : found) roundIDs.push_back(round.roundID);
    // Newest first.
    EXPECT_EQ(roundIDs, (std::vector<std::string>{rounds["reply"], rounds["session ended"], rounds["retry due"],
                                                  rounds["fresh"]}));
    // The oldest result is the fresh round: task t1, seq 1, its document, both threads, and not a
    // reply.
    EXPECT_EQ(found.back(), (CollabStore::UndispatchedRound{"t1", rounds["fresh"], 1, "/w/a.md", {"A", "B"}, false,
                                                            std::nullopt}));
    // At time 0 the retry at 500 is not yet due, which leaves three rounds.
    EXPECT_EQ(s->undispatchedRounds(100, 0).size(), 3u);  // before its retry time the due round waits
    EXPECT_TRUE(found.front().isThreadReply);
    EXPECT_EQ(found.front().replyBody, "body A");

    // The limit caps the count, zero or a negative limit returns nothing, and a limit of 1 keeps
    // only the newest round.
    EXPECT_EQ(s->undispatchedRounds(2, now).size(), 2u);
    EXPECT_TRUE(s->undispatchedRounds(0, now).empty());
    EXPECT_TRUE(s->undispatchedRounds(-1, now).empty());
    EXPECT_EQ(s->undispatchedRounds(1, now).front().roundID, rounds["reply"]);
}

// With limit 1 only the four newest rounds are examined, all of them confirmed, so the older
// eligible round is missed; limit 2 examines eight and finds it.
TEST_F(DeliveriesTest, UndispatchedRoundsLookAtFourTimesTheLimit) {
    auto s = makeStore();
    auto eligible = submit(*s, "old", {"A"});
    for (int i = 0; i < 4; ++i) {
        auto round = submit(*s, "busy" + std::to_string(i), {"A"});
        deliver(*s, {"A"}, round, Kind::confirmed);
    }
    EXPECT_TRUE(s->undispatchedRounds(1, 600).empty());
    EXPECT_EQ(s->undispatchedRounds(2, 600).size(), 1u);
    (void)eligible;
}

// A thread is pending unless, after the person's last message, it was confirmed to this provider
// by a session that has not ended. A confirmation without a provider counts for every provider,
// and asking with no provider counts only such confirmations.
TEST_F(DeliveriesTest, PendingThreads) {
    auto s = makeStore();
    // An empty question returns nothing without creating the database.
    EXPECT_TRUE(s->pendingThreadIDs({}, "codex").empty());
    EXPECT_FALSE(s->databaseExists());
    s->registerSession({.sessionID = "ended", .provider = "codex", .cwd = "/w", .endedAt = 5, .at = 1});
    submit(*s, "t", {"wrote"});
    deliver(*s, {"confirmedToCodex"}, std::nullopt, Kind::confirmed, Transport::push, std::nullopt, std::nullopt, "codex");
    submit(*s, "t", {"confirmedToCodex"});  // the person wrote again after the confirmation
    deliver(*s, {"answered"}, std::nullopt, Kind::confirmed);
    submit(*s, "t", {"answeredLater"});
    deliver(*s, {"answeredLater"}, std::nullopt, Kind::confirmed, Transport::push, std::nullopt, std::nullopt, "kimi");
    submit(*s, "t", {"toEnded"});
    deliver(*s, {"toEnded"}, std::nullopt, Kind::confirmed, Transport::push, "ended");
    auto acked = submit(*s, "u", {"acked"});
    s->acknowledgeRound("u", 1, std::nullopt, std::nullopt, 1);
    (void)acked;

    // Identifiers that need escaping, or that JSON cannot carry at all, are still answered.
    const std::vector<std::string> threads = {"wrote",  "confirmedToCodex", "answered", "answeredLater",
                                              "toEnded", "acked",           "unknown",  "un\"known\\",
                                              "\xff\xfe"};
    // Threads with no rows at all are always pending, including those with quotes, backslashes or
    // bytes that are not valid UTF-8.
    const std::vector<std::string> unknown = {"unknown", "un\"known\\", "\xff\xfe"};
    struct Case {
        std::optional<std::string> provider;
        std::set<std::string> pending;
    };
    const std::vector<Case> cases = {
        {"codex", {"wrote", "confirmedToCodex", "answeredLater", "toEnded"}},
        // A confirmation to another client does not count for this one.
        {"kimi", {"wrote", "confirmedToCodex", "answered", "toEnded"}},
        {std::nullopt, {"wrote", "confirmedToCodex", "toEnded"}},
    };
    // Every provider case is checked against the same thread list, with the unknown threads added
    // to each expected set.
    auto expectCases = [&](const std::vector<std::string>& among) {
        for (const auto& c : cases) {
            auto expected = c.pending;
            expected.insert(unknown.begin(), unknown.end());
            EXPECT_EQ(s->pendingThreadIDs(among, c.provider), expected) << c.provider.value_or("(none)");
        }
    };
    expectCases(threads);

    // A store much larger than the question is asked thread by thread, a question about most of
    // it by reading the tables through: both give the same answers.
    std::vector<std::string> many;
    for (int i = 0; i < 450; ++i) many.push_back("filler-" + std::to_string(i));
    // The 450 fillers are confirmed with no provider, so they count as confirmed for every
    // provider and never appear as pending.
    deliver(*s, many, std::nullopt, Kind::confirmed, Transport::push, std::nullopt, std::nullopt, std::nullopt);
    expectCases(threads);
    for (const auto& threadID : threads) {
        const bool pending = cases[1].pending.count(threadID) != 0 ||
                             std::find(unknown.begin(), unknown.end(), threadID) != unknown.end();
        // Asking for one thread at a time must match the answers of the second provider's case.
        EXPECT_EQ(s->pendingThreadIDs({threadID}, "kimi").size(), pending ? 1u : 0u) << threadID;
    }
    // Putting the threads in at position 399 and repeating wrote still gives the same set, since
    // the result holds each thread only once.
    many.insert(many.begin() + 399, threads.begin(), threads.end());
    many.push_back("wrote");
    EXPECT_EQ(s->pendingThreadIDs(many, "kimi"), s->pendingThreadIDs(threads, "kimi"));
}

}  // namespace
}  // namespace lirvex::test
