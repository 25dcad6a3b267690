/*
 * Tests YAMLConfigEditor and the line-level YAMLTextEditor beneath it. The areas covered are
 * fixture-based golden edits, quoting of scalars so they read back unchanged, and block rendering
 * of nested values. Further tests check refusal of constructs the reader does not handle while the
 * text stays untouched, line classification, document scanning, value reading, byte-order marks,
 * nodes on a "---" line, block scalars and Unicode spaces. Many results are also checked against
 * an independent YAML parser through INDEPENDENT_YAML. That macro is a statement expression, so
 * its GTEST_SKIP can end the test when the Python yaml module is absent.
 */
#include "LirvexCore/providers/internal/YAMLTextEditor.h"
#include "tests/providers/ConfigEditorTestSupport.h"

#include <cmath>
#include <limits>

namespace lirvex {
namespace {

using test::TempDir;
using Kind = ConfigEditorError::Kind;
using LineKind = YAMLTextEditor::Line::Kind;

// Every expected error in this file carries this location, since yamlEditorOn always uses it.
const std::string yamlLocation = "/cfg/config.yaml";

// Loads the text through loadForTesting, so no file is read; the editor's errors still name
// yamlLocation.
YAMLConfigEditor yamlEditorOn(std::string text) {
    YAMLConfigEditor editor(yamlLocation);
    editor.loadForTesting(std::move(text));
    return editor;
}

// The independent reading of a YAML text, or a skip when Debian's Python lacks the yaml module.
#define INDEPENDENT_YAML(text)                                                             \
    ({                                                                                     \
        auto parsed = test::independentParse("yaml", text);                                \
        if (!parsed) GTEST_SKIP() << "/usr/bin/python3 with the yaml module is not available"; \
        *parsed;                                                                           \
    })

TEST(YAMLConfigEditorTest, GoldenEdits) {
    struct Case {
        const char* name;  // fixtures yaml/<name>.in.yaml and yaml/<name>.out.yaml
        bool upsert;
    };
    const Case cases[] = {
        {"missing", true},     {"empty", true}, {"flow-empty", true},  {"update", true},       {"insert", true},
        {"four-spaces", true}, {"crlf", true},  {"up-to-date", true},  {"remove-one", false},  {"remove-only", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = std::string("yaml/") + c.name + ".in.yaml";
        const std::string output = std::string("yaml/") + c.name + ".out.yaml";
        TempDir dir;
        YAMLConfigEditor editor(dir / "agent/config.yaml");
        const auto written =
            test::goldenEdit(editor, dir, "agent/config.yaml", input, output, test::serverEntry(), c.upsert);
        // When goldenEdit gives back no text, the ownership and independent-parse checks are
        // skipped for that case.
        if (!written) continue;
        EXPECT_EQ(editor.owns(test::serverEntry()), c.upsert);
        if (c.upsert) {
            EXPECT_EQ(editor.value(test::serverEntry()), test::serverEntry().value);
        }

        // A missing input fixture, or an empty one that parses to null, is treated as an empty
        // mapping.
        nlohmann::json expected = test::fixtureExists(input) ? INDEPENDENT_YAML(test::readFixture(input)) : nullptr;
        if (expected.is_null()) expected = nlohmann::json::object();
        if (c.upsert) {
            if (!expected["mcpServers"].is_object()) expected["mcpServers"] = nlohmann::json::object();
            expected["mcpServers"]["lirvex"] = test::configValueJSON(test::serverEntry().value);
        } else {
            expected["mcpServers"].erase("lirvex");
            if (expected["mcpServers"].empty()) expected.erase("mcpServers");
        }
        EXPECT_EQ(INDEPENDENT_YAML(*written), expected);
    }
}

// A string stays plain only when it reads back as that same string. Reserved words in any case
// pattern shown (yes, No, OFF, null, ~, True), numeric-looking text, a leading "--" or "#", an
// inner ": " or " #", and edge spaces or a trailing colon force quotes. "a:b" and "a#b" stay
// plain. Control characters are escaped inside double quotes. A quote or backslash after the first
// character does not force quoting. 3.0 keeps its ".0" so it reads back as a float, and NaN and
// -inf use the .nan and -.inf spellings.
TEST(YAMLConfigEditorTest, ScalarsArePlainOnlyWhenTheyReadBackAsTheSameString) {
    struct Case {
        ConfigValue value;
        std::string text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"/opt/bin/tool", "/opt/bin/tool"},
        {"mcp", "mcp"},
        {"a:b", "a:b"},
        {"a#b", "a#b"},
        {"", "\"\""},
        {"--flag", "\"--flag\""},
        {"yes", "\"yes\""},
        {"No", "\"No\""},
        {"OFF", "\"OFF\""},
        {"null", "\"null\""},
        {"~", "\"~\""},
        {"True", "\"True\""},
        {"12", "\"12\""},
        {"1.5", "\"1.5\""},
        {"0x10", "\"0x10\""},
        {".inf", "\".inf\""},
        {"1_000", "\"1_000\""},
        {"2024-01-01", "\"2024-01-01\""},
        {"key: value", "\"key: value\""},
        {"a #b", "\"a #b\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"ends:", "\"ends:\""},
        {"#x", "\"#x\""},
        {"tab\there", "\"tab\\there\""},
        {"esc\x1b", "\"esc\\x1B\""},
        {"quote\" back\\", "quote\" back\\"},
        {"\"quoted\\", "\"\\\"quoted\\\\\""},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {1.5, "1.5"},
        {3.0, "3.0"},
        {std::numeric_limits<double>::quiet_NaN(), ".nan"},
        {-inf, "-.inf"},
        {3, "3"},
        {true, "true"},
        {nullptr, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(YAMLTextEditor::renderScalar(c.value), c.text);
        // What is written reads back as the same value (NaN equals nothing, itself included).
        if (c.value.numberValue() && std::isnan(*c.value.numberValue())) continue;
        // The second argument of readInline is the zero-based line reported in errors; 0 is shown
        // as the first line in the broken cases below.
        EXPECT_EQ(YAMLTextEditor("", "").readInline(c.text, 0), c.value) << c.text;
    }
}

// In renderEntry's arguments, the first number is the key's indentation and the second the step
// per level. A mapping inside a sequence item continues two columns past the dash ("    b:"),
// whatever the step. A scalar sequence inside a sequence is written in flow form, and an empty
// mapping or sequence becomes {} or [].
TEST(YAMLConfigEditorTest, RendersNestedValuesAsBlocks) {
    YAMLTextEditor editor(yamlLocation, "");
    EXPECT_EQ(editor.renderEntry("k", ConfigValue::array({ConfigValue{{"a", 1}, {"b", ConfigValue::array({2})}}}), 0, 2),
              (std::vector<std::string>{"k:", "  - a: 1", "    b:", "      - 2"}));
    EXPECT_EQ(editor.renderEntry("k", ConfigValue::array({ConfigValue::array({1, 2}), ConfigValue::array()}), 0, 4),
              (std::vector<std::string>{"k:", "    - [1, 2]", "    - []"}));
    EXPECT_EQ(editor.renderEntry("k", ConfigValue{{"e", ConfigValue::object()}, {"l", ConfigValue::array()}}, 2, 2),
              (std::vector<std::string>{"  k:", "    e: {}", "    l: []"}));
    // Flow elements that the item splitter would cut up are quoted so they come back whole.
    const ConfigValue awkward = ConfigValue::array({"a,b", "[x]", "it's", "say \"hi\", ok", "plain", "--x"});
    const auto lines = editor.renderEntry("k", ConfigValue::array({awkward}), 0, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"k:", "  - [\"a,b\", \"[x]\", \"it's\", 'say \"hi\", ok', plain, \"--x\"]"}));
    // The two rendered lines are read back to show the quoting round-trips to the same array.
    YAMLTextEditor reader(yamlLocation, lines[0] + "\n" + lines[1] + "\n");
    EXPECT_EQ(reader.value(ConfigEntry{{}, "k", nullptr, std::nullopt}), ConfigValue::array({awkward}));

    // A sequence nested three deep cannot be expressed in flow form here, so rendering refuses it
    // as unsupported.
    auto error = test::editorError([&] { editor.renderEntry("k", ConfigValue::array({ConfigValue::array({ConfigValue::array({1})})}), 0, 2); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ConfigEditorError(Kind::unsupported, yamlLocation, "YAML 里嵌套的非标量序列写不了"));
}

// Each start text gets the same value under mcpServers.srv. The editor must read it back equal, a
// second upsert must report no change, and the independent parser must agree. The third start has
// comments and an existing server "x" that must survive.
TEST(YAMLConfigEditorTest, EveryWrittenValueReadsBackIndependently) {
    const ConfigValue value{
        {"command", "/usr/local/bin/lirvex"},
        {"args", ConfigValue::array({"mcp", "--provider", "yes", "12", "a: b", "a,b", "it's \"x\""})},
        {"env", ConfigValue{{"TOKEN", ""}, {"LEVEL", 3}, {"RATIO", 0.25}, {"ON", true}, {"NONE", nullptr}}},
        {"matrix", ConfigValue::array({ConfigValue::array({1, "two,three"}), ConfigValue::array()})},
        {"list", ConfigValue::array({ConfigValue{{"name", "x"}, {"tags", ConfigValue::array({"a"})}}, ConfigValue::object()})},
        {"odd key: here", "v"},
    };
    for (const std::string start : {"", "mcpServers: {}\n", "# keep\nother: 1\nmcpServers:\n  x:\n    y: 2\n"}) {
        SCOPED_TRACE(start);
        auto editor = yamlEditorOn(start);
        ConfigEntry entry{{"mcpServers"}, "srv", value, std::nullopt};
        ASSERT_TRUE(editor.upsert(entry));
        EXPECT_EQ(editor.value(entry), value);
        // A second upsert of the same entry returns false, meaning the file is already up to date.
        EXPECT_FALSE(editor.upsert(entry));
        const nlohmann::json parsed = INDEPENDENT_YAML(editor.text());
        EXPECT_EQ(parsed["mcpServers"]["srv"], test::configValueJSON(value));
    }
}

// Anchors, aliases, tags and block scalars where a value must be read are refused as unrecognized,
// as are flow mappings and an mcpServers that is not a block mapping. So are duplicate keys,
// multiple documents, content after "...", directives, indentation that goes shallower than
// siblings, "key:value" without a space, tab indentation, and bad escapes or unclosed quotes and
// brackets. Every refusal leaves the text byte for byte as it was.
TEST(YAMLConfigEditorTest, RefusesWhatItDoesNotRead) {
    struct Case {
        std::string text;
        std::string reason;
        Kind kind = Kind::unrecognized;
    };
    const Case cases[] = {
        {"mcpServers:\n  lirvex: &anchor x\n", "第 2 行的值带 &，认不出"},
        {"mcpServers:\n  lirvex: *alias\n", "第 2 行的值带 *，认不出"},
        {"mcpServers:\n  lirvex: !!str 1\n", "第 2 行的值带 !，认不出"},
        {"mcpServers:\n  lirvex: |\n    text\n", "第 2 行的值带 |，认不出"},
        {"mcpServers:\n  lirvex: >-\n    text\n", "第 2 行的值带 >，认不出"},
        {"mcpServers:\n  lirvex: {command: x}\n", "第 2 行是流式映射，认不出"},
        {"mcpServers: []\n", "的 mcpServers 不是块映射（写的是 `[]`）"},
        {"mcpServers: {}\n  stray: 1\n", "第 2 行认不出（mcpServers 的值已写成 {}）"},
        {"mcpServers: {a: 1}\n", "的 mcpServers 不是块映射（写的是 `{a: 1}`）"},
        {"mcpServers:\n  - a\n", "的 mcpServers 是序列不是映射"},
        {"- a\n", "的 根 是序列不是映射"},
        {"mcpServers: {}\nmcpServers: {}\n", "的 根.mcpServers 键重复"},
        {"mcpServers:\n  lirvex: 1\n  lirvex: 2\n", "的 mcpServers.lirvex 键重复"},
        {"a: 1\n---\nb: 2\n", "是多文档 YAML（第 2 行又一个 ---）"},
        {"a: 1\n...\nb: 2\n", "第 3 行在 ... 之后还有内容"},
        {"%YAML 1.2\n---\na: 1\n", "是多文档 YAML（第 2 行又一个 ---）"},
        {"mcpServers:\n    a: 1\n  b: 2\n", "第 3 行缩进比 mcpServers 的子键还浅，结构认不出"},
        {"key:value\n", "第 1 行认不出（不是 `键: 值`）"},
        {"\tmcpServers: {}\n", "第 1 行认不出（不是 `键: 值`）"},
        {"mcpServers:\n  lirvex:\n    - b:\n        c: 1\n", "第 3 行序列项的首键带块值，认不出"},
        {"mcpServers:\n  lirvex:\n    - b: 1\n      b: 2\n", "第 4 行键重复"},
        {"mcpServers:\n  lirvex:\n    - a\n    b: 1\n", "第 4 行在序列里认不出"},
        {"mcpServers:\n  lirvex: \"\\uD800\"\n", "第 2 行的 \\u 转义不对"},
        {"mcpServers:\n  lirvex: 'open\n", "第 2 行的字符串没有闭合"},
        {"mcpServers:\n  lirvex: [a, b\n", "第 2 行的流式序列没有闭合"},
        {"mcpServers:\n  lirvex: [{a: 1}]\n", "第 2 行是流式映射，认不出"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto editor = yamlEditorOn(c.text);
        auto error = test::editorError([&] { editor.upsert(test::serverEntry()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, ConfigEditorError(c.kind, yamlLocation, c.reason)) << error->reason();
        EXPECT_EQ(editor.text(), c.text);
    }
    // Sentinel entries: refused before the text is looked at by upsert, after the scan by the rest.
    auto broken = yamlEditorOn("a: 1\n---\n");
    ConfigEntry marked = test::serverEntry();
    marked.sentinel = "lirvex:hook";
    auto error = test::editorError([&] { broken.upsert(marked); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ConfigEditorError(Kind::unsupported, yamlLocation, "YAML 不支持哨兵条目"));
    error = test::editorError([&] { broken.owns(marked); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->reason(), "是多文档 YAML（第 2 行又一个 ---）");
    error = test::editorError([&] { yamlEditorOn("").remove(marked); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->reason(), "YAML 不支持哨兵条目");
}

// Blank-line indentation counts only the spaces before a tab. "---" counts as a document start at
// column 0 when alone or followed by whitespace. A key needs ": " or a line-ending colon, and the
// first ": " splits it, so "key: value: more" has key "key". Quoted keys are unquoted, and spaces
// before the colon are allowed. Anchored, flow, "?", directive and tab-indented lines are "other".
// " #" starts a comment, so "a #b: c" is not a mapping.
TEST(YAMLTextEditorTest, ClassifiesLines) {
    struct Case {
        std::string text;
        LineKind kind;
        std::size_t indent = 0;
        std::string key = "";
        std::string rest = "";
    };
    const Case cases[] = {
        {"", LineKind::blank},
        {"  \t ", LineKind::blank, 2},
        {"  # note", LineKind::comment, 2},
        {"---", LineKind::documentStart},
        {"--- !tag", LineKind::documentStart},
        {"---\t", LineKind::documentStart},
        {"  ---", LineKind::other, 2},
        {"...", LineKind::documentEnd},
        {"....", LineKind::other},
        {"key:value", LineKind::other},
        {"key: value: more", LineKind::mapping, 0, "key", "value: more"},
        {"a:b: x", LineKind::mapping, 0, "a:b", "x"},
        {"'it''s': 1", LineKind::mapping, 0, "it's", "1"},
        {"\"a\\\"b\": 1", LineKind::mapping, 0, "a\"b", "1"},
        {"'k'   : v", LineKind::mapping, 0, "k", "v"},
        {"  key:   # c", LineKind::mapping, 2, "key", "# c"},
        {"?", LineKind::other},
        {"&anchor key: v", LineKind::other},
        {"[a]: b", LineKind::other},
        {"%YAML 1.2", LineKind::other},
        {"\tkey: v", LineKind::other},
        {"  \tkey: v", LineKind::other, 2},
        {"- ", LineKind::item},
        {"-", LineKind::item},
        {"-foo: 1", LineKind::mapping, 0, "-foo", "1"},
        {"a #b: c", LineKind::other},
        {":", LineKind::other},
        {"x", LineKind::other},
    };
    for (const auto& c : cases) {
        const auto line = YAMLTextEditor::classify(c.text);
        EXPECT_EQ(line.kind, c.kind) << c.text;
        EXPECT_EQ(line.indent, c.indent) << c.text;
        EXPECT_EQ(line.key, c.key) << c.text;
        EXPECT_EQ(line.rest, c.rest) << c.text;
    }
    // offset is the column where the item's value begins after "  -   ", here 4, and rest keeps
    // the trailing comment; prefix runs from the key through its colon.
    const auto item = YAMLTextEditor::classify("  -   value # c");
    EXPECT_EQ(item.kind, LineKind::item);
    EXPECT_EQ(item.offset, 4u);
    EXPECT_EQ(item.rest, "value # c");
    EXPECT_EQ(YAMLTextEditor::classify("'k'   : v").prefix, "'k'   :");
}

// For an empty text the whole range is empty and the step defaults to 2. In the second text "---"
// sits on index 1, so the body starts at 2, and "..." on index 6 ends it. The step 4 comes from "
// deep:" under "other:". A path whose first key is missing leaves only the root in the chain.
TEST(YAMLTextEditorTest, FindsTheBodyUnitAndContainers) {
    YAMLTextEditor empty(yamlLocation, "");
    const auto none = empty.scanDocument();
    EXPECT_EQ(none.bodyStart, 0u);
    EXPECT_EQ(none.bodyEnd, 0u);
    EXPECT_EQ(none.unit, 2u);
    EXPECT_EQ(YAMLTextEditor::rootContainer(none), (YAMLTextEditor::Container{0, 0, 0, 2, std::nullopt, false, -1}));

    YAMLTextEditor editor(yamlLocation, "# above\n---\nmcpServers:  # none\nother:\n    deep:\n        x: 1\n...\n# after\n");
    const auto document = editor.scanDocument();
    EXPECT_EQ(document.bodyStart, 2u);
    EXPECT_EQ(document.bodyEnd, 6u);
    EXPECT_EQ(document.unit, 4u);
    const auto chain = editor.containers({"mcpServers"}, document);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1], (YAMLTextEditor::Container{3, 3, 4, 4, 2, false, 0}));
    const auto deep = editor.containers({"other", "deep"}, document);
    ASSERT_EQ(deep.size(), 3u);
    EXPECT_EQ(deep[2], (YAMLTextEditor::Container{5, 6, 8, 4, 4, false, 4}));
    EXPECT_EQ(editor.containers({"missing", "x"}, document).size(), 1u);
    EXPECT_EQ(YAMLTextEditor(yamlLocation, "a: {}\n").containers({"a"}, YAMLTextEditor(yamlLocation, "a: {}\n").scanDocument())[1],
              (YAMLTextEditor::Container{1, 1, 2, 2, 0, true, 0}));

    // A column-0 comment between two entries of an indented mapping belongs to neither span.
    YAMLTextEditor spans(yamlLocation, "m:\n  a: 1\n    # deeper\n# left\n  b: 2\n");
    const auto scanned = spans.scanDocument();
    const auto m = spans.containers({"m"}, scanned)[1];
    EXPECT_EQ(YAMLTextEditor::entrySpan(1, m, scanned.lines), (std::pair<std::size_t, std::size_t>{1, 2}));
    EXPECT_EQ(spans.entries(m, scanned.lines, "m").size(), 2u);
}

// Null is only "~" and whole-word case forms such as "NULL", so "nULL" stays text. 0x and 0o
// prefixes, a sign and leading zeros give integers. "0b", underscores, "0X" and integers too large
// to hold stay strings. Infinity accepts mixed case and a sign, while NaN accepts only the shown
// spellings without a sign. Unknown escapes like "\q" are kept as written.
TEST(YAMLTextEditorTest, ReadsValues) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        ConfigValue value;
    };
    const Case inlineCases[] = {
        {"~", nullptr},          {"NULL", nullptr},       {"nULL", "nULL"},        {"0x1F", 31},
        {"-0x10", -16},          {"0o17", 15},            {"007", 7},              {"+5", 5},
        {"0b11", "0b11"},        {"1_000", "1_000"},      {"0X1F", "0X1F"},        {"99999999999999999999", "99999999999999999999"},
        {".inf", inf},           {"+.Inf", inf},          {"-.INF", -inf},         {".nAn", ".nAn"},
        {"+.nan", "+.nan"},      {"yes", "yes"},          {"1.5", 1.5},            {".5", 0.5},
        {"1.", 1.0},             {"1e5", 1e5},            {"1.e5", 1e5},           {"-2.5E+10", -2.5e10},
        {"1e", "1e"},            {"e5", "e5"},            {".e5", ".e5"},          {"1.2.3", "1.2.3"},
        {"1e5.0", "1e5.0"},      {".", "."},              {"1_000.0", "1_000.0"},  {"\"\\tA\\x41\\u00e9\\q\"", "\tAA\xC3\xA9\\q"},
        {"'it''s'", "it's"},     {"[a, 'b, c', [1, 2], {}]", ConfigValue::array({"a", "b, c", ConfigValue::array({1, 2}), ConfigValue::object()})},
        {"[a,]", ConfigValue::array({"a"})}, {"[]", ConfigValue::array()}, {"{}", ConfigValue::object()},
    };
    YAMLTextEditor reader(yamlLocation, "");
    for (const auto& c : inlineCases) EXPECT_EQ(reader.readInline(c.text, 0), c.value) << c.text;
    EXPECT_TRUE(std::isnan(*reader.readInline(".NaN", 0).numberValue()));

    // An empty value is null and a trailing comment is dropped unless quoted. A continuation line
    // is not joined, so only "some" is read. A "-" with nothing after it takes the indented
    // sequence below as its item.
    const struct {
        std::string text;
        ConfigValue value;
    } blocks[] = {
        {"key:\n", nullptr},
        {"key: 1 # note\n", 1},
        {"key: 'a # b'\n", "a # b"},
        {"key: a#b\n", "a#b"},
        {"key: some\n  continued\n", "some"},
        {"key:\n  - a\n  - b: 1\n    c: 2\n  -\n    - x\n",
         ConfigValue::array({"a", ConfigValue{{"b", 1}, {"c", 2}}, ConfigValue::array({"x"})})},
        {"key:\n  x:\n    y: [1]\n  # comment\n  z: ~\n", ConfigValue{{"x", ConfigValue{{"y", ConfigValue::array({1})}}}, {"z", nullptr}}},
    };
    for (const auto& c : blocks) {
        YAMLTextEditor editor(yamlLocation, c.text);
        EXPECT_EQ(editor.value(ConfigEntry{{}, "key", nullptr, std::nullopt}), c.value) << c.text;
    }

    // Bad escapes, unclosed strings or sequences, any flow mapping except an exact "{}", a value
    // starting with @, ` or %, and flow nesting beyond 512 levels are all refused with the first
    // line named.
    const struct {
        std::string text;
        std::string reason;
    } broken[] = {
        {"\"\\x4\"", "第 1 行的 \\x 转义不对"},
        {"\"\\uD800\"", "第 1 行的 \\u 转义不对"},
        {"'abc", "第 1 行的字符串没有闭合"},
        {"[a, b", "第 1 行的流式序列没有闭合"},
        {"[{a: 1}]", "第 1 行是流式映射，认不出"},
        {"{a: 1}", "第 1 行是流式映射，认不出"},
        {"{ }", "第 1 行是流式映射，认不出"},
        {"@x", "第 1 行的值带 @，认不出"},
        {"`x", "第 1 行的值带 `，认不出"},
        {"%x", "第 1 行的值带 %，认不出"},
        {std::string(600, '[') + std::string(600, ']'), "第 1 行的值嵌套超过 512 层"},
    };
    for (const auto& c : broken) {
        auto error = test::editorError([&] { reader.readInline(c.text, 0); });
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(error->reason(), c.reason) << c.text;
    }
    // Deep block nesting fails too, without exhausting the stack.
    std::string deep = "key:\n";
    for (int level = 1; level < 2000; ++level) deep += std::string(static_cast<std::size_t>(level) * 2, ' ') + "k:\n";
    auto error = test::editorError([&] { YAMLTextEditor(yamlLocation, deep).value(ConfigEntry{{}, "key", nullptr, std::nullopt}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->reason(), "第 514 行的值嵌套超过 512 层");
}

// 0x10 already equals 16, so the upsert reports no change and keeps the spelling and comment. A
// new key goes above a column-0 comment that follows the mapping. Removing the only root key drops
// its indented comment but keeps the header and the column-0 lines after it. A path found only in
// part gets the missing mappings created one step deeper each, and removal drops them again once
// empty.
TEST(YAMLConfigEditorTest, EditsKeepTheRestOfTheFile) {
    // Updating a value spelled differently but equal changes nothing.
    auto equal = yamlEditorOn("m:\n  srv: 0x10 # sixteen\n");
    EXPECT_FALSE(equal.upsert(ConfigEntry{{"m"}, "srv", 16, std::nullopt}));
    // A new key in a mapping followed by a column-0 comment goes above that comment.
    auto above = yamlEditorOn("m:\n  a: 1\n# about b\nb: 2\n");
    ASSERT_TRUE(above.upsert(ConfigEntry{{"m"}, "n", "x", std::nullopt}));
    EXPECT_EQ(above.text(), "m:\n  a: 1\n  n: x\n# about b\nb: 2\n");
    // Removing the only root key keeps what stood before it and the column-0 lines after it.
    auto only = yamlEditorOn("# head\nkey:\n  deep: 1\n  # deeper\n\n# tail\n");
    ASSERT_TRUE(only.remove(ConfigEntry{{}, "key", nullptr, std::nullopt}));
    EXPECT_EQ(only.text(), "# head\n\n# tail\n");
    // Absent paths and keys: nothing to remove, nothing owned.
    auto absent = yamlEditorOn("a:\n  b: 1\n");
    EXPECT_FALSE(absent.remove(ConfigEntry{{"x", "y"}, "k", nullptr, std::nullopt}));
    EXPECT_FALSE(absent.owns(ConfigEntry{{"a"}, "k", nullptr, std::nullopt}));
    EXPECT_EQ(absent.value(ConfigEntry{{"a"}, "k", nullptr, std::nullopt}), std::nullopt);
    // A partly present path gets the missing mappings nested under the last one found.
    ASSERT_TRUE(absent.upsert(ConfigEntry{{"a", "c", "d"}, "k", 1, std::nullopt}));
    EXPECT_EQ(absent.text(), "a:\n  b: 1\n  c:\n    d:\n      k: 1\n");
    ASSERT_TRUE(absent.remove(ConfigEntry{{"a", "c", "d"}, "k", nullptr, std::nullopt}));
    EXPECT_EQ(absent.text(), "a:\n  b: 1\n");
}

// The document an edit should leave, as the independent reader gives it: the entry set, or
// removed together with the mappings it leaves empty.
nlohmann::json edited(nlohmann::json document, const ConfigEntry& entry, bool upsert) {
    // An empty YAML text reads as null, which is treated as an empty mapping so keys can be set.
    if (document.is_null()) document = nlohmann::json::object();
    std::vector<nlohmann::json*> chain{&document};
    // operator[] creates each missing path member, so chain holds one pointer per level from the
    // root down to the entry's parent.
    for (const auto& component : entry.path) chain.push_back(&(*chain.back())[component]);
    if (upsert) {
        (*chain.back())[entry.key] = test::configValueJSON(entry.value);
        return document;
    }
    chain.back()->erase(entry.key);
    // Walks back up from the deepest mapping, erasing each one the removal left empty, and stops
    // at the first that still has keys or at the root. For example, removing mcpServers.lirvex
    // when it was the only server also erases mcpServers.
    for (std::size_t depth = entry.path.size(); depth >= 1 && chain[depth]->empty(); --depth) {
        chain[depth - 1]->erase(entry.path[depth - 1]);
    }
    return document;
}

// The byte-order mark stays first in the output and is never read as part of the first key. That
// holds for inserts, for removals of the first or a later key, and for a file holding only the
// mark.
TEST(YAMLConfigEditorTest, AByteOrderMarkIsNoPartOfTheFirstKeyAndStaysInFront) {
    const std::string mark = "\xEF\xBB\xBF";
    struct Case {
        std::string text;
        bool upsert;
        std::string expected;
    };
    const Case cases[] = {
        // The person's servers stay where they are; the new one joins them.
        {mark + "mcpServers:\n  mine:\n    command: x\n", true,
         mark + "mcpServers:\n  mine:\n    command: x\n  lirvex:\n    command: /usr/local/bin/lirvex\n    args:\n"
                "      - mcp\n      - \"--provider\"\n      - claude\n"},
        {mark + "mcpServers:\n  lirvex: 1\nother: 2\n", false, mark + "other: 2\n"},
        {mark + "other: 2\nmcpServers:\n  lirvex: 1\n", false, mark + "other: 2\n"},
        {mark, true,
         mark + "mcpServers:\n  lirvex:\n    command: /usr/local/bin/lirvex\n    args:\n      - mcp\n"
                "      - \"--provider\"\n      - claude\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto editor = yamlEditorOn(c.text);
        EXPECT_EQ(editor.owns(test::serverEntry()), !c.upsert);
        ASSERT_TRUE(c.upsert ? editor.upsert(test::serverEntry()) : editor.remove(test::serverEntry()));
        EXPECT_EQ(editor.text(), c.expected);
        EXPECT_EQ(editor.owns(test::serverEntry()), c.upsert);
        EXPECT_EQ(INDEPENDENT_YAML(editor.text()), edited(INDEPENDENT_YAML(c.text), test::serverEntry(), c.upsert));
    }
    EXPECT_EQ(yamlEditorOn(mark + "mcpServers:\n  lirvex: 7\n").value(test::serverEntry()), ConfigValue(7));
}

// A node written after "---" on the same line is refused by all four operations, with the text
// left unchanged. This covers a flow value, null, a block scalar header, a plain scalar, a lone
// "!!str" tag and an anchored value. A comment, a lone anchor, or a "!!map" tag with a mapping on
// the following lines are accepted and edited.
TEST(YAMLConfigEditorTest, RefusesANodeWrittenOnTheDocumentStartLine) {
    struct Case {
        std::string text;
        std::string reason;  // empty: the document is edited
    };
    const Case cases[] = {
        {"--- {}\n", "第 1 行的 --- 后面还写着值（`{}`）"},
        {"--- ~\n", "第 1 行的 --- 后面还写着值（`~`）"},
        {"--- |1-\n x\n", "第 1 行的 --- 后面还写着值（`|1-`）"},
        {"---\tscalar\n", "第 1 行的 --- 后面还写着值（`scalar`）"},
        {"# head\n--- {} # note\nmcpServers: {}\n", "第 2 行的 --- 后面还写着值（`{}`）"},
        {"--- !!str\n", "第 1 行的 --- 后面还写着值（`!!str`）"},
        {"--- &a [1]\n", "第 1 行的 --- 后面还写着值（`&a [1]`）"},
        // Properties of the mapping below and comments change nothing of what is edited.
        {"--- # settings\nmcpServers: {}\n", ""},
        {"--- &root\n", ""},
        {"--- !!map\nother: 1\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto editor = yamlEditorOn(c.text);
        if (c.reason.empty()) {
            ASSERT_TRUE(editor.upsert(test::serverEntry()));
            EXPECT_TRUE(editor.owns(test::serverEntry()));
            EXPECT_EQ(INDEPENDENT_YAML(editor.text()), edited(INDEPENDENT_YAML(c.text), test::serverEntry(), true));
            continue;
        }
        // Operations 0 to 3 are upsert, remove, owns and value; each must fail the same way.
        for (int operation = 0; operation < 4; ++operation) {
            auto error = test::editorError([&] {
                switch (operation) {
                    case 0: editor.upsert(test::serverEntry()); break;
                    case 1: editor.remove(test::serverEntry()); break;
                    case 2: editor.owns(test::serverEntry()); break;
                    default: editor.value(test::serverEntry()); break;
                }
            });
            ASSERT_TRUE(error) << operation;
            EXPECT_EQ(*error, ConfigEditorError(Kind::unrecognized, yamlLocation, c.reason)) << error->reason();
            EXPECT_EQ(editor.text(), c.text);
        }
    }
}

// With the keep indicator "+", trailing blank lines belong to the scalar, so new keys go after
// them. With clip or strip, a blank line ends the scalar and the new key goes before it, but a
// line with more spaces than the content indentation is content. When removing the entry after a
// "|+" scalar, the blank lines below go too, since leaving them would lengthen its value. After a
// clipped scalar an empty blank line stays, but a whitespace-only line is removed.
TEST(YAMLConfigEditorTest, BlockScalarsKeepTheirTrailingLines) {
    struct Case {
        std::string text;
        ConfigEntry entry;
        bool upsert;
        std::string expected;
    };
    const ConfigEntry rootKey{{}, "k", "v", std::nullopt};
    const ConfigEntry nestedKey{{"m"}, "k", "v", std::nullopt};
    const Case cases[] = {
        // Kept trailing lines are part of the value: new lines go after them.
        {"notes: |+\n  hello\n\n", rootKey, true, "notes: |+\n  hello\n\nk: v\n"},
        {"m:\n  a: |+\n    x\n\n# about b\nb: 1\n", nestedKey, true, "m:\n  a: |+\n    x\n\n  k: v\n# about b\nb: 1\n"},
        {"m:\n  s:\n    - >+\n      folded\n\n\n", nestedKey, true, "m:\n  s:\n    - >+\n      folded\n\n\n  k: v\n"},
        {"m:\n  a: |+\n\n\n", nestedKey, true, "m:\n  a: |+\n\n\n  k: v\n"},
        // Spaces beyond the indentation are text even when clipped; an empty line after them is not.
        {"m:\n  a: |\n    x\n      \n\nb: 1\n", nestedKey, true, "m:\n  a: |\n    x\n      \n  k: v\n\nb: 1\n"},
        {"m:\n  a: |-\n    x\n\nb: 1\n", nestedKey, true, "m:\n  a: |-\n    x\n  k: v\n\nb: 1\n"},
        // Removing what follows a block scalar must not hand it the blank lines below.
        {"a: |+\n  x\nk: 1\n\nc: 2\n", rootKey, false, "a: |+\n  x\nc: 2\n"},
        {"notes: |+\n  x\nmcpServers:\n  lirvex: 1\n\n\n", test::serverEntry(), false, "notes: |+\n  x\n"},
        {"a: |\n  x\nk: 1\n\nc: 2\n", rootKey, false, "a: |\n  x\n\nc: 2\n"},
        {"a: |\n  x\nk: 1\n   \nc: 2\n", rootKey, false, "a: |\n  x\nc: 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto editor = yamlEditorOn(c.text);
        ASSERT_TRUE(c.upsert ? editor.upsert(c.entry) : editor.remove(c.entry));
        EXPECT_EQ(editor.text(), c.expected);
        EXPECT_EQ(INDEPENDENT_YAML(editor.text()), edited(INDEPENDENT_YAML(c.text), c.entry, c.upsert));
        if (c.upsert) {
            // And out again: the file is as it was.
            ASSERT_TRUE(editor.remove(c.entry));
            // Removing what was just inserted must restore the original text exactly.
            EXPECT_EQ(editor.text(), c.text);
        }
    }
}

// Unicode spaces at either end force quotes, while one inside the text does not. Line and
// paragraph separators, next-line and a leading byte-order mark are written as escapes. Each value
// must read back equal, a second upsert must report no change, and keys follow the same quoting.
TEST(YAMLConfigEditorTest, UnicodeSpacesAtEitherEndAreQuoted) {
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"\xC2\xA0", "\"\xC2\xA0\""},                   // a lone no-break space is no null
        {"tool\xE3\x80\x80", "\"tool\xE3\x80\x80\""},   // ideographic space
        {"\xE2\x80\x83x", "\"\xE2\x80\x83x\""},         // em space
        {"x\xE2\x80\xA8", "\"x\\u2028\""},               // line and paragraph separators, next line
        {"a\xE2\x80\xA9" "b", "\"a\\u2029b\""},
        {"\xC2\x85", "\"\\x85\""},
        {"\xEF\xBB\xBFz", "\"\\uFEFFz\""},              // a byte-order mark
        {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},             // inside the text a space is text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(YAMLTextEditor::renderScalar(c.value), c.written);
        auto editor = yamlEditorOn("");
        ConfigEntry entry{{"mcpServers"}, "srv", ConfigValue{{"command", c.value}}, std::nullopt};
        ASSERT_TRUE(editor.upsert(entry));
        EXPECT_EQ(editor.text(), "mcpServers:\n  srv:\n    command: " + c.written + "\n");
        EXPECT_EQ(editor.value(entry), entry.value);
        EXPECT_FALSE(editor.upsert(entry));  // up to date, not stale for ever
        EXPECT_EQ(INDEPENDENT_YAML(editor.text())["mcpServers"]["srv"]["command"], c.value);
    }
    // Keys follow the same rule.
    auto editor = yamlEditorOn("");
    ConfigEntry spaced{{}, "key\xC2\xA0", 1, std::nullopt};
    ASSERT_TRUE(editor.upsert(spaced));
    EXPECT_EQ(editor.text(), "\"key\xC2\xA0\": 1\n");
    EXPECT_TRUE(editor.owns(spaced));
}

}  // namespace
}  // namespace lirvex
