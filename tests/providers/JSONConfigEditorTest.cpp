/*
 * Tests the JSON and JSONC configuration editors, which change one entry of a settings document by
 * rewriting only that entry's bytes, keeping indentation, line endings, comments and trailing
 * commas around it. Most cases hand text straight to an editor through editorOn, so no file is
 * touched; GoldenEdits alone works on files and compares them with fixtures through
 * test::goldenEdit. The tests check that an upsert followed by a remove restores the original
 * bytes and that new members copy the layout already present. They also check that numbers keep
 * the kind they were written in, and that text the editor cannot read with certainty is refused by
 * all four operations, leaving it unchanged.
 */
#include "tests/providers/ConfigEditorTestSupport.h"

#include <cmath>
#include <limits>
#include <memory>

namespace lirvex {
namespace {

using test::TempDir;
using Kind = ConfigEditorError::Kind;

// Chooses the lenient JSONC editor or the strict JSON one behind the shared ConfigEditor
// interface, so a case table can switch with one flag.
std::unique_ptr<ConfigEditor> makeEditor(bool lenient, const std::filesystem::path& file) {
    if (lenient) return std::make_unique<JSONCConfigEditor>(file);
    return std::make_unique<JSONConfigEditor>(file);
}

// An editor on text held in memory, for cases that need no file.
template <class Editor = JSONConfigEditor>
Editor editorOn(std::string text) {
    // The path is only a label, since loadForTesting supplies the text; the expected refusals
    // below carry /cfg/settings.json because of it.
    Editor editor("/cfg/settings.json");
    editor.loadForTesting(std::move(text));
    return editor;
}

enum class Operation { upsert, remove };

TEST(JSONConfigEditorTest, GoldenEdits) {
    struct Case {
        const char* name;       // fixtures json/<name>.in.<ext> and json/<name>.out.<ext>
        const char* extension;  // "json" or "jsonc" (lenient)
        Operation operation;
    };
    // Each name stands for an input and an output fixture; rows with the jsonc extension run
    // through the lenient editor.
    const Case cases[] = {
        {"missing", "json", Operation::upsert},
        {"empty", "json", Operation::upsert},
        {"blank", "json", Operation::upsert},
        {"tabs", "json", Operation::upsert},
        {"two-space", "json", Operation::upsert},
        {"one-line", "json", Operation::upsert},
        {"no-spaces", "json", Operation::upsert},
        {"crlf", "json", Operation::upsert},
        {"comments", "jsonc", Operation::upsert},
        {"line-comment", "jsonc", Operation::upsert},
        {"only-comments", "jsonc", Operation::upsert},
        {"differs", "jsonc", Operation::upsert},
        {"up-to-date", "json", Operation::upsert},
        {"remove-one-of-two", "json", Operation::remove},
        {"remove-only", "json", Operation::remove},
        {"remove-trailing-comma", "jsonc", Operation::remove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = std::string("json/") + c.name;
        const std::string input = base + ".in." + c.extension;
        const std::string output = base + ".out." + c.extension;
        TempDir dir;
        const std::string relative = std::string("config/settings.") + c.extension;
        auto editor = makeEditor(std::string(c.extension) == "jsonc", dir / relative);
        // Passes the input and output fixture names, the default server entry, and true for an
        // upsert or false for a remove.
        test::goldenEdit(*editor, dir, relative, input, output, test::serverEntry(), c.operation == Operation::upsert);
    }
}

TEST(JSONConfigEditorTest, UpsertThenRemoveGivesBackTheOriginalBytes) {
    struct Case {
        std::string text;
        std::vector<std::string> path;
        bool lenient;
    };
    // Inputs cover LF and CRLF, tabs, an existing servers object, a new path three keys deep,
    // comments with trailing commas, an existing object that gains a key beside b, and an empty
    // path that puts the entry at the root.
    const Case cases[] = {
        {"{\n  \"a\": 1\n}\n", {"mcpServers"}, false},
        {"{\n  \"mcpServers\": {\n    \"x\": {}\n  }\n}", {"mcpServers"}, false},
        {"{\n\t\"a\": 1\n}\r\n", {"one", "two", "three"}, false},
        {"{\r\n  \"mcpServers\": {\r\n    \"x\": 1 // note\r\n  }\r\n}\r\n", {"mcpServers"}, true},
        {"{\n  \"mcpServers\": {\n    \"x\": 1, /* c */\n  },\n}\n", {"mcpServers"}, true},
        {"{\n  \"a\": {\"b\": 1}\n}\n", {"a", "c"}, false},
        {"{\n  \"lirvex\": 0,\n  \"z\": 2\n}\n", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto editor = c.lenient ? editorOn<JSONCConfigEditor>(c.text) : editorOn(c.text);
        auto entry = test::serverEntry(c.path, "srv");
        // Round trip: after the upsert the entry is owned and reads back its value; the remove
        // must give back the exact original bytes, so any parent objects the upsert created must
        // go too, and a second remove finds nothing.
        ASSERT_TRUE(editor.upsert(entry));
        EXPECT_TRUE(editor.owns(entry));
        EXPECT_EQ(editor.value(entry), entry.value);
        ASSERT_TRUE(editor.remove(entry));
        EXPECT_EQ(editor.text(), c.text);
        EXPECT_FALSE(editor.remove(entry));
        EXPECT_FALSE(editor.owns(entry));
    }
    // An empty text has no object to return to: the upsert creates one, and removing its only
    // entry leaves "{}\n" rather than the empty string.
    auto empty = editorOn("");
    ASSERT_TRUE(empty.upsert(test::serverEntry()));
    ASSERT_TRUE(empty.remove(test::serverEntry()));
    EXPECT_EQ(empty.text(), "{}\n");
}

TEST(JSONConfigEditorTest, ReplacesOnlyTheBytesOfTheOldValue) {
    auto editor = editorOn<JSONCConfigEditor>(
        "{\n  // keep\n  \"s\": {\"srv\": \"old\" /* gone? no, outside */, \"t\": 1},\n\n  \"u\": 2\n}");
    ConfigEntry entry{{"s"}, "srv", "new", std::nullopt};
    // Only the old value's bytes change; the comment after it, the sibling t and the blank line
    // stay. The second upsert returns false because the value is already "new".
    ASSERT_TRUE(editor.upsert(entry));
    EXPECT_EQ(editor.text(), "{\n  // keep\n  \"s\": {\"srv\": \"new\" /* gone? no, outside */, \"t\": 1},\n\n  \"u\": 2\n}");
    EXPECT_FALSE(editor.upsert(entry));
}

TEST(JSONConfigEditorTest, RendersValuesInTheLayoutItFinds) {
    struct Case {
        std::string text;
        ConfigValue value;
        std::string expected;
    };
    // Separators follow what the document already uses: compact text stays compact, and odd
    // spacing is copied, so the key-colon gap of the first member and the comma gap between
    // members yield ",  \"k\" :0.1". A multi-line document indents nested values by its own step,
    // and "{}" gets new lines with two spaces. Doubles keep a decimal point, as in 3.0, control
    // characters become escapes, multibyte UTF-8 is kept as is, and a root that is not an object
    // is refused.
    const Case cases[] = {
        {"{\"a\": 1}", 3.0, "{\"a\": 1, \"k\": 3.0}"},
        {"{\"a\":1}", ConfigValue::array({1, ConfigValue::array({2}), ConfigValue::object()}), "{\"a\":1,\"k\":[1,[2],{}]}"},
        {"{\"a\" :1 ,  \"b\":2}", 0.1, "{\"a\" :1 ,  \"b\":2,  \"k\" :0.1}"},
        {"{\n  \"a\": 1\n}", ConfigValue::array({ConfigValue{{"x", true}}, nullptr}),
         "{\n  \"a\": 1,\n  \"k\": [\n    {\n      \"x\": true\n    },\n    null\n  ]\n}"},
        {"{\n    \"a\": {}\n}", "\x1b\xC3\xA9\"\\/\t", "{\n    \"a\": {},\n    \"k\": \"\\u001b\xC3\xA9\\\"\\\\/\\t\"\n}"},
        {"{}", ConfigValue{{"x", -5}}, "{\n  \"k\": {\n    \"x\": -5\n  }\n}"},
        {"[]  ", 1, ""},  // not an object: refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto editor = editorOn(c.text);
        ConfigEntry entry{{}, "k", c.value, std::nullopt};
        // An empty expected text marks a row that must be refused with the not-an-object reason.
        if (c.expected.empty()) {
            auto error = test::editorError([&] { editor.upsert(entry); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->reason(), "不是 JSON 对象");
            continue;
        }
        ASSERT_TRUE(editor.upsert(entry));
        EXPECT_EQ(editor.text(), c.expected);
        // Reading the value back checks the rendering: 3.0 must come back as a double, not the
        // integer 3.
        EXPECT_EQ(editor.value(entry), c.value);
    }
}

TEST(JSONConfigEditorTest, ReadsNumbersByHowTheyAreWritten) {
    // Plain integer literals read as integers, and any fraction or exponent reads as a double, so
    // 1E2 gives 100.0. An integer too large to hold, 123456789012345678901, falls back to a
    // double, -0 reads as the integer 0, and an absent key gives no value.
    auto editor = editorOn("{\"i\": 3, \"n\": 3.0, \"e\": 1E2, \"big\": 123456789012345678901, \"neg\": -0}");
    auto valueOf = [&](const char* key) { return editor.value(ConfigEntry{{}, key, nullptr, std::nullopt}); };
    EXPECT_EQ(valueOf("i"), ConfigValue(3));
    EXPECT_EQ(valueOf("n"), ConfigValue(3.0));
    EXPECT_EQ(valueOf("e"), ConfigValue(100.0));
    EXPECT_EQ(valueOf("big"), ConfigValue(123456789012345678901.0));
    EXPECT_EQ(valueOf("neg"), ConfigValue(0));
    EXPECT_EQ(valueOf("none"), std::nullopt);
}

TEST(JSONConfigEditorTest, RefusesWhatItCannotReadWithCertainty) {
    struct Case {
        std::string text;
        std::vector<std::string> path;
        bool lenient;
        Kind kind;
        std::string reason;
    };
    // Strict mode rejects a trailing comma and comments, with the byte offset: in "{\"a\": 1,}"
    // the '}' at byte 8 is where a key was expected. Also refused are a non-object root, a
    // non-object on the key path, and a key repeated either on the path or as the entry's own key.
    const Case cases[] = {
        {"{\"a\": 1,}", {"a"}, false, Kind::unrecognized, "不是合法 JSON（字节 8：对象里期待键）"},
        {"{/* c */}", {"a"}, false, Kind::unrecognized, "不是合法 JSON（字节 1：对象里期待键）"},
        {"{\"a\": 1 /* open", {"a"}, true, Kind::unrecognized, "不是合法 JSONC（字节 8：块注释没有闭合）"},
        {"[1]", {"a"}, false, Kind::unrecognized, "不是 JSON 对象"},
        {"\"text\"", {"a"}, true, Kind::unrecognized, "不是 JSONC 对象"},
        {"{\"a\": {\"b\": []}}", {"a", "b", "c"}, false, Kind::unrecognized, "的 a.b 不是对象"},
        {"{\"a\": 1, \"a\": 2}", {"a"}, false, Kind::unrecognized, "的 a 键重复"},
        {"{\"m\": {\"k\": 1, \"k\": 2}}", {"m"}, false, Kind::unrecognized, "的 k 键重复"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto editor = c.lenient ? editorOn<JSONCConfigEditor>(c.text) : editorOn(c.text);
        ConfigEntry entry{c.path, "k", 1, std::nullopt};
        // Each refusal must come alike from owns, value, upsert and remove, and none of them may
        // alter the text.
        for (int operation = 0; operation < 4; ++operation) {
            auto error = test::editorError([&] {
                switch (operation) {
                    case 0: editor.owns(entry); break;
                    case 1: editor.value(entry); break;
                    case 2: editor.upsert(entry); break;
                    default: editor.remove(entry); break;
                }
            });
            ASSERT_TRUE(error) << operation;
            EXPECT_EQ(*error, ConfigEditorError(c.kind, "/cfg/settings.json", c.reason)) << error->what();
            EXPECT_EQ(editor.text(), c.text);
        }
    }
    // Other repeated keys do not matter.
    auto repeatedElsewhere = editorOn("{\"x\": 1, \"x\": 2, \"m\": {}}");
    // The repeated x is neither on the path nor the entry's key, so this upsert succeeds.
    EXPECT_TRUE(repeatedElsewhere.upsert(ConfigEntry{{"m"}, "k", 1, std::nullopt}));

    auto editor = editorOn("{}");
    // NaN has no JSON spelling, so the upsert is refused as unsupported and the text stays "{}".
    auto error = test::editorError([&] { editor.upsert(ConfigEntry{{}, "k", std::nan(""), std::nullopt}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ConfigEditorError(Kind::unsupported, "/cfg/settings.json", "JSON 写不了非有限数"));
    EXPECT_EQ(editor.text(), "{}");
    auto jsonc = editorOn<JSONCConfigEditor>("{}");
    // An entry whose fourth field is set is refused as unsupported by the JSONC editor, already on
    // owns.
    error = test::editorError([&] { jsonc.owns(ConfigEntry{{}, "k", 1, "lirvex:hook"}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ConfigEditorError(Kind::unsupported, "/cfg/settings.json", "JSONC 不支持哨兵条目"));
    // what() puts the file path before the reason and appends a fixed suffix.
    EXPECT_STREQ(error->what(), "/cfg/settings.json JSONC 不支持哨兵条目，拒绝改写");
}

TEST(JSONCConfigEditorTest, CommentsAndTrailingCommasShapeTheEdits) {
    // A comment inside the separators of the first member makes new members use the document's.
    auto fallback = editorOn<JSONCConfigEditor>("{\"a\" /* k */ :1,\"b\":2}");
    ASSERT_TRUE(fallback.upsert(ConfigEntry{{}, "c", 3, std::nullopt}));
    EXPECT_EQ(fallback.text(), "{\"a\" /* k */ :1,\"b\":2,\"c\": 3}");

    // Only comments: owns and remove find nothing and leave the text alone.
    auto comments = editorOn<JSONCConfigEditor>("// nothing\n");
    EXPECT_FALSE(comments.owns(test::serverEntry()));
    EXPECT_FALSE(comments.remove(test::serverEntry()));
    EXPECT_EQ(comments.text(), "// nothing\n");

    // A removed member that is not the last takes the comments up to the next key with it.
    auto middle = editorOn<JSONCConfigEditor>("{\n  \"k\": 1, // about k\n  // about z\n  \"z\": 2\n}");
    ASSERT_TRUE(middle.remove(ConfigEntry{{}, "k", nullptr, std::nullopt}));
    // Both the comment at the end of k's line and the one on its own line before z go with k, so z
    // follows the opening brace line.
    EXPECT_EQ(middle.text(), "{\n  \"z\": 2\n}");
}

TEST(JSONCConfigEditorTest, RemovingALastMemberLeavesNothingInsideALineComment) {
    struct Case {
        std::string text;
        ConfigEntry entry;
        std::string expected;
    };
    // Value null is enough for a remove: matching here goes by path and key, as the middle case
    // above also shows.
    const ConfigEntry k{{}, "k", nullptr, std::nullopt};
    const Case cases[] = {
        // The brace right after the removed member goes on the next line, not into "// schema".
        {"{\n  \"$schema\": \"https://example.com/s.json\", // schema\n  \"mcpServers\": {\"lirvex\": {\"command\": \"x\"}}}\n",
         test::serverEntry(), "{\n  \"$schema\": \"https://example.com/s.json\" // schema\n}\n"},
        // After a trailing comma the same, and the member before keeps its comma.
        {"{\n  \"a\": 1, // note\n  \"k\": 2, }", k, "{\n  \"a\": 1, // note\n}"},
        {"{\n  \"a\": 1, // note\n  \"k\": 2 /* k */ }", k, "{\n  \"a\": 1 // note\n/* k */ }"},
        // In a nested object the brace takes the indent of the line that opened that object.
        {"{\n  \"mcpServers\": {\n    \"other\": 1, // other\n    \"lirvex\": {\"command\": \"x\"}}\n}\n", test::serverEntry(),
         "{\n  \"mcpServers\": {\n    \"other\": 1 // other\n  }\n}\n"},
        // Pruning an emptied parent: the step after it must read what this step wrote.
        {"{\"a\": {\n  \"keep\": 1, // note\n  \"b\": {\"k\": 1}}}", ConfigEntry{{"a", "b"}, "k", nullptr, std::nullopt},
         "{\"a\": {\n  \"keep\": 1 // note\n}}"},
        {"{\"m\": {\n  \"a\": 1, // note\n  \"k\": 1,}}", ConfigEntry{{"m"}, "k", nullptr, std::nullopt},
         "{\"m\": {\n  \"a\": 1, // note\n}}"},
        {"{\r\n  \"a\": 1, // note\r\n  \"k\": 2}", k, "{\r\n  \"a\": 1 // note\r\n}"},
        // Nothing but a line break or another line comment after the removed member: the lines join.
        {"{\n  \"a\": 1, // note\n  \"k\": 2\n}", k, "{\n  \"a\": 1 // note\n}"},
        {"{\n  \"a\": 1, // note\n  \"k\": 2 // about k\n}", k, "{\n  \"a\": 1 // note // about k\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto editor = editorOn<JSONCConfigEditor>(c.text);
        ASSERT_TRUE(editor.remove(c.entry));
        EXPECT_EQ(editor.text(), c.expected);
        // owns must be false, so the rewritten text re-reads and holds no copy of the entry.
        EXPECT_FALSE(editor.owns(c.entry));
        // The editor's own re-read, and an independent parser that skips comments (it knows no
        // trailing commas).
        EXPECT_NO_THROW(JSONTextScanner::parse(editor.text(), true));
        // The outside parser is asked only when neither trailing-comma pattern these expected
        // texts can keep is present. It is called with no callback, no exceptions and comments
        // ignored, so a parse error shows as a discarded value.
        if (c.expected.find(",\n}") == std::string::npos && c.expected.find(", //") == std::string::npos) {
            EXPECT_FALSE(nlohmann::json::parse(editor.text(), nullptr, false, true).is_discarded());
        }
    }
}

}  // namespace
}  // namespace lirvex
