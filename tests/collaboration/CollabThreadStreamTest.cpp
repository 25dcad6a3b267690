/*
 * Checks the thread stream: the facts about one thread, the paged payload of its items, and the
 * receipt context naming the task and round a thread was last submitted in. One fixture imports
 * messages and archived action rows with ids and sequence numbers the test chooses, so each
 * ordering and filtering rule can be traced item by item. A second test fills a thread through the
 * store's normal operations. Facts cover acks, changes and dispositions only, while the payload
 * also lists the thread's messages, all sorted by identifier as text. Unreadable payloads and
 * anchors are skipped without an error; store failures are thrown.
 */
#include "tests/collaboration/CollabTestSupport.h"
#include "tests/collab-store/CollabStoreFixture.h"

#include <gtest/gtest.h>

namespace lirvex::test {
namespace {

using Json = nlohmann::json;
using Fact = CollabThreadStream::Fact;

const std::string X = "0A1B2C3D-0000-4000-8000-000000000001";

// Rows laid down with identifiers and sequence numbers the test chooses, through the store's
// import operations.
class ThreadLogTest : public CollabStoreFixture {
protected:
    void SetUp() override { store = makeStore(); }

    // Imports one message row in state sent; the thread may be none, and the task defaults to t.
    void message(const std::string& id, const std::optional<std::string>& thread, const std::string& authorKind,
                 const std::string& body, double at, const std::optional<std::string>& roundID = std::nullopt,
                 const std::optional<std::string>& client = std::nullopt,
                 const std::optional<std::string>& anchor = std::nullopt, const std::string& task = "t") {
        ASSERT_TRUE(store->importMessage({.id = id,
                                          .taskID = task,
                                          .docID = "/d.md",
                                          .threadID = thread,
                                          .roundID = roundID,
                                          .authorKind = authorKind,
                                          .authorClient = client,
                                          .body = body,
                                          .anchorJSON = anchor,
                                          .state = "sent",
                                          .createdAt = at}));
    }
    // Imports an archived action row under a chosen sequence number, which the ack rules compare
    // with the sequence of the thread's rounds.
    void action(const std::string& id, std::int64_t seq, const std::string& kind,
                const std::optional<std::string>& payload, double at,
                const std::optional<std::string>& session = std::nullopt,
                const std::optional<std::string>& provider = std::nullopt,
                const std::optional<std::string>& messageID = std::nullopt,
                const std::optional<std::string>& causation = std::nullopt, const std::string& task = "t") {
        ASSERT_TRUE(store->importArchivedActionRow({.id = id,
                                                    .taskID = task,
                                                    .seq = seq,
                                                    .kind = kind,
                                                    .messageID = messageID,
                                                    .payloadJSON = payload,
                                                    .createdAt = at,
                                                    .actorSessionID = session,
                                                    .provider = provider,
                                                    .causationID = causation}));
    }

    std::unique_ptr<CollabStore> store;
};

TEST_F(ThreadLogTest, EmptyThread) {
    EXPECT_TRUE(CollabThreadStream::facts(X, *store).empty());
    // Without since the since key is null; a given since is echoed even when nothing follows it.
    EXPECT_EQ(CollabThreadStream::payload(X, std::nullopt, *store),
              (Json{{"thread_id", X}, {"since", nullptr}, {"items", Json::array()}}));
    EXPECT_EQ(CollabThreadStream::payload(X, "01A", *store),
              (Json{{"thread_id", X}, {"since", "01A"}, {"items", Json::array()}}));
    // A thread with no messages has no receipt context.
    EXPECT_EQ(CollabThreadStream::receiptContext(X, *store), std::nullopt);
}

TEST_F(ThreadLogTest, AcksCountOnceForTheThreadsRoundsAndUnknownKindsAreIgnored) {
    // The thread's message belongs to round r-5, which the round_submitted row below places at
    // sequence 5.
    message("01M001", X, "human", "请改", 1, "r-5");
    action("01A001", 1, "task_declared", R"({"title":"审阅"})", 1);
    action("01A005", 5, "round_submitted", R"({"round_id":"r-5"})", 1);
    action("01A006", 6, "ack", R"({"covers_seq":4})", 2);                         // below the round, raises to 4
    action("01A007", 7, "ack", R"({"covers_seq":5,"session_id":"sess-1"})", 3);  // reaches round 5
    action("01A008", 8, "ack", R"({"covers_seq":5})", 4);                         // round 5 is covered already
    action("01A009", 9, "ack", std::nullopt, 5);                                  // no cursor: always listed
    action("01A010", 10, "mystery_kind", R"({"thread_id":")" + X + R"("})", 6);
    action("01A011", 11, "ack", R"({"covers_seq":"7"})", 7);  // not an integer: listed
    action("01A012", 12, "thread_closed", R"({"thread_id":")" + X + R"("})", 8);

    // Only three acks become facts: the first to reach round 5, with the session taken from its
    // payload, and the two whose coverage cannot be read. The mystery kind and the thread_closed
    // row add nothing, although both name the thread.
    EXPECT_EQ(CollabThreadStream::facts(X, *store), (std::vector<Fact>{
                                                         {"01A007", 3, Fact::Ack{"sess-1"}},
                                                         {"01A009", 5, Fact::Ack{std::nullopt}},
                                                         {"01A011", 7, Fact::Ack{std::nullopt}},
                                                     }));
}

TEST_F(ThreadLogTest, ChangesConcernTheThreadByAnnotationOrDisposition) {
    // This registered session supplies the client for a change whose payload names only the
    // session.
    store->registerSession({.sessionID = "sess-2", .provider = "kimi-cli", .cwd = "/w", .at = 1});
    message("01M001", X, "human", "请改", 1);
    // Named only in a disposition; the session comes from the payload, the client from the sessions.
    action("01A011", 11, "change_recorded",
           R"({"annotation_ids":["other"],"dispositions":[{"thread_id":"other","kind":"declined"},)"
           R"({"thread_id":")" + X + R"(","kind":"adopted","note":"照办","change_ref":"c-1"}],)"
           R"("files":[{"path":"a"},{"path":"b"}],"note":"两处","session_id":"sess-2"})",
           2);
    // Named by annotation; the other thread's disposition is not this thread's.
    action("01A012", 12, "change_recorded",
           R"({"annotation_ids":[")" + X + R"("],"dispositions":[{"thread_id":"other","kind":"adopted"}]})", 3,
           "sess-3", "codex");
    action("01A013", 13, "change_recorded", R"({"annotation_ids":["other"]})", 4);
    action("01A014", 14, "disposition", R"({"thread_id":"other","value":"adopted"})", 5);
    // Unreadable payload: no annotation ids, no dispositions, not this thread's.
    action("01A015", 15, "change_recorded", "{not json", 6);
    // A disposition without a value, and one written with a message (that one is the message's).
    action("01A016", 16, "disposition", R"({"thread_id":")" + X + R"(","note":7})", 7);
    action("01A017", 17, "disposition", R"({"thread_id":")" + X + R"(","value":"adopted"})", 8, std::nullopt,
           std::nullopt, "01M001");

    // 01A011 gives a change with two files and its note as summary, plus a disposition whose
    // suffix #d1 is its index in the dispositions array. 01A012 gives a change with no files or
    // summary and the row's own session and provider. 01A013 to 01A015 and 01A017 give nothing.
    // 01A016 gets value unknown and, since its note is not text, no note.
    EXPECT_EQ(CollabThreadStream::facts(X, *store),
              (std::vector<Fact>{
                  {"01A011", 2, Fact::Change{2, "两处", CollabActor{"sess-2", "kimi-cli"}}},
                  {"01A011#d1", 2, Fact::Disposition{"adopted", "照办", "c-1"}},
                  {"01A012", 3, Fact::Change{0, std::nullopt, CollabActor{"sess-3", "codex"}}},
                  {"01A016", 7, Fact::Disposition{"unknown", std::nullopt, std::nullopt}},
              }));

    // Items carry the files array itself rather than a count, and an actor object with client and
    // session id.
    auto items = CollabThreadStream::payload(X, std::nullopt, *store).at("items");
    // Ordered by identifier: the message's sorts after these actions'.
    const Json expected = Json::array({
        {{"kind", "change"},
         {"id", "01A011"},
         {"at", 2},
         {"files", Json::array({{{"path", "a"}}, {{"path", "b"}}})},
         {"summary", "两处"},
         {"actor", {{"client", "kimi-cli"}, {"session_id", "sess-2"}}}},
        {{"kind", "disposition"}, {"id", "01A011#d1"}, {"at", 2}, {"value", "adopted"}, {"note", "照办"},
         {"change_ref", "c-1"}},
        {{"kind", "change"},
         {"id", "01A012"},
         {"at", 3},
         {"files", Json::array()},
         {"actor", {{"client", "codex"}, {"session_id", "sess-3"}}}},
        {{"kind", "disposition"}, {"id", "01A016"}, {"at", 7}, {"value", "unknown"}},
        {{"kind", "human_message"}, {"id", "01M001"}, {"body", "请改"}, {"at", 1}},
    });
    // Absent summary and note are left out of the item, not written as null, and bodies here are
    // not fenced.
    EXPECT_EQ(items, expected);
}

TEST_F(ThreadLogTest, ElevenDispositionsOfOneChangeSortAsText) {
    message("01M001", X, "human", "请改", 1);
    Json dispositions = Json::array();
    // Indices 0 to 10 give suffixes #d0 to #d10, so one suffix has two digits.
    for (int i = 0; i <= 10; ++i) dispositions.push_back({{"thread_id", X}, {"kind", "k" + std::to_string(i)}});
    action("01A002", 2, "change_recorded", Json{{"annotation_ids", {X}}, {"dispositions", dispositions}}.dump(), 2);

    std::vector<std::string> ids;
    const auto payload = CollabThreadStream::payload(X, std::nullopt, *store);
    for (const auto& item : payload.at("items")) {
        ids.push_back(item.at("id"));
    }
    // Suffixes compare as text, so #d10 falls between #d1 and #d2; the message sorts last because
    // M follows A.
    EXPECT_EQ(ids, (std::vector<std::string>{"01A002", "01A002#d0", "01A002#d1", "01A002#d10", "01A002#d2",
                                             "01A002#d3", "01A002#d4", "01A002#d5", "01A002#d6", "01A002#d7",
                                             "01A002#d8", "01A002#d9", "01M001"}));
    // The facts sort the same way.
    auto facts = CollabThreadStream::facts(X, *store);
    // Twelve facts: the change and its eleven dispositions; the message is not a fact.
    ASSERT_EQ(facts.size(), 12u);
    // Index 3 is #d10, after the change, #d0 and #d1.
    EXPECT_EQ(facts[3], (Fact{"01A002#d10", 2, Fact::Disposition{"k10", std::nullopt, std::nullopt}}));
}

TEST_F(ThreadLogTest, MessagesAsItemsWithSincePaging) {
    message("01M001", X, "human", "第一句", 1.5);
    // The anchor JSON is parsed into an object, and the client shows under actor.
    message("01M002", X, "agent", "收到", 2, std::nullopt, "codex", R"({"disposition":"adopted"})");
    // A system message is listed as an agent message, and its unreadable anchor is left out.
    message("01M003", X, "system", "已送达", 3, std::nullopt, std::nullopt, "{broken");
    message("01M004", "another", "human", "不相干", 4);

    const Json first = {{"kind", "human_message"}, {"id", "01M001"}, {"body", "第一句"}, {"at", 1.5}};
    const Json second = {{"kind", "agent_message"},
                         {"id", "01M002"},
                         {"body", "收到"},
                         {"at", 2},
                         {"actor", {{"client", "codex"}}},
                         {"anchor", {{"disposition", "adopted"}}}};
    const Json third = {{"kind", "agent_message"}, {"id", "01M003"}, {"body", "已送达"}, {"at", 3}};
    struct Case {
        std::optional<std::string> since;
        Json items;
    };
    // since drops every item up to and including that id by text comparison, so it need not name
    // an existing item: 01M0015 sorts between 01M001 and 01M002. Paging from the last id gives
    // nothing, while an empty since sorts before every id, gives everything, and is echoed as
    // empty text, not null.
    const Case cases[] = {
        {std::nullopt, Json::array({first, second, third})},
        {"01M001", Json::array({second, third})},
        {"01M0015", Json::array({second, third})},
        {"01M003", Json::array()},
        {"", Json::array({first, second, third})},
    };
    for (const auto& c : cases) {
        auto payload = CollabThreadStream::payload(X, c.since, *store);
        EXPECT_EQ(payload.at("since"), c.since ? Json(*c.since) : Json(nullptr));
        EXPECT_EQ(payload.at("items"), c.items) << c.since.value_or("(none)");
    }
}

TEST_F(ThreadLogTest, AnchorsNestedBeyondTheBudgetAreLeftOut) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Nesting 512 deep is kept; at 513 the anchor is dropped while the message itself stays
    // listed.
    message("01M001", X, "human", "深", 1, std::nullopt, std::nullopt, nested(512));
    message("01M002", X, "human", "更深", 2, std::nullopt, std::nullopt, nested(513));
    auto items = CollabThreadStream::payload(X, std::nullopt, *store).at("items");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].contains("anchor"));
    EXPECT_FALSE(items[1].contains("anchor"));
}

TEST_F(ThreadLogTest, ReceiptContextTakesTheLatestRoundOfTheThread) {
    // Rounds r-2 and r-5 are in task t-1; the thread's newest message, in t-2, has no round.
    message("01M001", X, "human", "一", 1, "r-2", std::nullopt, std::nullopt, "t-1");
    message("01M002", X, "human", "二", 2, "r-5", std::nullopt, std::nullopt, "t-1");
    message("01M003", X, "human", "没有轮次", 3, std::nullopt, std::nullopt, std::nullopt, "t-2");
    message("01M004", "another", "human", "别的话题", 4, "r-8", std::nullopt, std::nullopt, "t-1");
    action("01A002", 2, "round_submitted", R"({"round_id":"r-2"})", 1, std::nullopt, std::nullopt, std::nullopt,
           std::nullopt, "t-1");
    action("01A005", 5, "round_submitted", R"({"message_ids":["x"],"round_id":"r-5"})", 2, std::nullopt,
           std::nullopt, std::nullopt, std::nullopt, "t-1");
    action("01A008", 8, "round_submitted", R"({"round_id":"r-8"})", 4, std::nullopt, std::nullopt, std::nullopt,
           std::nullopt, "t-1");

    // The thread's latest submitted round wins, giving task t-1 at sequence 5. The roundless
    // message in t-2 does not displace it, and an extra message_ids key in the payload does not
    // stop the match.
    EXPECT_EQ(CollabThreadStream::receiptContext(X, *store), (CollabThreadStream::ReceiptContext{"t-1", 5}));
    // Each thread resolves through its own round, here r-8 at sequence 8.
    EXPECT_EQ(CollabThreadStream::receiptContext("another", *store), (CollabThreadStream::ReceiptContext{"t-1", 8}));

    message("01M000", "quiet", "human", "无轮次", 0, std::nullopt, std::nullopt, std::nullopt, "t-3");
    // A thread whose messages have no round still names its task, with no sequence.
    EXPECT_EQ(CollabThreadStream::receiptContext("quiet", *store),
              (CollabThreadStream::ReceiptContext{"t-3", std::nullopt}));
}

TEST_F(ThreadLogTest, StoreErrorIsThrown) {
    // The store made in SetUp is dropped before a directory takes the database's place.
    store.reset();
    ASSERT_TRUE(std::filesystem::create_directories(storeDir() / "store.sqlite"));
    store = makeStore();
    // Each of the three entry points throws the store error rather than returning an empty result.
    EXPECT_THROW(CollabThreadStream::facts(X, *store), CollabStoreError);
    EXPECT_THROW(CollabThreadStream::payload(X, std::nullopt, *store), CollabStoreError);
    EXPECT_THROW(CollabThreadStream::receiptContext(X, *store), CollabStoreError);
}

// A thread written the way the reader and the agents write it: a round, a recorded change with
// its dispositions, a completed round with its reply and acknowledgement, a repeated
// acknowledgement and a disposition of its own.
using ThreadStreamStoreTest = CollabStoreFixture;

TEST_F(ThreadStreamStoreTest, ThreadFilledThroughTheStoresOperations) {
    auto store = makeStore();
    const std::string task = "doc:/d.md";
    const CollabActor agent{"sess-1", "codex"};
    auto round = store->submitRound(
        task,
        {CollabNewMessage{ULID(100), "/d.md", X, "human", std::nullopt, std::nullopt, "第二段太长", std::nullopt,
                          std::nullopt}},
        std::nullopt, std::nullopt, 100);
    // The change's dispositions name this thread and another; only this thread's becomes a fact,
    // stored by the store as an action of its own.
    auto change = store->recordChange(
        task, {CollabChangeFile{"/d.md", "aa", "bb", std::nullopt}}, round.roundID, {X},
        Json::array({{{"thread_id", X}, {"kind", "adopted"}, {"note", "删了一半"}}, {{"thread_id", "other"}, {"kind", "declined"}}})
            .dump(),
        "精简第二段", agent, 110);
    // Completing with a partial disposition and a note writes a change with no files, a #d0
    // disposition, an agent reply carrying the note, and an ack for the completing session.
    auto completed = store->completeRound(task, round.roundID, {}, {CollabRoundDisposition{X, "partial", "留了例子", std::nullopt}},
                                          {.idempotencyKey = "k-1", .actor = agent, .at = 120});
    // Another session acknowledging the same round later.
    auto repeated = store->acknowledgeRound(task, round.roundSeq, "sess-9", "kimi-cli", 130);
    // A disposition with no causing change keeps its action id without a suffix.
    auto own = store->appendAction(task, CollabActionKind::disposition, std::nullopt,
                                   Json{{"thread_id", X}, {"value", "needs_clarification"}, {"note", "例子留哪个？"}}.dump(),
                                   agent, std::nullopt, 140);

    // The dispositions the recorded change made as actions of their own, and the acknowledgement
    // the completion made.
    std::optional<std::string> changeDisposition, ack;
    for (const auto& row : store->dumpActions(task)) {
        // Takes the disposition caused by the recorded change whose payload mentions this thread,
        // skipping the other thread's.
        if (row.kind == "disposition" && row.causationID == change.changeID && row.payloadJSON->find(X) != std::string::npos) {
            changeDisposition = row.id;
        }
        // The first ack in the dump is the completion's; the repeated one comes later, as checked
        // below.
        if (row.kind == "ack" && !ack) ack = row.id;
    }
    ASSERT_TRUE(changeDisposition && ack);
    ASSERT_EQ(completed.messageIDs.size(), 1u);

    // The recorded change's disposition keeps its own action id and has no change_ref, while the
    // completion's is an inline #d0 entry; the ack takes its session from the completion's actor.
    EXPECT_EQ(CollabThreadStream::facts(X, *store),
              (std::vector<Fact>{
                  {change.changeID, 110, Fact::Change{1, "精简第二段", agent}},
                  {*changeDisposition, 110, Fact::Disposition{"adopted", "删了一半", std::nullopt}},
                  {completed.changeID, 120, Fact::Change{0, std::nullopt, agent}},
                  {completed.changeID + "#d0", 120, Fact::Disposition{"partial", std::nullopt, std::nullopt}},
                  {*ack, 120, Fact::Ack{"sess-1"}},
                  {own.id, 140, Fact::Disposition{"needs_clarification", "例子留哪个？", std::nullopt}},
              }));
    EXPECT_LT(*ack, repeated.id);  // the repeated acknowledgement covers nothing new and is not listed

    auto payload = CollabThreadStream::payload(X, std::nullopt, *store);
    std::vector<std::pair<std::string, std::string>> kinds;
    for (const auto& item : payload.at("items")) kinds.emplace_back(item.at("id"), item.at("kind"));
    // Messages interleave with actions by id: the round's message comes first, and the reply falls
    // between the completion's disposition and its ack.
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{
                         {round.messageIDs[0], "human_message"},
                         {change.changeID, "change"},
                         {*changeDisposition, "disposition"},
                         {completed.changeID, "change"},
                         {completed.changeID + "#d0", "disposition"},
                         {completed.messageIDs[0], "agent_message"},
                         {*ack, "ack"},
                         {own.id, "disposition"},
                     }));
    const auto& reply = payload.at("items").at(5);
    EXPECT_EQ(reply.at("body"), "留了例子");
    EXPECT_EQ(reply.at("actor"), (Json{{"client", "codex"}}));
    // The reply's anchor links it to the completion's change and repeats the disposition value.
    EXPECT_EQ(reply.at("anchor"), (Json{{"change_ref", completed.changeID}, {"disposition", "partial"}}));
    EXPECT_EQ(payload.at("items").at(6), (Json{{"kind", "ack"}, {"id", *ack}, {"at", 120}, {"actor", {{"client", "sess-1"}}}}));

    // Paging from the completion's change leaves what came after it.
    auto later = CollabThreadStream::payload(X, completed.changeID, *store).at("items");
    // Left after the completion's change: its disposition, the reply, the ack and the thread's own
    // disposition.
    ASSERT_EQ(later.size(), 4u);
    EXPECT_EQ(later.front().at("id"), completed.changeID + "#d0");

    // The receipt context is the task and the sequence of the round this thread's message was
    // submitted in.
    EXPECT_EQ(CollabThreadStream::receiptContext(X, *store), (CollabThreadStream::ReceiptContext{task, round.roundSeq}));
    // Keys are written sorted, so the compact text opens with items and, in the first item, at
    // comes before body.
    EXPECT_TRUE(JSONWriter::write(payload).starts_with("{\"items\":[{\"at\":100,\"body\":\"第二段太长\""));
}

}  // namespace
}  // namespace lirvex::test
