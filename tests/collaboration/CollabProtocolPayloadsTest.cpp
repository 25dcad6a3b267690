/*
 * Checks the JSON payloads the collaboration protocol hands to agents: wake payloads for new
 * annotations and for replies, the read grant object, the per-annotation item, and the thread
 * context read from a store. Four builders each make one annotation per scope (selection, element,
 * region, whole document) on one document, all delivered at one fixed time, and the tests feed
 * these to the renderers. Fence markers differ on every rendering, so whole-payload checks swap
 * the marker for the golden's placeholder before comparing. Item and context checks use a fence
 * whose marker is known. Thread context tests fill a real store through its own operations and
 * read it back.
 */
#include "tests/collaboration/CollabTestSupport.h"
#include "tests/collab-store/CollabStoreFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace lirvex::test {
namespace {

using namespace CollabProtocol;
using Json = nlohmann::json;

const std::string documentPath = "/Users/ada/notes/plan.md";

// Every annotation shares the document path, creation time and delivered state, so payloads differ
// only in id, scope, instruction, action and attachments.
Annotation annotation(std::string id, AnnotationScope scope, std::string instruction,
                      std::optional<AnnotationAction> action, std::vector<std::string> attachments) {
    return Annotation(std::move(id), DocumentIdentity{documentPath, std::nullopt}, std::move(scope),
                      std::move(instruction), action, std::nullopt, std::move(attachments), 1741064767, std::nullopt,
                      AnnotationState::delivered);
}

Annotation selectionAnnotation() {
    AnnotationAnchor anchor;
    anchor.quote = "第二段";
    anchor.prefix = "前文 ";
    anchor.suffix = " 后文";
    anchor.line = 3;
    anchor.location = 10;
    anchor.length = 3;
    // Covers the selection anchor's text context and numeric position together with an action and
    // one attachment.
    return annotation("0A1B2C3D-0000-4000-8000-000000000001", AnnotationScope::selection(anchor), "写清楚一点",
                      AnnotationAction::refine, {"附件/20250304/01JA.png"});
}

Annotation elementAnnotation() {
    AnnotationElementAnchor anchor;
    anchor.host = AnnotationElementAnchor::Host::delimitedTable;
    anchor.path = "table > tr:nth-child(2)";
    anchor.label = "第 2 行";
    anchor.width = 320;
    anchor.thumbnailRelativePath = "thumbs/row2.png";
    anchor.fingerprint = "not for agents";
    // The instruction holds a line feed and double quotes so the goldens cover escaping; with no
    // action and no attachments, those keys must be absent from the item.
    return annotation("0A1B2C3D-0000-4000-8000-000000000002", AnnotationScope::element(anchor),
                      "这行数据对吗？\n看\"合计\"", std::nullopt, {});
}

Annotation regionAnnotation() {
    // Fields are positional; all five fractions are exact binary values, so writing and reparsing
    // them round-trips without rounding.
    AnnotationRegionAnchor anchor{"shots/r1.png", 0.25, 0.5, 0.125, 0.0625, 0.75, 2};
    // The empty instruction still yields a body key, which the item test expects to be fenced.
    return annotation("0A1B2C3D-0000-4000-8000-000000000003", AnnotationScope::region(anchor), "",
                      AnnotationAction::delete_, {"20250304/01JB.png", "20250304/01JC.pdf"});
}

Annotation documentAnnotation() {
    return annotation("0A1B2C3D-0000-4000-8000-000000000004", AnnotationScope::document(), "为什么分三期？",
                      AnnotationAction::explain, {});
}

std::string markerOf(const Json& payload) { return payload.at("fence").at("marker").get<std::string>(); }

// The payload as agents receive it (compact), and pretty for comparing with a golden file; the
// fence's marker stands as the placeholder in both.
void expectGolden(const Json& payload, const std::string& golden) {
    const std::string marker = markerOf(payload);
    // The pretty text is compared byte for byte with the golden after every occurrence of the
    // marker becomes the placeholder.
    EXPECT_EQ(withPlaceholder(JSONWriter::pretty(payload), marker), fixture(golden));

    const std::string compact = JSONWriter::write(payload);
    // The compact text agents actually receive is parsed by a second, independent parser, and
    // comparing parsed values ignores layout and key order; the placeholder is put in first so
    // both sides carry the same marker text.
    auto ours = pythonJSON(withPlaceholder(compact, marker));
    // Without that interpreter the test is skipped, but only after the pretty comparison has
    // already run.
    if (!ours) GTEST_SKIP() << "/usr/bin/python3 is not available";
    // pythonJSON throws when a text does not parse, so malformed compact output fails the test
    // rather than comparing.
    EXPECT_EQ(*ours, *pythonJSON(fixture(golden))) << golden;
}

TEST(WakePayload, AllScopesUnderOneFreshFence) {
    auto payload = renderWakePayload(
        std::vector<Annotation>{selectionAnnotation(), elementAnnotation(), regionAnnotation(), documentAnnotation()},
        "doc:/Users/ada/notes/plan.md", "01JROUND", 7, "D1", 12, "rcpt-1", "grant-1", true);
    // With every optional argument given the payload has ten top-level keys; the golden fixes
    // which ones.
    EXPECT_EQ(payload.size(), 10u);
    EXPECT_TRUE(markerOf(payload).starts_with("LIRVEX-DATA-"));
    // 28 characters in all, 12 of them the fixed prefix checked above.
    EXPECT_EQ(markerOf(payload).size(), 28u);
    expectGolden(payload, "wake-all-scopes.json");
}

TEST(WakePayload, OneAnnotationOfAHeldTaskWithNothingOptional) {
    // Only the annotation and the task id are given and every other argument is empty; the golden
    // fixes how the absent values are written.
    auto payload = renderWakePayload(documentAnnotation(), "t-1", std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt);
    expectGolden(payload, "wake-single-document.json");
}

TEST(WakePayload, EveryRenderingHasItsOwnFence) {
    auto first = renderWakePayload(selectionAnnotation(), "t", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt);
    auto second = renderWakePayload(selectionAnnotation(), "t", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt);
    // Two renderings of the same input get different markers, so no marker can be predicted from
    // an earlier payload.
    EXPECT_NE(markerOf(first), markerOf(second));
    // In the compact text the selection quote follows the marker and a '>' sign directly, so the
    // quote sits inside the fence rather than beside it.
    EXPECT_NE(JSONWriter::write(first).find(markerOf(first) + ">第二段"), std::string::npos);
}

TEST(ReplyWakePayload, CarriesTheCallersFenceAndContext) {
    // A reply wake takes the caller's fence instead of making a fresh one, so context already
    // wrapped with that fence stays under the same marker as the payload.
    const auto fence = fixedFence();
    // The context is passed through unchanged; its body is already wrapped with the same fence.
    const Json context = Json::array({Json{{"at", 1741064767.5},
                                           {"body", fence.wrapInline("这行数据对吗？")},
                                           {"client", nullptr},
                                           {"id", "01JQ0000000000000000000001"},
                                           {"kind", "human_message"}}});
    auto payload = renderReplyWakePayload(elementAnnotation(), "还是不对，看第 3 列", "t-2", "01JREPLY", 9, fence,
                                          context, "rcpt-2", std::nullopt);
    // Thirteen top-level keys, three more than the wake payload with every option.
    EXPECT_EQ(payload.size(), 13u);
    EXPECT_EQ(markerOf(payload), fence.marker());
    expectGolden(payload, "reply-wake-element.json");
}

TEST(ReadGrant, TokenAndNote) {
    // The compact writer sorts keys, putting note before token, and escapes every slash, in the
    // token and in the note alike.
    EXPECT_EQ(JSONWriter::write(readGrantObject("g/1")),
              "{\"note\":\"本轮范围内的 get_context_packet \\/ get_selection \\/ get_outline 带 grant_token "
              "即免逐次确认；不带则照常向用户确认。\",\"token\":\"g\\/1\"}");
}

// Walks every string of a JSON value with the key that holds it (array elements inherit the key
// of their array).
void eachString(const Json& value, const std::string& key, const std::function<void(const std::string&, const std::string&)>& visit) {
    // Numbers, booleans and nulls are skipped, so only text values are checked; the root is
    // reported under the key the caller passes.
    if (value.is_string()) {
        visit(key, value.get<std::string>());
    } else if (value.is_object()) {
        // Each member passes its own key down, so a string nested inside an anchor is reported
        // under its innermost key.
        for (const auto& [k, v] : value.items()) eachString(v, k, visit);
    } else if (value.is_array()) {
        // A bare string in an array is reported under the array's key, not an index.
        for (const auto& v : value) eachString(v, key, visit);
    }
}

// One scope's expectations: the exact top-level keys of its item, and the keys whose string values
// must be wrapped whole in the fence.
struct ItemCase {
    const char* name;
    Annotation annotation;
    std::set<std::string> keys;
    std::set<std::string> fencedKeys;
};

TEST(AnnotationItem, KeysAndExactlyThePersonsValuesFenced) {
    // Attachments appear only when there are some, intent and intent_template only with an action,
    // and anchor only for scoped annotations. The fenced keys are the person's texts and
    // referenced paths, while ids and protocol values stay bare.
    const ItemCase cases[] = {
        {"selection with attachment and action", selectionAnnotation(),
         {"annotation_id", "thread_id", "body", "attachments", "intent", "intent_template", "anchor"},
         {"body", "relative_path", "quote", "prefix", "suffix"}},
        {"element without attachments or action", elementAnnotation(),
         {"annotation_id", "thread_id", "body", "anchor"},
         {"body", "path", "label", "thumbnail"}},
        {"region with two attachments", regionAnnotation(),
         {"annotation_id", "thread_id", "body", "attachments", "intent", "intent_template", "anchor"},
         {"body", "relative_path", "screenshot"}},
        {"whole document", documentAnnotation(),
         {"annotation_id", "thread_id", "body", "intent", "intent_template"},
         {"body"}},
    };
    const auto fence = fixedFence();
    for (const auto& c : cases) {
        auto item = annotationItem(c.annotation, fence);
        std::set<std::string> keys;
        // Only top-level keys are compared; nested keys count only through the fenced set.
        for (const auto& [key, value] : item.items()) keys.insert(key);
        EXPECT_EQ(keys, c.keys) << c.name;

        std::set<std::string> fenced;
        eachString(item, "", [&](const std::string& key, const std::string& text) {
            // A value counts as fenced only when this fence's opening and closing bracket the
            // whole string.
            const bool wrapped = text.starts_with(fence.opening()) && text.ends_with(fence.closing());
            if (wrapped) fenced.insert(key);
            // The marker never stands half inside a value.
            EXPECT_TRUE(wrapped || text.find(fence.marker()) == std::string::npos) << c.name << ": " << key;
        });
        // A missing key here means a person's value was left bare; an extra one means a protocol
        // value was wrapped.
        EXPECT_EQ(fenced, c.fencedKeys) << c.name;
    }
}

TEST(AnnotationItem, ContainerFencedWhenPresent) {
    auto withContainer = selectionAnnotation();
    // Rebuilds the selection scope from its own anchor with a container and a page added.
    withContainer.scope = AnnotationScope::selection(withContainer.scope.anchor()->inContainer("表 1").onPage(4));
    const auto fence = fixedFence();
    auto anchor = annotationItem(withContainer, fence).at("anchor");
    // The container name is fenced, the page stays a bare number, and the region key is present
    // but null.
    EXPECT_EQ(anchor.at("container"), fence.wrapInline("表 1"));
    EXPECT_EQ(anchor.at("page"), 4);
    EXPECT_TRUE(anchor.at("region").is_null());
}

// The thread context read from a store filled through its own operations.
class ThreadContextTest : public CollabStoreFixture {
protected:
    // Same id as the selection annotation, so one thread is shared by these tests and the payload
    // tests above.
    const std::string thread = "0A1B2C3D-0000-4000-8000-000000000001";
    // A second thread whose items must not leak into the first thread's context.
    const std::string other = "0A1B2C3D-0000-4000-8000-0000000000FF";
};

CollabNewMessage humanMessage(const std::string& thread, const std::string& body, double at,
                              std::optional<std::string> replyTo = std::nullopt) {
    // ULID(at) derives the id from the message time, so message ids sort with their times among
    // the store's other rows.
    return CollabNewMessage{ULID(at), documentPath, thread, "human", std::nullopt, std::nullopt, body, std::nullopt,
                            std::move(replyTo)};
}

TEST_F(ThreadContextTest, MessagesAndFactsOldestFirstAndFenced) {
    auto store = makeStore();
    const std::string task = "doc:" + documentPath;
    // 79 ASCII letters, then an emoji sequence built with zero-width joiners, then more text; the
    // reply's quote of this body must end after the whole emoji and not split it at a joiner.
    const std::string longBody = std::string(79, 'a') + "👩‍👩‍👧" + "之后的字不引用";
    auto round = store->submitRound(task, {humanMessage(thread, longBody, 100)}, std::nullopt, std::nullopt, 100);
    auto elsewhere = store->submitRound(task, {humanMessage(other, "别的话题", 110)}, std::nullopt, std::nullopt, 110);
    auto reply = store->appendAgentMessage({.taskID = task,
                                            .threadID = thread,
                                            .body = "已改",
                                            .authorClient = "codex",
                                            .replyTo = round.messageIDs[0],
                                            .at = 120});
    // An agent reply in this thread to the other thread's message: reply_to is kept but
    // reply_to_body comes back null.
    auto stray = store->appendAgentMessage({.taskID = task,
                                            .threadID = thread,
                                            .body = "接另一个话题",
                                            .authorClient = "codex",
                                            .replyTo = elsewhere.messageIDs[0],
                                            .at = 130});
    // The context lists the change with its file count, here 1, and its fenced summary.
    auto change = store->recordChange(task, {CollabChangeFile{"/Users/ada/notes/plan.md", "aa", "bb", std::nullopt}},
                                      round.roundID, {thread}, std::nullopt, "改了第二段",
                                      CollabActor{"sess-1", "codex"}, 140);
    // Acknowledged without a session or client, so the ack item's client is null.
    auto ack = store->acknowledgeRound(task, round.roundSeq, std::nullopt, std::nullopt, 150);
    // A disposition written directly as an action; the context fences its note but leaves value
    // and change_ref bare.
    store->appendAction(task, CollabActionKind::disposition, std::nullopt,
                        Json{{"thread_id", thread}, {"value", "adopted"}, {"note", "按你说的"}, {"change_ref", "c-1"}}.dump(),
                        std::nullopt, std::nullopt, 160);

    const auto fence = fixedFence();
    // A limit of 8 exceeds the six items of this thread, so all are returned, oldest first; the
    // other thread's message is not among them.
    auto context = renderThreadContext(thread, *store, fence, 8);
    const Json expected = Json::array({
        {{"kind", "human_message"},
         {"id", round.messageIDs[0]},
         {"at", 100},
         {"client", nullptr},
         {"body", fence.wrapInline(longBody)}},
        {{"kind", "agent_message"},
         {"id", reply},
         {"at", 120},
         {"client", "codex"},
         {"body", fence.wrapInline("已改")},
         {"reply_to", round.messageIDs[0]},
         {"reply_to_body", fence.wrapInline(std::string(79, 'a') + "👩‍👩‍👧")}},
        {{"kind", "agent_message"},
         {"id", stray},
         {"at", 130},
         {"client", "codex"},
         {"body", fence.wrapInline("接另一个话题")},
         {"reply_to", elsewhere.messageIDs[0]},
         {"reply_to_body", nullptr}},
        {{"kind", "change"}, {"at", 140}, {"files", 1}, {"summary", fence.wrapInline("改了第二段")}, {"client", "codex"}},
        {{"kind", "ack"}, {"at", 150}, {"client", nullptr}},
        {{"kind", "disposition"},
         {"at", 160},
         {"value", "adopted"},
         {"note", fence.wrapInline("按你说的")},
         {"change_ref", "c-1"}},
    });
    EXPECT_EQ(context, expected);
    // The expected order relies on the change's id sorting before the ack's.
    EXPECT_LT(change.changeID, ack.id);

    // A limit of 2 keeps the two newest items, the ack and the disposition, still oldest first; a
    // limit of 0 and an unknown thread both give an empty array, not an error.
    EXPECT_EQ(renderThreadContext(thread, *store, fence, 2), Json::array({expected[4], expected[5]}));
    EXPECT_EQ(renderThreadContext(thread, *store, fence, 0), Json::array());
    EXPECT_EQ(renderThreadContext("unknown", *store, fence, 8), Json::array());
}

TEST_F(ThreadContextTest, KeepsTheNewestItemsByIdentifier) {
    auto store = makeStore();
    const std::string task = "t";
    std::vector<std::string> ids;
    // One human message at 10, four agent messages at 11 to 14, then six acks at 20 to 25: eleven
    // items.
    auto round = store->submitRound(task, {humanMessage(thread, "m0", 10)}, std::nullopt, std::nullopt, 10);
    ids.push_back(round.messageIDs[0]);
    for (int i = 1; i < 5; ++i) {
        ids.push_back(store->appendAgentMessage({.taskID = task,
                                                 .threadID = thread,
                                                 .body = "m" + std::to_string(i),
                                                 .at = 10.0 + i}));
    }
    for (int i = 0; i < 6; ++i) {
        ids.push_back(store->appendAction(task, CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, 20 + i)
                          .id);
    }
    auto context = renderThreadContext(thread, *store, fixedFence(), 8);
    ASSERT_EQ(context.size(), 8u);
    // With eleven items and a limit of 8 the three oldest drop out: positions 0 and 1 hold the
    // agent messages at 13 and 14, and positions 2 to 7 hold the acks at 20 to 25.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(context[i].value("at", 0.0), i < 2 ? 13 + i : 20 + (i - 2.0));
}

TEST_F(ThreadContextTest, StoreErrorIsThrown) {
    // A folder where the database should be: it cannot be opened.
    ASSERT_TRUE(std::filesystem::create_directories(storeDir() / "store.sqlite"));
    auto store = makeStore();
    // makeStore does not throw here; the failure surfaces when the context is read, as a
    // CollabStoreError rather than an empty array.
    EXPECT_THROW(renderThreadContext(thread, *store, fixedFence(), 8), CollabStoreError);
}

}  // namespace
}  // namespace lirvex::test
