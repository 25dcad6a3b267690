/*
 * Tests the bridge message types that a page posts to the host. Each test turns fixture text into
 * a CanvasBridgePayload through body, checks what a message type's fromPayload accepts, normalises
 * or refuses, then writes the result with payload() and compares the JSON text or a reread
 * message. The with helper starts from a fixture body and replaces or removes one member, so
 * tables of Change rows can probe one field at a time. Later tests cover channel names, the
 * inbound union that picks a reader by channel name, and the nlohmann::json keyed forms with their
 * CanvasBridgeDecodingError kinds.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using Value = CanvasBridgeValue;

// Parses the fixture as JSON and requires an object. A fixture that fails either step records a
// failure and yields an empty payload rather than stopping, so the calling test still runs and
// then fails on its own expectations.
CanvasBridgePayload body(const std::string& text) {
    auto value = Value::json(text);
    if (!value) ADD_FAILURE() << "fixture is not JSON: " << text;
    // fromPayload runs only when the text parsed; a valid non-object value such as an array gives
    // nullopt and is reported by the second check.
    auto payload = value ? CanvasBridgePayload::fromValue(*value) : std::nullopt;
    if (!payload) ADD_FAILURE() << "fixture is not an object: " << text;
    return payload.value_or(CanvasBridgePayload{});
}

// A body with one member replaced (or removed, when `member` is empty).
CanvasBridgePayload with(const std::string& base, const std::string& key, const std::string& member) {
    CanvasBridgePayload payload = body(base);
    if (member.empty()) {
        // Erasing a key the body lacks leaves the payload unchanged, so a removal row is
        // meaningful only for keys that taskBody or scheduleBody actually contain.
        payload.fields.erase(key);
    } else {
        // The dereference requires member to be valid JSON text, which is why the rows spell
        // strings with quotes (R"("12")") and numbers bare (12.9).
        payload.set(key, *Value::json(member));
    }
    return payload;
}

// Rows of a malformed-body table: the member changed and its new JSON (empty: removed).
struct Change {
    std::string key;
    std::string member;
};

// Builds the failure label for a row, e.g. {"line", "12.9"} gives "line = 12.9" and {"checked",
// ""} gives "checked removed".
std::string describe(const Change& change) {
    return change.key + (change.member.empty() ? " removed" : " = " + change.member);
}

// Task

// As the page posts it: the 64-bit values as decimal text.
const std::string taskBody =
    R"({"documentID":"doc-1","documentLoadEpoch":"3","line":12,"checked":true,"anchorKey":"b7",)"
    R"("mutationToken":"18446744073709551615","webContentEpoch":"9007199254740993","baseRenderToken":"41"})";

// mutationToken here is the largest uint64 value and webContentEpoch is 2^53 + 1; a double holds
// neither exactly, so the page sends them as decimal text and the reader must keep every digit.
TEST(CanvasTaskMessageTest, ReadsThePageBody) {
    auto message = CanvasTaskMessage::fromPayload(body(taskBody));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, (CanvasTaskMessage{
                            .versionGate = {.mutationToken = 18446744073709551615u,
                                            .document = {.documentID = "doc-1", .loadEpoch = 3},
                                            .webContentEpoch = 9007199254740993u,
                                            .baseRenderToken = 41},
                            .anchorKey = "b7",
                            .line = 12,
                            .checked = true,
                        }));
    // Written back: the gate's 64-bit values as decimal text, so nothing is rounded.
    EXPECT_EQ(message->payload().value().jsonText(),
              R"({"anchorKey":"b7","baseRenderToken":"41","checked":true,"documentID":"doc-1",)"
              R"("documentLoadEpoch":"3","line":12,"mutationToken":"18446744073709551615",)"
              R"("webContentEpoch":"9007199254740993"})");
    // Rereading the written form gives back an equal message, so for task messages payload() and
    // fromPayload undo each other.
    EXPECT_EQ(CanvasTaskMessage::fromPayload(message->payload()), message);
}

TEST(CanvasTaskMessageTest, AcceptedMemberForms) {
    struct Case {
        Change change;
        std::int64_t line;
        bool checked;
        std::uint64_t mutationToken;
        std::string anchorKey;
    };
    // Rows show the coercions the reader allows: integer members take decimal strings including a
    // leading "+" or "-", numbers lose their fraction (12.9 gives 12, 5.7 gives 5), true reads as
    // 1, checked takes 0 and 1 as well as booleans, and an unknown member such as extra is
    // ignored.
    const std::vector<Case> cases = {
        {{"line", R"("12")"}, 12, true, 18446744073709551615u, "b7"},
        {{"line", "12.9"}, 12, true, 18446744073709551615u, "b7"},
        {{"line", "true"}, 1, true, 18446744073709551615u, "b7"},
        {{"line", "0"}, 0, true, 18446744073709551615u, "b7"},
        {{"line", R"("-4")"}, -4, true, 18446744073709551615u, "b7"},
        {{"checked", "1"}, 12, true, 18446744073709551615u, "b7"},
        {{"checked", "0"}, 12, false, 18446744073709551615u, "b7"},
        {{"checked", "false"}, 12, false, 18446744073709551615u, "b7"},
        {{"anchorKey", R"("")"}, 12, true, 18446744073709551615u, ""},
        {{"mutationToken", "5"}, 12, true, 5, "b7"},            // a number serves as well as text
        {{"mutationToken", "5.7"}, 12, true, 5, "b7"},
        {{"mutationToken", "true"}, 12, true, 1, "b7"},
        {{"mutationToken", R"("+5")"}, 12, true, 5, "b7"},
        {{"extra", R"({"x":[1]})"}, 12, true, 18446744073709551615u, "b7"},
    };
    for (const auto& c : cases) {
        auto message = CanvasTaskMessage::fromPayload(with(taskBody, c.change.key, c.change.member));
        ASSERT_TRUE(message.has_value()) << describe(c.change);
        EXPECT_EQ(message->line, c.line) << describe(c.change);
        EXPECT_EQ(message->checked, c.checked) << describe(c.change);
        EXPECT_EQ(message->versionGate.mutationToken, c.mutationToken) << describe(c.change);
        EXPECT_EQ(message->anchorKey, c.anchorKey) << describe(c.change);
    }
    // An empty documentID is still a string and is accepted; only a missing, null or non-string ID
    // is refused.
    auto emptyID = CanvasTaskMessage::fromPayload(with(taskBody, "documentID", R"("")"));
    ASSERT_TRUE(emptyID.has_value());
    EXPECT_EQ(emptyID->versionGate.document.documentID, "");
}

// Every row must make fromPayload return nullopt: a removed required member, null, a wrong JSON
// type, a string that is not a plain integer ("12.5", "", " 1"), a value past the type's range
// (1e19 and "9223372036854775808" for the signed line, "18446744073709551616" for the unsigned
// token), a negative token, and checked values other than 0, 1 or a boolean, including the string
// "true".
TEST(CanvasTaskMessageTest, RefusedBodies) {
    const std::vector<Change> cases = {
        {"line", ""}, {"line", R"("12.5")"}, {"line", R"("")"}, {"line", "null"}, {"line", "1e19"},
        {"line", R"("9223372036854775808")"},
        {"checked", ""}, {"checked", "2"}, {"checked", R"("true")"}, {"checked", "null"},
        {"anchorKey", ""}, {"anchorKey", "7"}, {"anchorKey", "null"},
        {"mutationToken", ""}, {"mutationToken", R"("18446744073709551616")"}, {"mutationToken", "-1"},
        {"mutationToken", R"("-1")"}, {"mutationToken", R"(" 1")"}, {"mutationToken", "[]"},
        {"documentID", ""}, {"documentID", "7"}, {"documentID", "null"},
        {"documentLoadEpoch", ""}, {"documentLoadEpoch", R"("x")"},
        {"webContentEpoch", ""}, {"webContentEpoch", "{}"},
        {"baseRenderToken", ""}, {"baseRenderToken", R"("1.5")"},
    };
    for (const auto& change : cases) {
        EXPECT_EQ(CanvasTaskMessage::fromPayload(with(taskBody, change.key, change.member)), std::nullopt)
            << describe(change);
    }
}

// A default gate writes each 64-bit member as the string "0" and documentID as an empty string;
// the written keys come out in sorted order.
TEST(CanvasBridgeVersionGateTest, WireForm) {
    const CanvasBridgeVersionGate zero{};
    EXPECT_EQ(Value::object(zero.payloadFields()).jsonText(),
              R"({"baseRenderToken":"0","documentID":"","documentLoadEpoch":"0","mutationToken":"0","webContentEpoch":"0"})");
    // Gate members may arrive as numbers or decimal strings; writing the gate's fields and reading
    // them back gives an equal gate.
    auto gate = CanvasBridgeVersionGate::fromPayload(body(
        R"({"mutationToken":7,"documentID":"d","documentLoadEpoch":"2","webContentEpoch":3,"baseRenderToken":"4"})"));
    ASSERT_TRUE(gate.has_value());
    EXPECT_EQ(CanvasBridgeVersionGate::fromPayload(CanvasBridgePayload(gate->payloadFields())), gate);
}

// Rich content

const std::string scheduleBody =
    R"({"action":"schedule","id":"lirvex-rich-3","kind":"katex","source":"x^2","displayMode":false})";

// Each body must read to the expected variant and survive a write-and-reread unchanged.
TEST(CanvasRichContentMessageTest, ReadsThePageBodies) {
    using Message = CanvasRichContentMessage;
    struct Case {
        std::string text;
        Message expected;
    };
    // Rows show the edges: the bare prefix is a valid id, an empty source is allowed, a missing
    // displayMode reads as true, and cancelAll ignores extra members of any type.
    const std::vector<Case> cases = {
        {scheduleBody, {Message::Schedule{{"lirvex-rich-3", CanvasRichContentKind::katex, "x^2", false}}}},
        {R"({"action":"schedule","id":"lirvex-rich-","kind":"mermaid","source":""})",
         {Message::Schedule{{"lirvex-rich-", CanvasRichContentKind::mermaid, "", true}}}},
        {R"({"action":"cancel","id":"x"})", {Message::Cancel{"x"}}},
        {R"({"action":"cancelAll","id":5,"kind":[]})", {Message::CancelAll{}}},
    };
    for (const auto& c : cases) {
        auto message = Message::fromPayload(body(c.text));
        ASSERT_TRUE(message.has_value()) << c.text;
        EXPECT_EQ(*message, c.expected) << c.text;
        EXPECT_EQ(Message::fromPayload(message->payload()), message) << c.text;
    }
    // The written schedule form sorts its keys and always carries displayMode, even when it is
    // false.
    EXPECT_EQ(Message::fromPayload(body(scheduleBody))->payload().value().jsonText(),
              R"({"action":"schedule","displayMode":false,"id":"lirvex-rich-3","kind":"katex","source":"x^2"})");
    EXPECT_EQ(Message{Message::Cancel{"x"}}.payload().value().jsonText(), R"({"action":"cancel","id":"x"})");
    EXPECT_EQ(Message{Message::CancelAll{}}.payload().value().jsonText(), R"({"action":"cancelAll"})");
}

// A request id must begin with exactly the lowercase prefix and is limited to 80 characters: the
// 12-character prefix plus 68 letters is 80 and passes, plus 69 is 81 and is refused.
TEST(CanvasRichContentMessageTest, RequestLimits) {
    const std::string prefix = "lirvex-rich-";
    const std::string e = "\xC3\xA9";           // one character, two bytes
    const std::string combining = "\xCC\x81";   // joins the character before it
    struct Case {
        std::string id;
        bool accepted;
    };
    // The limit counts characters, not bytes: 68 two-byte letters make 148 bytes yet pass, and a
    // letter joined with a combining mark counts as one character, so 68 such pairs still pass.
    const std::vector<Case> ids = {
        {prefix, true},
        {prefix + std::string(68, 'a'), true},    // 80 characters
        {prefix + std::string(69, 'a'), false},   // 81
        {[&] { std::string id = prefix; for (int i = 0; i < 68; ++i) id += e; return id; }(), true},
        {[&] { std::string id = prefix; for (int i = 0; i < 69; ++i) id += e; return id; }(), false},
        {[&] { std::string id = prefix; for (int i = 0; i < 68; ++i) id += "a" + combining; return id; }(), true},
        {"Lirvex-rich-1", false},
        {"LIRVEX-RICH-1", false},
        {"lirvex-rich", false},
        {"x-lirvex-rich-1", false},
        {prefix.substr(0, 11) + "-" + combining + "1", false},   // the prefix's last character is not "-" alone
    };
    for (const auto& c : ids) {
        CanvasBridgePayload payload = body(scheduleBody);
        payload.set("id", Value::string(c.id));
        EXPECT_EQ(CanvasRichContentRequest::fromPayload(payload).has_value(), c.accepted) << c.id;
    }

    // The source limit counts bytes: 1,048,576 bytes pass and one more fails, while 400,000
    // three-byte characters fail although they are far fewer than that many characters.
    const std::vector<std::pair<std::string, bool>> sources = {
        {std::string(1048576, 'x'), true},
        {std::string(1048577, 'x'), false},
        {[] { std::string s; for (int i = 0; i < 400000; ++i) s += "\xE4\xB8\xAD"; return s; }(), false},  // 1,200,000 bytes
    };
    for (const auto& [source, accepted] : sources) {
        CanvasBridgePayload payload = body(scheduleBody);
        payload.set("source", Value::string(source));
        EXPECT_EQ(CanvasRichContentRequest::fromPayload(payload).has_value(), accepted) << source.size();
    }

    // The optional holds the expected displayMode, nullopt meaning refused. displayMode reads
    // false only for 0, -0.0 and false; anything else, including a missing member, null, 0.5 and
    // the string "false", reads true. kind must match a lowercase name exactly, and id and source
    // must be strings.
    const std::vector<std::pair<Change, std::optional<bool>>> members = {
        {{"displayMode", ""}, true}, {{"displayMode", "0"}, false}, {{"displayMode", "-0.0"}, false},
        {{"displayMode", "2"}, true}, {{"displayMode", "0.5"}, true}, {{"displayMode", R"("false")"}, true},
        {{"displayMode", "null"}, true}, {{"displayMode", "true"}, true}, {{"displayMode", "false"}, false},
        {{"kind", R"("Mermaid")"}, std::nullopt}, {{"kind", R"("KaTeX")"}, std::nullopt},
        {{"kind", R"("mermaid ")"}, std::nullopt}, {{"kind", ""}, std::nullopt}, {{"kind", "0"}, std::nullopt},
        {{"id", ""}, std::nullopt}, {{"id", "5"}, std::nullopt}, {{"source", ""}, std::nullopt},
        {{"source", "[]"}, std::nullopt},
    };
    for (const auto& [change, displayMode] : members) {
        auto request = CanvasRichContentRequest::fromPayload(with(scheduleBody, change.key, change.member));
        EXPECT_EQ(request.has_value(), displayMode.has_value()) << describe(change);
        if (request && displayMode) {
            EXPECT_EQ(request->displayMode, *displayMode) << describe(change);
        }
    }
}

// action is case-sensitive and must be a string; schedule needs every request member, cancel needs
// a string id, and an empty object has no action at all.
TEST(CanvasRichContentMessageTest, RefusedBodies) {
    const std::vector<std::string> cases = {
        R"({})",
        R"({"action":"Schedule","id":"lirvex-rich-3","kind":"katex","source":"x"})",
        R"({"action":"schedule","id":"lirvex-rich-3","kind":"katex"})",
        R"({"action":"cancel"})",
        R"({"action":"cancel","id":7})",
        R"({"action":"cancelall"})",
        R"({"action":1})",
        R"({"action":null,"id":"x"})",
    };
    for (const auto& text : cases) EXPECT_EQ(CanvasRichContentMessage::fromPayload(body(text)), std::nullopt) << text;
}

// The keyed nlohmann form writes the members in declared order and reads the request back; a
// source one byte over the payload limit passes here.
TEST(CanvasRichContentMessageTest, RequestKeyedForm) {
    const CanvasRichContentRequest request{"x", CanvasRichContentKind::mermaid, std::string(1048577, 'y'), true};
    const nlohmann::json written = request;
    EXPECT_EQ(written, nlohmann::json::parse(
                           R"({"id":"x","kind":"mermaid","source":")" + std::string(1048577, 'y') + R"(","displayMode":true})"));
    // Only the JSON kinds are checked here: neither the prefix nor the size.
    EXPECT_EQ(written.get<CanvasRichContentRequest>(), request);

    struct Case {
        std::string text;
        CanvasBridgeDecodingError::Kind kind;
    };
    // Each row names the error kind it must raise: a missing key is keyNotFound (here displayMode
    // is required, unlike in fromPayload), an unknown kind name is dataCorrupted, and a wrong JSON
    // type, including 1 for displayMode and an array for the whole value, is typeMismatch.
    const std::vector<Case> cases = {
        {R"({"kind":"mermaid","source":"","displayMode":true})", CanvasBridgeDecodingError::Kind::keyNotFound},
        {R"({"id":"x","kind":"mermaid","source":""})", CanvasBridgeDecodingError::Kind::keyNotFound},
        {R"({"id":"x","kind":"KaTeX","source":"","displayMode":true})", CanvasBridgeDecodingError::Kind::dataCorrupted},
        {R"({"id":"x","kind":"katex","source":"","displayMode":1})", CanvasBridgeDecodingError::Kind::typeMismatch},
        {R"({"id":1,"kind":"katex","source":"","displayMode":true})", CanvasBridgeDecodingError::Kind::typeMismatch},
        {R"([])", CanvasBridgeDecodingError::Kind::typeMismatch},
    };
    // Reaching ADD_FAILURE means the decoder accepted a row that should throw; an exception of
    // another type is not caught and fails the test too.
    for (const auto& c : cases) {
        try {
            (void)nlohmann::json::parse(c.text).get<CanvasRichContentRequest>();
            ADD_FAILURE() << c.text;
        } catch (const CanvasBridgeDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.text;
        }
    }
    EXPECT_EQ(nlohmann::json(CanvasRichContentKind::katex), "katex");
    // allCases lists the kinds in the order mermaid, then katex.
    EXPECT_EQ(allCases<CanvasRichContentKind>(),
              (std::vector{CanvasRichContentKind::mermaid, CanvasRichContentKind::katex}));
}

// Link and annotation

TEST(CanvasLinkAndAnnotationTest, Bodies) {
    // href accepts any string, including an empty one, without checking its content; a number,
    // null, a missing member or another key name is refused.
    EXPECT_EQ(CanvasLinkMessage::fromPayload(body(R"({"href":"https://example.org/a?b#c"})")),
              CanvasLinkMessage{"https://example.org/a?b#c"});
    EXPECT_EQ(CanvasLinkMessage::fromPayload(body(R"({"href":""})")), CanvasLinkMessage{""});
    for (const auto* text : {R"({"href":5})", R"({})", R"({"href":null})", R"({"url":"x"})"}) {
        EXPECT_EQ(CanvasLinkMessage::fromPayload(body(text)), std::nullopt) << text;
    }
    EXPECT_EQ(CanvasLinkMessage{"a/b"}.payload().value().jsonText(), R"({"href":"a/b"})");

    // An annotation id must be a hyphenated 8-4-4-4-12 hexadecimal UUID; it is uppercased on
    // reading and written in that uppercase form.
    auto annotation = CanvasAnnotationMessage::fromPayload(body(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"));
    ASSERT_TRUE(annotation.has_value());
    EXPECT_EQ(annotation->id, "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(annotation->payload().value().jsonText(), R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
    // Refused forms: no hyphens, surrounding braces, one digit short, a non-hex digit, a leading
    // space, a number, and a missing member.
    for (const auto* text : {
             R"({"id":"0f8fad5bd9cb469fa16570867728950e"})",
             R"({"id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})",
             R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950"})",
             R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950g"})",
             R"({"id":" 0f8fad5b-d9cb-469f-a165-70867728950e"})",
             R"({"id":7})",
             R"({})",
         }) {
        EXPECT_EQ(CanvasAnnotationMessage::fromPayload(body(text)), std::nullopt) << text;
    }
}

// Paint

TEST(CanvasPaintMessageTest, Bodies) {
    // generation must be a non-negative JSON number within uint64, with any fraction dropped (7.9
    // gives 7); painted defaults to true and reads false only for 0 or false, so the string "no"
    // counts as true.
    struct Case {
        std::string text;
        std::optional<CanvasPaintMessage> expected;
    };
    const std::vector<Case> cases = {
        {R"({"generation":7,"painted":true})", CanvasPaintMessage{7, true}},
        {R"({"generation":7.9})", CanvasPaintMessage{7, true}},
        {R"({"generation":7,"painted":"no"})", CanvasPaintMessage{7, true}},
        {R"({"generation":7,"painted":0})", CanvasPaintMessage{7, false}},
        {R"({"generation":7,"painted":false})", CanvasPaintMessage{7, false}},
        {R"({"generation":0})", CanvasPaintMessage{0, true}},
        {R"({"generation":"7"})", std::nullopt},   // a number only, unlike a task's versions
        {R"({"generation":true})", std::nullopt},
        {R"({"generation":-1})", std::nullopt},
        {R"({"generation":18446744073709551616})", std::nullopt},
        {R"({"generation":null})", std::nullopt},
        {R"({"painted":true})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CanvasPaintMessage::fromPayload(body(c.text)), c.expected) << c.text;
    // The written form sorts its keys and carries painted even when it is false.
    EXPECT_EQ((CanvasPaintMessage{7, false}).payload().value().jsonText(), R"({"generation":7,"painted":false})");
}

// Scroll

TEST(CanvasScrollMessageTest, Bodies) {
    // manual must be true or 1, and generation a non-negative number, or the body is refused.
    // active reads true only for true. line is kept only as an integer of at least 1, and offset
    // only as a number, with true read as 1; every other form falls back to none or 0.
    struct Case {
        std::string text;
        std::optional<CanvasScrollMessage> expected;
    };
    const std::vector<Case> cases = {
        // The page's two posts of one gesture.
        {R"({"manual":true,"active":true,"generation":"4"})", std::nullopt},
        {R"({"manual":true,"active":true,"generation":4})", CanvasScrollMessage(4, true, std::nullopt, 0)},
        {R"({"manual":true,"active":false,"generation":4,"line":31,"offset":-12.5})", CanvasScrollMessage(4, false, 31, -12.5)},
        {R"({"manual":true,"active":false,"generation":4,"line":null,"offset":0})", CanvasScrollMessage(4, false, std::nullopt, 0)},
        {R"({"manual":1,"generation":4})", CanvasScrollMessage(4, false, std::nullopt, 0)},
        {R"({"manual":true,"active":true,"generation":4,"line":12})", CanvasScrollMessage(4, true, 12, 0)},
        {R"({"manual":true,"generation":4,"line":0})", CanvasScrollMessage(4, false, std::nullopt, 0)},
        {R"({"manual":true,"generation":4,"line":-3})", CanvasScrollMessage(4, false, std::nullopt, 0)},
        {R"({"manual":true,"generation":4,"line":2.5})", CanvasScrollMessage(4, false, std::nullopt, 0)},
        {R"({"manual":true,"generation":4,"line":"12"})", CanvasScrollMessage(4, false, std::nullopt, 0)},
        {R"({"manual":true,"generation":4,"active":"yes","offset":true})", CanvasScrollMessage(4, false, std::nullopt, 1)},
        {R"({"manual":true,"generation":4,"offset":"3"})", CanvasScrollMessage(4, false, std::nullopt, 0)},
        {R"({"generation":4,"active":true})", std::nullopt},
        {R"({"manual":false,"generation":4})", std::nullopt},
        {R"({"manual":0,"generation":4})", std::nullopt},
        {R"({"manual":"true","generation":4})", std::nullopt},
        {R"({"manual":true})", std::nullopt},
        {R"({"manual":true,"generation":-1})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CanvasScrollMessage::fromPayload(body(c.text)), c.expected) << c.text;

    // The constructor drops a line below 1 as the reader does, so built and read messages agree.
    EXPECT_EQ(CanvasScrollMessage(4, false, 0, 0).line(), std::nullopt) << "memberwise lines below 1 are dropped";
    const CanvasScrollMessage active(4, true, 12, 3);
    // An active scroll writes only active, generation and manual; its line and offset are lost, so
    // rereading gives no line and offset 0.
    EXPECT_EQ(active.payload().value().jsonText(), R"({"active":true,"generation":4,"manual":true})");
    EXPECT_EQ(CanvasScrollMessage::fromPayload(active.payload()), CanvasScrollMessage(4, true, std::nullopt, 0));
    EXPECT_EQ(CanvasScrollMessage(4, false, std::nullopt, 2.5).payload().value().jsonText(),
              R"({"active":false,"generation":4,"line":null,"manual":true,"offset":2.5})");
    // A generation of 2^53 + 1 is written as a JSON double and becomes 2^53; reading it back keeps
    // the rounded value.
    const CanvasScrollMessage large(9007199254740993u, false, 1, 0);
    EXPECT_EQ(large.payload().value().jsonText(),
              R"({"active":false,"generation":9007199254740992,"line":1,"manual":true,"offset":0})");
    EXPECT_EQ(CanvasScrollMessage::fromPayload(large.payload())->generation(), 9007199254740992u);
}

// Selection

TEST(CanvasSelectionMessageTest, Bodies) {
    using Settlement = CanvasSelectionSettlement;
    const auto cleared = CanvasSelectionMessage::cleared();
    struct Case {
        std::string text;
        CanvasSelectionMessage expected;
    };
    // A selection settles only when collapsed is neither true nor 1 and text is a string holding a
    // character other than whitespace; Unicode spaces such as U+00A0, U+3000, U+2028, U+0085 and
    // U+200A count as whitespace, but U+200B does not. The text is kept untrimmed, top and bottom
    // are ignored, line keeps any integer including 0 and negatives, and anchors accept numbers,
    // with true read as 1.
    const std::vector<Case> cases = {
        {R"({})", cleared},
        {R"({"collapsed":true})", cleared},
        {R"({"collapsed":true,"text":"word"})", cleared},
        {R"({"collapsed":1,"text":"word"})", cleared},
        {R"({"collapsed":false,"text":" \n\t\r "})", cleared},
        {R"({"collapsed":false,"text":"\u00a0\u3000\u2028\u0085\u200a"})", cleared},
        {R"({"collapsed":false,"text":""})", cleared},
        {R"({"collapsed":false,"text":5})", cleared},
        {R"({"collapsed":false,"text":"  word \n","line":7,"top":1,"bottom":2,"anchorX":10.5,"anchorY":-3})",
         CanvasSelectionMessage::settled(Settlement{"  word \n", 7, 10.5, -3})},
        {R"({"text":"\u200bx"})", CanvasSelectionMessage::settled(Settlement{"\xE2\x80\x8Bx", std::nullopt, std::nullopt, std::nullopt})},
        {R"({"collapsed":"yes","text":"a","line":0})", CanvasSelectionMessage::settled(Settlement{"a", 0, std::nullopt, std::nullopt})},
        {R"({"collapsed":false,"text":"a","line":-2,"anchorX":true})", CanvasSelectionMessage::settled(Settlement{"a", -2, 1, std::nullopt})},
        {R"({"collapsed":false,"text":"a","line":2.5,"anchorX":"1","anchorY":4})", CanvasSelectionMessage::settled(Settlement{"a", std::nullopt, std::nullopt, 4})},
        {R"({"collapsed":false,"text":"a","line":"3"})", CanvasSelectionMessage::settled(Settlement{"a", std::nullopt, std::nullopt, std::nullopt})},
    };
    for (const auto& c : cases) EXPECT_EQ(CanvasSelectionMessage::fromPayload(body(c.text)), c.expected) << c.text;

    // viewportAnchor needs both coordinates; with only anchorX it is none.
    auto anchored = CanvasSelectionMessage::fromPayload(body(R"({"text":"a","anchorX":1,"anchorY":2})"));
    EXPECT_EQ(anchored->viewportAnchor(), (std::pair{1.0, 2.0}));
    auto halfAnchored = CanvasSelectionMessage::fromPayload(body(R"({"text":"a","anchorX":1})"));
    EXPECT_EQ(halfAnchored->viewportAnchor(), std::nullopt);
    // A settled selection always writes collapsed false and line, null when absent, but writes
    // each anchor only when present.
    EXPECT_EQ(halfAnchored->payload().value().jsonText(), R"({"anchorX":1,"collapsed":false,"line":null,"text":"a"})");
    EXPECT_EQ(cleared.viewportAnchor(), std::nullopt);
    // The cleared message writes collapsed true and nothing else.
    EXPECT_EQ(cleared.payload().value().jsonText(), R"({"collapsed":true})");
    const auto full = CanvasSelectionMessage::settled(Settlement{"a/b", 3, 1.5, 2});
    EXPECT_EQ(full.payload().value().jsonText(),
              R"({"anchorX":1.5,"anchorY":2,"collapsed":false,"line":3,"text":"a/b"})");
    EXPECT_EQ(CanvasSelectionMessage::fromPayload(full.payload()), full);
}

// In the keyed form text is required and must be a string; line may be absent or null but
// otherwise must be an integer; anchors must be numbers; absent optional members are left out when
// writing.
TEST(CanvasSelectionMessageTest, SettlementKeyedForm) {
    using Settlement = CanvasSelectionSettlement;
    EXPECT_EQ(nlohmann::json(Settlement{"a", std::nullopt, 1.5, std::nullopt}), nlohmann::json::parse(R"({"text":"a","anchorX":1.5})"));
    EXPECT_EQ(nlohmann::json(Settlement{"a", 3, 1, 2}), nlohmann::json::parse(R"({"text":"a","line":3,"anchorX":1,"anchorY":2})"));
    EXPECT_EQ(nlohmann::json::parse(R"({"text":"a","line":null,"anchorY":2})").get<Settlement>(),
              (Settlement{"a", std::nullopt, std::nullopt, 2}));
    EXPECT_EQ(nlohmann::json::parse(R"({"text":" ","line":0})").get<Settlement>(), (Settlement{" ", 0, std::nullopt, std::nullopt}));
    for (const auto* text : {R"({"line":1})", R"({"text":1})", R"({"text":"a","line":"1"})", R"({"text":"a","line":1.5})",
                             R"({"text":"a","anchorX":"1"})", R"([])"}) {
        EXPECT_THROW((void)nlohmann::json::parse(text).get<Settlement>(), CanvasBridgeDecodingError) << text;
    }
}

// Channels and the inbound union

TEST(CanvasBridgeChannelTest, NamesAndJSON) {
    // The expected names follow allCases order; each channel must map to its name and back through
    // rawValue, fromRawValue and JSON alike.
    const std::vector<std::string> names = {"lirvexScroll", "lirvexLink", "lirvexAnnotation", "lirvexPaint",
                                            "lirvexRichContent", "lirvexSelection", "lirvexTask"};
    const auto channels = allCases<CanvasBridgeChannel>();
    ASSERT_EQ(channels.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(rawValue(channels[i]), names[i]);
        EXPECT_EQ(fromRawValue<CanvasBridgeChannel>(names[i]), channels[i]);
        EXPECT_EQ(nlohmann::json(channels[i]), names[i]);
        EXPECT_EQ(nlohmann::json(names[i]).get<CanvasBridgeChannel>(), channels[i]);
    }
    // Names must match exactly: a case difference, a trailing space or an unknown name gives
    // nullopt, and JSON decoding throws dataCorrupted.
    for (const auto* name : {"lirvextask", "LirvexTask", "", "lirvexTask ", "task", "lirvexCheckbox"}) {
        EXPECT_EQ(fromRawValue<CanvasBridgeChannel>(name), std::nullopt) << name;
        try {
            (void)nlohmann::json(name).get<CanvasBridgeChannel>();
            ADD_FAILURE() << name;
        } catch (const CanvasBridgeDecodingError& error) {
            EXPECT_EQ(error.kind(), CanvasBridgeDecodingError::Kind::dataCorrupted) << name;
        }
    }
}

// fromChannelName picks the reader by handler name and returns nullopt for an unknown name or for
// a body that the chosen channel's reader refuses.
TEST(CanvasBridgeInboundMessageTest, ParsesByHandlerName) {
    struct Case {
        std::string channelName;
        std::string text;
        std::optional<CanvasBridgeChannel> channel;  // none: the message is dropped
    };
    const std::vector<Case> cases = {
        {"lirvexTask", taskBody, CanvasBridgeChannel::task},
        {"lirvexRichContent", scheduleBody, CanvasBridgeChannel::richContent},
        {"lirvexLink", R"({"href":"b.md"})", CanvasBridgeChannel::link},
        {"lirvexAnnotation", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", CanvasBridgeChannel::annotation},
        {"lirvexPaint", R"({"generation":2,"painted":true})", CanvasBridgeChannel::paint},
        {"lirvexScroll", R"({"manual":true,"active":false,"generation":2,"line":5,"offset":-1})", CanvasBridgeChannel::scroll},
        {"lirvexSelection", R"({})", CanvasBridgeChannel::selection},
        {"lirvexSelection", R"({"collapsed":false,"text":"t","line":1,"top":0,"bottom":9,"anchorX":1,"anchorY":2})",
         CanvasBridgeChannel::selection},
        {"lirvexLink", R"({"href":5})", std::nullopt},
        {"lirvexTask", R"({"line":1,"checked":true})", std::nullopt},
        {"lirvexPaint", taskBody, std::nullopt},
        {"lirvexlink", R"({"href":"b.md"})", std::nullopt},
        {"", R"({"href":"b.md"})", std::nullopt},
        {"lirvexOther", R"({"href":"b.md"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto payload = body(c.text);
        auto message = CanvasBridgeInboundMessage::fromChannelName(c.channelName, payload);
        // A mismatch in whether a message was produced stops the test, since the checks below
        // dereference the message and the expected channel.
        ASSERT_EQ(message.has_value(), c.channel.has_value()) << c.channelName << " " << c.text;
        if (!message) continue;
        EXPECT_EQ(message->channel(), *c.channel);
        // Reading by channel value gives the same message as reading by channel name.
        EXPECT_EQ(CanvasBridgeInboundMessage::fromChannel(*c.channel, payload), message);
        // Rebuilt from its own channel and written form, the message comes back equal.
        auto rebuilt = CanvasBridgeInboundMessage::fromChannel(message->channel(), message->payload());
        EXPECT_EQ(rebuilt, message) << c.text;
        // Equal messages must hash equally, so the rebuilt message finds the same hash bucket as
        // the one it came from.
        EXPECT_EQ(std::hash<CanvasBridgeInboundMessage>{}(*rebuilt), std::hash<CanvasBridgeInboundMessage>{}(*message));
    }
    // An empty body on the selection channel is a valid cleared selection, not a refusal.
    EXPECT_EQ(*CanvasBridgeInboundMessage::fromChannelName("lirvexSelection", CanvasBridgePayload{}),
              CanvasBridgeInboundMessage{CanvasSelectionMessage::cleared()});

    // Where the written form cannot carry everything: an active scroll drops its line and offset,
    // and numbers from 2^53 up lose precision as doubles.
    auto active = *CanvasBridgeInboundMessage::fromChannelName(
        "lirvexScroll", body(R"({"manual":true,"active":true,"generation":2,"line":5,"offset":3})"));
    EXPECT_NE(CanvasBridgeInboundMessage::fromChannel(active.channel(), active.payload()), active);
    const CanvasBridgeInboundMessage largePaint{CanvasPaintMessage{9007199254740993u, true}};
    EXPECT_NE(CanvasBridgeInboundMessage::fromChannel(largePaint.channel(), largePaint.payload()), largePaint);
}

// Runs a decode and returns the kind and text of a CanvasBridgeDecodingError, or nullopt when
// nothing is thrown; any other exception escapes and fails the test.
TEST(CanvasBridgeInboundMessageTest, DecodingRoadFailsWithTexts) {
    auto failure = [](auto decode) -> std::optional<std::pair<CanvasBridgeDecodingError::Kind, std::string>> {
        try {
            decode();
        } catch (const CanvasBridgeDecodingError& error) {
            return std::pair{error.kind(), std::string(error.what())};
        }
        return std::nullopt;
    };
    using Kind = CanvasBridgeDecodingError::Kind;
    // A JSON object that the type's reader refuses throws dataCorrupted with a fixed text led by
    // the channel name, whether the input is text, a payload's encode() string or parsed
    // nlohmann::json.
    EXPECT_EQ(failure([] { decodeCanvasBridgeMessage<CanvasLinkMessage>(std::string_view(R"({"href":5})")); }),
              (std::pair{Kind::dataCorrupted, std::string("lirvexLink 消息字段不完整")}));
    EXPECT_EQ(failure([] { decodeCanvasBridgeMessage<CanvasTaskMessage>(with(taskBody, "checked", "").encode()); }),
              (std::pair{Kind::dataCorrupted, std::string("lirvexTask 消息字段不完整")}));
    EXPECT_EQ(failure([] { decodeCanvasBridgeMessage<CanvasScrollMessage>(nlohmann::json::parse(R"({"generation":1})")); }),
              (std::pair{Kind::dataCorrupted, std::string("lirvexScroll 消息字段不完整")}));
    EXPECT_EQ(failure([] { decodeCanvasBridgeMessage<CanvasRichContentMessage>(std::string_view(R"({"action":"x"})")); }),
              (std::pair{Kind::dataCorrupted, std::string("lirvexRichContent 消息字段不完整")}));
    // A valid JSON value that is not an object throws typeMismatch on the text path and on the
    // JSON path alike.
    for (const auto* notAnObject : {"[]", R"("text")", "null", "1"}) {
        auto textRoad = failure([&] { decodeCanvasBridgeMessage<CanvasPaintMessage>(std::string_view(notAnObject)); });
        auto decoderRoad = failure([&] { decodeCanvasBridgeMessage<CanvasPaintMessage>(nlohmann::json::parse(notAnObject)); });
        ASSERT_TRUE(textRoad && decoderRoad) << notAnObject;
        EXPECT_EQ(textRoad->first, Kind::typeMismatch) << notAnObject;
        EXPECT_EQ(decoderRoad->first, Kind::typeMismatch) << notAnObject;
    }
    // Text that is not JSON at all is also dataCorrupted, but with a text different from the
    // refused-fields one.
    auto malformed = failure([] { decodeCanvasBridgeMessage<CanvasLinkMessage>(std::string_view(R"({"href":)")); });
    ASSERT_TRUE(malformed.has_value());
    EXPECT_EQ(malformed->first, Kind::dataCorrupted);
    EXPECT_NE(malformed->second, "lirvexLink 消息字段不完整");
    // A binary value, which JSON text cannot carry, throws dataCorrupted with its own fixed text.
    EXPECT_EQ(failure([] { decodeCanvasBridgeMessage<CanvasAnnotationMessage>(
                               nlohmann::json{{"id", nlohmann::json::binary({1})}}); }),
              (std::pair{Kind::dataCorrupted, std::string("不是桥协议认可的 JSON 值")}));

    // Decoding an empty object on the selection type succeeds and gives the cleared selection.
    EXPECT_EQ(decodeCanvasBridgeMessage<CanvasSelectionMessage>(std::string_view("{}")), CanvasSelectionMessage::cleared());
    const CanvasLinkMessage link{"x/y"};
    // Encoding gives the JSON object of the written form, and decoding that object returns an
    // equal message.
    EXPECT_EQ(encodeCanvasBridgeMessage(link), nlohmann::json::parse(R"({"href":"x/y"})"));
    EXPECT_EQ(decodeCanvasBridgeMessage<CanvasLinkMessage>(encodeCanvasBridgeMessage(link)), link);
}

}  // namespace
}  // namespace lirvex
