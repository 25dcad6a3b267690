/*
 * Tests CollabDocumentTimeline, which groups one document's messages into topics and counts that
 * document's unread agent messages. The fixture writes rows straight into a CollabStore: messages
 * with chosen ids and times, disposition facts as archived action rows, and delivery records for
 * rounds. Each test then reads topics() or unreadCount() for the document. It compares the result
 * with Topic and Message values built by hand, so the expected fields show how threads, anchor
 * JSON, deliveries and facts are folded in.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/collab-store/CollabStoreFixture.h"

#include <gtest/gtest.h>

namespace lirvex::test {
namespace {

using Topic = CollabDocumentTimeline::Topic;
using Message = CollabDocumentTimeline::Message;
using Fact = CollabThreadStream::Fact;

// The thread id used for the anchored topic, and the document that every helper writes to unless
// told otherwise.
const std::string X = "0A1B2C3D-0000-4000-8000-000000000001";
const std::string doc = "/notes/d.md";

// Rows laid down with identifiers the test chooses, so that their order is known.
class DocumentTimelineTest : public CollabStoreFixture {
protected:
    void SetUp() override { store = makeStore(); }

    void message(const std::string& id, const std::optional<std::string>& thread, const std::string& author,
                 const std::string& body, double at, const std::optional<std::string>& round = std::nullopt,
                 const std::optional<std::string>& client = std::nullopt,
                 const std::optional<std::string>& anchor = std::nullopt,
                 const std::optional<std::string>& replyTo = std::nullopt, const std::string& onDoc = doc) {
        // ASSERT_TRUE here leaves only the helper, so the test carries on after a failed import.
        ASSERT_TRUE(store->importMessage({.id = id,
                                          .taskID = "t",
                                          .docID = onDoc,
                                          .threadID = thread,
                                          .roundID = round,
                                          .authorKind = author,
                                          .authorClient = client,
                                          .body = body,
                                          .anchorJSON = anchor,
                                          .state = "sent",
                                          .createdAt = at,
                                          .replyTo = replyTo}));
    }
    void disposition(const std::string& id, std::int64_t seq, const std::string& thread, const std::string& value,
                     double at) {
        // A disposition fact for a thread: an archived action row of kind disposition whose JSON
        // payload holds thread_id and value.
        ASSERT_TRUE(store->importArchivedActionRow(
            {.id = id,
             .taskID = "t",
             .seq = seq,
             .kind = "disposition",
             .payloadJSON = R"({"thread_id":")" + thread + R"(","value":")" + value + R"("})",
             .createdAt = at}));
    }
    void delivery(const std::string& round, const std::optional<std::string>& provider, CollabDeliveryKind kind,
                  double at) {
        // Records one push delivery of the given kind for a round; a null provider names nobody.
        store->appendDeliveries({X},
                                {.roundID = round,
                                 .taskID = "t",
                                 .provider = provider,
                                 .transport = CollabDeliveryTransport::push,
                                 .kind = kind,
                                 .at = at});
    }

    std::unique_ptr<CollabStore> store;
};

// An expected message with only the common fields set; tests fill in the rest.
Message make(std::string id, Message::Author author, std::optional<std::string> client, std::string body, double at) {
    Message m;
    m.id = std::move(id);
    m.author = author;
    m.client = std::move(client);
    m.body = std::move(body);
    m.at = at;
    return m;
}

TEST_F(DocumentTimelineTest, ADocumentWithoutMessagesHasNoTopics) {
    message("01K0001", "other-thread", "human", "elsewhere", 1, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, "/notes/other.md");
    // Messages on another document give this one no topics and nothing unread.
    EXPECT_TRUE(CollabDocumentTimeline::topics(doc, std::nullopt, *store).empty());
    EXPECT_EQ(CollabDocumentTimeline::unreadCount(doc, std::nullopt, *store), 0);
}

TEST_F(DocumentTimelineTest, TopicsOfADocument) {
    message("01K0001", X, "human", "请改第一段", 10, "R1");
    // A message with no thread becomes a topic of its own, keyed by its id. An agent's message
    // gives a fromAgent topic and a human's gives a document topic.
    message("01K0002", std::nullopt, "agent", "我看完了", 11, std::nullopt, "codex");
    message("01K0003", std::nullopt, "human", "整体意见", 12);
    message("01K0004", X, "agent", "改好了", 13, std::nullopt, "codex",
            R"({"disposition":"adopted","change_ref":"c-1","extra":1})", "01K0001");
    message("01K0005", "01K0002", "human", "谢谢", 14);  // joins the agent's lone message
    message("01K0006", X, "system", "已记录", 15, std::nullopt, std::nullopt,
            R"({"event":"recorded","count":3,"note":"n","disposition":"x"})");
    message("01K0007", "Y", "human", "另一篇", 16, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            "/notes/other.md");
    // Of the three R1 deliveries, only the confirmed one to claude-code shows up, as deliveredTo
    // on message 01K0001. The attempt naming nobody and the failure to codex leave no trace.
    delivery("R1", "claude-code", CollabDeliveryKind::confirmed, 20);
    delivery("R1", std::nullopt, CollabDeliveryKind::attempted, 21);  // names nobody
    delivery("R1", "codex", CollabDeliveryKind::failed, 22);
    // The fact at time 17 is later than every message in X, so it sets the topic's disposition to
    // declined.
    disposition("01K0008", 1, X, "declined", 17);

    Message x1 = make("01K0001", Message::Author::human, std::nullopt, "请改第一段", 10);
    x1.deliveredTo = "claude-code";
    Message x4 = make("01K0004", Message::Author::agent, "codex", "改好了", 13);
    // From the anchor JSON, disposition and change_ref are taken and the extra key is ignored.
    x4.disposition = "adopted";
    x4.changeRef = "c-1";
    x4.replyTo = "01K0001";
    Message x6 = make("01K0006", Message::Author::system, std::nullopt, "已记录", 15);
    x6.disposition = "x";
    // The system message's anchor gives both its disposition and its noticeFacts. Only the string
    // values become facts; count, a number, is dropped.
    x6.noticeFacts = {{"event", "recorded"}, {"note", "n"}, {"disposition", "x"}};

    // After the id and kind comes the id of the topic's newest message, then its first and last
    // times, messages and facts. The count after the facts is 1, 1 and 0 across the three topics,
    // equal to the agent messages each one holds.
    Topic anchored{X, Topic::Kind::anchored, "01K0006", 10, 15, {x1, x4, x6},
                   {Fact{"01K0008", 17, Fact::Disposition{"declined", std::nullopt, std::nullopt}}}, 1, "declined"};
    Topic fromAgent{"01K0002", Topic::Kind::fromAgent, "01K0005", 11, 14,
                    {make("01K0002", Message::Author::agent, "codex", "我看完了", 11),
                     make("01K0005", Message::Author::human, std::nullopt, "谢谢", 14)},
                    {}, 1, std::nullopt};
    Topic document{"01K0003", Topic::Kind::document, "01K0003", 12, 12,
                   {make("01K0003", Message::Author::human, std::nullopt, "整体意见", 12)}, {}, 0, std::nullopt};

    // Topics come newest first, with last activity at 15, 14 and 12. The message on the other
    // document is left out.
    auto topics = CollabDocumentTimeline::topics(doc, std::nullopt, *store);
    ASSERT_EQ(topics.size(), 3u);
    EXPECT_EQ(topics[0], anchored);
    EXPECT_EQ(topics[1], fromAgent);
    EXPECT_EQ(topics[2], document);
    EXPECT_TRUE(topics[0].isSettled());
    // With no watermark, every agent message on the document is unread: 01K0002 and 01K0004.
    // System messages are not counted.
    EXPECT_EQ(CollabDocumentTimeline::unreadCount(doc, std::nullopt, *store), 2);
}

TEST_F(DocumentTimelineTest, OnlyAgentMessagesAfterTheWatermarkAreUnread) {
    message("01K0001", X, "agent", "a1", 1, std::nullopt, "codex");
    message("01K0002", X, "agent", "a2", 2, std::nullopt, "codex");
    message("01K0003", X, "human", "h", 3);
    message("01K0004", X, "system", "s", 4);
    message("01K0005", std::nullopt, "agent", "lone", 5, std::nullopt, "kimi");
    struct Case {
        std::optional<std::string> watermark;
        std::int64_t total;
    };
    // The agent messages are 01K0001, 01K0002 and 01K0005, and only those after the watermark
    // count. So 01K0001 leaves 2, both 01K0002 and 01K0004 leave 1, and 01K0005 or anything later
    // leaves 0. An empty watermark counts all 3, as no watermark does.
    for (const Case& c : {Case{std::nullopt, 3}, Case{"01K0001", 2}, Case{"01K0002", 1}, Case{"01K0004", 1},
                          Case{"01K0005", 0}, Case{"01K0009", 0}, Case{"", 3}}) {
        EXPECT_EQ(CollabDocumentTimeline::unreadCount(doc, c.watermark, *store), c.total) << c.watermark.value_or("-");
    }
}

TEST_F(DocumentTimelineTest, TheLatestDispositionWinsWhetherAMessageOrAFactGaveIt) {
    const std::string Z = "0A1B2C3D-0000-4000-8000-00000000000Z";
    // For X, the message says revise at time 1 and the fact says adopted at 2, so adopted wins.
    // For Z, a message is followed by a later fact and then a still later message, so that last
    // message's declined wins.
    message("01K0010", X, "agent", "first", 1, std::nullopt, "codex", R"({"disposition":"revise"})");
    disposition("01K0011", 1, X, "adopted", 2);  // a fact after the message's own disposition
    message("01K0020", Z, "agent", "z1", 3, std::nullopt, "codex", R"({"disposition":"noted"})");
    disposition("01K0021", 2, Z, "adopted", 4);
    message("01K0022", Z, "agent", "z2", 5, std::nullopt, "codex", R"({"disposition":"declined"})");
    // Anchor text that is not JSON gives no disposition, and neither does a disposition that is
    // not a string.
    message("01K0030", "W", "agent", "w", 6, std::nullopt, "codex", R"(not json)");
    message("01K0031", "V", "agent", "v", 7, std::nullopt, "codex", R"({"disposition":7})");

    auto topics = CollabDocumentTimeline::topics(doc, std::nullopt, *store);
    ASSERT_EQ(topics.size(), 4u);
    std::map<std::string, std::optional<std::string>> dispositions;
    for (const auto& topic : topics) dispositions[topic.id] = topic.disposition;
    EXPECT_EQ(dispositions, (std::map<std::string, std::optional<std::string>>{
                                {X, "adopted"}, {Z, "declined"}, {"W", std::nullopt}, {"V", std::nullopt}}));
    std::vector<std::string> order;
    for (const auto& topic : topics) order.push_back(topic.id);
    EXPECT_EQ(order, (std::vector<std::string>{"V", "W", Z, X}));  // newest activity first
}

TEST(DocumentTimelineTopicTest, SettledDispositions) {
    struct Case {
        std::optional<std::string> disposition;
        bool settled;
    };
    // Only the exact lowercase adopted and declined settle a topic. Other values, other letter
    // case and no disposition do not.
    for (const Case& c : {Case{"adopted", true}, Case{"declined", true}, Case{"revise", false},
                          Case{"Adopted", false}, Case{std::nullopt, false}}) {
        Topic topic;
        topic.disposition = c.disposition;
        EXPECT_EQ(topic.isSettled(), c.settled) << c.disposition.value_or("none");
    }
    // Kind raw values are the case names, so fromAgent parses and agent does not.
    EXPECT_EQ(fromRawValue<Topic::Kind>("fromAgent"), Topic::Kind::fromAgent);
    EXPECT_EQ(fromRawValue<Topic::Kind>("agent"), std::nullopt);
    EXPECT_EQ(rawValue(Message::Author::system), "system");
}

}  // namespace
}  // namespace lirvex::test
