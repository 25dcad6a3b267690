/*
 * Tests TOMLConfigEditor and the text layer beneath it, TOMLTextEditor. Editor tests load text
 * from fixtures or through loadForTesting, then upsert and remove ConfigEntry values. An entry is
 * either a plain table at a key path or a block marked by a sentinel comment. Results are compared
 * byte for byte with golden text and, when Python's tomllib is present, with that reader's view of
 * the text as JSON. Refused edits must leave the text untouched and raise a ConfigEditorError with
 * an exact kind, location and reason. The text-layer tests cover scanning, value parsing of the
 * supported subset, line-numbered errors and one-line rendering.
 */
#include "LirvexCore/providers/internal/TOMLTextEditor.h"
#include "tests/providers/ConfigEditorTestSupport.h"

#include <cmath>
#include <limits>

namespace lirvex {
namespace {

using test::TempDir;
using Kind = ConfigEditorError::Kind;

// Every editor built from text gets this location, and every expected error names it.
const std::string tomlLocation = "/cfg/config.toml";

// Builds an editor over in-memory text without reading any file.
TOMLConfigEditor tomlEditorOn(std::string text) {
    TOMLConfigEditor editor(tomlLocation);
    editor.loadForTesting(std::move(text));
    return editor;
}

// The shared server entry under mcp_servers. Its key is lirvex, as the independent expectations
// below show.
ConfigEntry serverEntry() { return test::serverEntry({"mcp_servers"}); }

// A hook entry lives in a block under hooks, keyed by its event and marked with the "lirvex:hook"
// sentinel. Its value holds the event and the command.
ConfigEntry hookEntry(const std::string& event, const std::string& command) {
    return ConfigEntry{{"hooks"}, event, ConfigValue{{"event", event}, {"command", command}}, "lirvex:hook"};
}

// The independent reading of a TOML text, or a skip when Debian's Python lacks tomllib.
#define INDEPENDENT_TOML(text)                                                           \
    ({                                                                                   \
        auto parsed = test::independentParse("tomllib", text);                           \
        if (!parsed) GTEST_SKIP() << "/usr/bin/python3 with tomllib is not available";   \
        *parsed;                                                                         \
    })

TEST(TOMLConfigEditorTest, GoldenEditsOfPlainTables) {
    struct Case {
        const char* name;  // fixtures toml/<name>.in.toml and toml/<name>.out.toml
        bool upsert;
    };
    // The true cases write the entry, including into an absent file, CRLF text, text without a
    // final newline and text already up to date. The false cases remove it.
    const Case cases[] = {
        {"missing", true},  {"after-tables", true}, {"beside-servers", true}, {"update", true},
        {"crlf", true},     {"no-final-newline", true}, {"up-to-date", true}, {"remove", false},
        {"remove-last", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = std::string("toml/") + c.name + ".in.toml";
        const std::string output = std::string("toml/") + c.name + ".out.toml";
        TempDir dir;
        TOMLConfigEditor editor(dir / "codex/config.toml");
        const auto written = test::goldenEdit(editor, dir, "codex/config.toml", input, output, serverEntry(), c.upsert);
        // A case with no written text skips the ownership and independent-reading checks.
        if (!written) continue;
        // owns() is true only after an upsert.
        EXPECT_EQ(editor.owns(serverEntry()), c.upsert);

        // The independent reader sees the input with exactly the server entry set or removed.
        nlohmann::json expected = test::fixtureExists(input) ? INDEPENDENT_TOML(test::readFixture(input)) : nlohmann::json::object();
        if (c.upsert) {
            expected["mcp_servers"]["lirvex"] = test::configValueJSON(serverEntry().value);
        } else {
            // Removing the last server also drops the emptied mcp_servers table.
            expected["mcp_servers"].erase("lirvex");
            if (expected["mcp_servers"].empty()) expected.erase("mcp_servers");
        }
        EXPECT_EQ(INDEPENDENT_TOML(*written), expected);
    }
}

TEST(TOMLConfigEditorTest, GoldenEditsOfMarkedBlocks) {
    struct Step {
        bool upsert;
        ConfigEntry entry;
        const char* output;  // fixture toml/<output>.out.toml
        std::vector<std::string> keys;
        nlohmann::json hooks;  // the hooks array as the independent reader sees it
    };
    auto hookJSON = [](const char* event, const char* command) { return nlohmann::json{{"event", event}, {"command", command}}; };
    // An unmarked hooks element from the input. Every step must keep it first and unchanged.
    const nlohmann::json mine = {{"event", "mine"}};
    // The steps run in order on one editor, each on the text the previous step left. They add
    // SessionStart, add Stop after it, change SessionStart's command in place, then remove
    // SessionStart. keys lists the sentinel keys in text order.
    const Step steps[] = {
        {true, hookEntry("SessionStart", "lirvex hook codex"), "hooks-1", {"SessionStart"},
         {mine, hookJSON("SessionStart", "lirvex hook codex")}},
        {true, hookEntry("Stop", "lirvex hook codex"), "hooks-2", {"SessionStart", "Stop"},
         {mine, hookJSON("SessionStart", "lirvex hook codex"), hookJSON("Stop", "lirvex hook codex")}},
        {true, hookEntry("SessionStart", "lirvex hook codex --quiet"), "hooks-3", {"SessionStart", "Stop"},
         {mine, hookJSON("SessionStart", "lirvex hook codex --quiet"), hookJSON("Stop", "lirvex hook codex")}},
        {false, hookEntry("SessionStart", ""), "hooks-4", {"Stop"}, {mine, hookJSON("Stop", "lirvex hook codex")}},
    };
    auto editor = tomlEditorOn(test::readFixture("toml/hooks.in.toml"));
    // The input's only hook is unmarked, so it has no sentinel key.
    EXPECT_TRUE(editor.sentinelKeys({"hooks"}, "lirvex:hook").empty());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.output);
        EXPECT_TRUE(step.upsert ? editor.upsert(step.entry) : editor.remove(step.entry));
        EXPECT_EQ(editor.text(), test::readFixture(std::string("toml/") + step.output + ".out.toml"));
        EXPECT_EQ(editor.sentinelKeys({"hooks"}, "lirvex:hook"), step.keys);
        EXPECT_EQ(editor.owns(step.entry), step.upsert);
        if (step.upsert) {
            EXPECT_EQ(editor.value(step.entry), step.entry.value);
            // Reordered members are the same value: nothing to do.
            ConfigEntry reordered = step.entry;
            // Swaps the first two members. upsert returning false means nothing was rewritten.
            std::swap((*reordered.value.members())[0], (*reordered.value.members())[1]);
            EXPECT_FALSE(editor.upsert(reordered));
        }
        const nlohmann::json expected = {{"model", "o3"}, {"hooks", step.hooks}};
        EXPECT_EQ(INDEPENDENT_TOML(editor.text()), expected);
    }
    // Removing a block that is already gone reports no change.
    EXPECT_FALSE(editor.remove(hookEntry("SessionStart", "")));
}

TEST(TOMLConfigEditorTest, MarkedBlocksStandSideBySide) {
    const std::string a = "# lirvex:hook A\n[[hooks]]\nevent = \"A\"\n";
    const std::string b = "# lirvex:hook B\n[[hooks]]\nevent = \"B\"\n";
    auto editor = tomlEditorOn(a + b);
    EXPECT_EQ(editor.sentinelKeys({"hooks"}, "lirvex:hook"), (std::vector<std::string>{"A", "B"}));
    // Other sentinels and the sentinel without a following space are ordinary comments.
    EXPECT_TRUE(editor.sentinelKeys({"hooks"}, "lirvex:hoo").empty());
    // A null value is enough for removal, because path, key and sentinel pick the block.
    ASSERT_TRUE(editor.remove(ConfigEntry{{"hooks"}, "A", nullptr, "lirvex:hook"}));
    EXPECT_EQ(editor.text(), b);

    // A new block follows the last marked block of the path after one empty line.
    ASSERT_TRUE(editor.upsert(ConfigEntry{{"hooks"}, "C", ConfigValue{{"event", "C"}}, "lirvex:hook"}));
    EXPECT_EQ(editor.text(), b + "\n# lirvex:hook C\n[[hooks]]\nevent = \"C\"\n");

    // Removing the block at the top takes the empty line written before the next one.
    ASSERT_TRUE(editor.remove(ConfigEntry{{"hooks"}, "B", nullptr, "lirvex:hook"}));
    // The empty line that was written before C goes away with B.
    EXPECT_EQ(editor.text(), "# lirvex:hook C\n[[hooks]]\nevent = \"C\"\n");
}

TEST(TOMLConfigEditorTest, RefusesShapesItCannotEditSafely) {
    struct Case {
        std::string text;
        ConfigEntry entry;
        Kind kind;
        std::string reason;
    };
    const ConfigEntry server = serverEntry();
    const ConfigEntry hook = hookEntry("A", "x");
    // The cases cover an existing assignment at the target path, dotted keys that define the
    // table, an array of tables where a table is wanted, subtables without their parent, duplicate
    // headers or keys, a key that is both value and table, and a standard table where an array of
    // tables is wanted. They also cover hand-edited marked blocks and entries TOML cannot express:
    // an empty marked path, a non-object table value, and null. Reasons cite 1-based lines.
    const Case cases[] = {
        {"[mcp_servers]\nsrv = { command = 'x' }\n", test::serverEntry({"mcp_servers"}, "srv"), Kind::conflict,
         "已有 `mcp_servers.srv = …` 赋值（第 2 行），再写 [mcp_servers.srv] 表会与它冲突；请删掉那一行后重跑"},
        {"mcp_servers = 1\n", server, Kind::conflict,
         "已有 `mcp_servers = …` 赋值（第 1 行），再写 [mcp_servers.lirvex] 表会与它冲突；请删掉那一行后重跑"},
        {"a = 1\nmcp_servers.lirvex.command = 'x'\n", server, Kind::conflict,
         "第 2 行用点分键 `mcp_servers.lirvex.command` 定义了 mcp_servers.lirvex 的内容，与 [mcp_servers.lirvex] 表冲突"},
        {"[[mcp_servers]]\nname = 'x'\n", server, Kind::conflict, "[[mcp_servers]] 是数组表，其下放不了 [mcp_servers.lirvex] 表"},
        {"[mcp_servers.lirvex.env]\nA = '1'\n", server, Kind::unrecognized, "只有 [mcp_servers.lirvex] 的子表而没有它自己"},
        {"[mcp_servers.lirvex]\n[mcp_servers.lirvex]\n", server, Kind::unrecognized, "的 [mcp_servers.lirvex] 表重复"},
        {"[mcp_servers.lirvex]\n[b]\n[mcp_servers.lirvex.c]\n", server, Kind::unrecognized,
         "的 [mcp_servers.lirvex.c] 子表没有紧跟在 [mcp_servers.lirvex] 之后"},
        {"[mcp_servers.lirvex]\nx = 1\nx = 2\n", server, Kind::unrecognized, "的 x 键重复"},
        {"[mcp_servers.lirvex]\nx = 1\nx.y = 2\n", server, Kind::unrecognized, "的 x 既是值又是表"},
        {"[hooks]\n", hook, Kind::conflict, "已有 [hooks] 标准表，放不下 [[hooks]] 数组表"},
        {"[hooks.x]\n", hook, Kind::conflict, "[hooks.x] 把 hooks 定义成了标准表，放不下 [[hooks]] 数组表"},
        {"hooks = []\n", hook, Kind::conflict, "已有 `hooks = …` 赋值（第 1 行），再追加 [[hooks]] 会与它冲突；请删掉那一行后重跑"},
        {"# lirvex:hook A\n\n[[hooks]]\n", hook, Kind::unrecognized,
         "的 Lirvex 标记段形状不对（被手改过？）：第 1 行的标记后面不是 [[hooks]]"},
        {"# lirvex:hook A\n[[hooks]]\n[hooks.extra]\n", hook, Kind::unrecognized,
         "的 Lirvex 标记段形状不对（被手改过？）：第 3 行多出子表"},
        {"# lirvex:hook A\n[[hooks]]\n# lirvex:hook A\n[[hooks]]\n", hook, Kind::unrecognized, "的 Lirvex 标记段 A 重复"},
        {"", ConfigEntry{{}, "A", ConfigValue::object(), "lirvex:hook"}, Kind::unsupported, "TOML 标记段的路径不能为空"},
        {"", ConfigEntry{{"t"}, "k", "text", std::nullopt}, Kind::unsupported, "TOML 表的值必须是对象"},
        {"", ConfigEntry{{"t"}, "k", ConfigValue{{"a", nullptr}}, std::nullopt}, Kind::unsupported, "TOML 没有 null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto editor = tomlEditorOn(c.text);
        // The upsert must throw, and the caught error must match kind, location and reason
        // exactly.
        auto error = test::editorError([&] { editor.upsert(c.entry); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, ConfigEditorError(c.kind, tomlLocation, c.reason)) << error->what();
        // A refused edit leaves the text untouched.
        EXPECT_EQ(editor.text(), c.text);
    }
    // A file with [hooks.x] after the array header itself is fine for new blocks.
    auto fine = tomlEditorOn("[[hooks]]\n[hooks.x]\n");
    EXPECT_TRUE(fine.upsert(hook));
}

TEST(TOMLConfigEditorTest, TableValuesGatherSubtablesAndTheirUpdateReplacesThem) {
    auto editor = tomlEditorOn("[mcp_servers.srv]\ncommand = 'x'\n[mcp_servers.srv.env]\nA = '1'\n");
    const ConfigEntry entry = test::serverEntry({"mcp_servers"}, "srv");
    // Reading a table folds its subtables in as nested objects, so env appears as a member.
    EXPECT_EQ(editor.value(entry), (ConfigValue{{"command", "x"}, {"env", ConfigValue{{"A", "1"}}}}));
    ASSERT_TRUE(editor.upsert(entry));
    // The upsert replaces the table together with its env subtable by the entry's body alone.
    EXPECT_EQ(editor.text(), "[mcp_servers.srv]\ncommand = \"/usr/local/bin/lirvex\"\nargs = [\"mcp\", \"--provider\", \"claude\"]\n");

    // Blank lines around a removed table: the upper one goes with it; a comment above stays; a
    // table at the top of the file takes the blank line below it.
    struct Case {
        std::string text, expected;
    };
    // Each removal uses an empty path with key t, so t is a top-level table. The CRLF case shows
    // that line endings are kept.
    const Case removals[] = {
        {"[a]\nx = 1\n\n[t]\ny = 1\n\n[b]\n", "[a]\nx = 1\n\n[b]\n"},
        {"[a]\n\n[t]\ny = 1\n", "[a]\n"},
        {"[a]\n# about t\n[t]\ny = 1\n\n[b]\n", "[a]\n# about t\n\n[b]\n"},
        {"[t]\ny = 1\n\n[b]\nz = 2\n", "[b]\nz = 2\n"},
        {"[t]\r\ny = 1\r\n\r\n# b\r\n[b]\r\n", "# b\r\n[b]\r\n"},
        {"[t]\ny = 1\n\n", ""},
        {"# about t\n[t]\ny = 1\n\n[b]\n", "# about t\n\n[b]\n"},
    };
    for (const auto& c : removals) {
        auto remover = tomlEditorOn(c.text);
        ASSERT_TRUE(remover.remove(ConfigEntry{{}, "t", nullptr, std::nullopt}));
        EXPECT_EQ(remover.text(), c.expected);
    }
}

TEST(TOMLTextEditorTest, ScanFindsHeadersAssignmentsAndCommentRuns) {
    // The text holds a comment run above an indented array header with a trailing comment, a
    // multi-line array with a comment inside, a quoted key and spaces around dots in a header, and
    // a '#' inside a literal string.
    TOMLTextEditor editor(tomlLocation, "top = 1\n# one\n# two\n  [[ servers ]]  # note\nx = [1, # c\n  2]\n\n[a.\"b.c\" . d]\ny = 'a # b'\n");
    const auto scan = editor.scan();
    ASSERT_EQ(scan.headers.size(), 2u);
    EXPECT_EQ(scan.headers[0], (TOMLTextEditor::Header{3, {"servers"}, true, 1}));
    EXPECT_EQ(scan.headers[1], (TOMLTextEditor::Header{7, {"a", "b.c", "d"}, false, 7}));
    ASSERT_EQ(scan.assignments.size(), 3u);
    // An Assignment holds its start and end lines, the index of its enclosing header (nullopt
    // before any header), its key path, and the raw text after '=' with the leading space and any
    // inner comments.
    EXPECT_EQ(scan.assignments[0], (TOMLTextEditor::Assignment{0, 0, std::nullopt, {"top"}, " 1"}));
    EXPECT_EQ(scan.assignments[1], (TOMLTextEditor::Assignment{4, 5, 0, {"x"}, " [1, # c\n  2]"}));
    EXPECT_EQ(scan.assignments[2], (TOMLTextEditor::Assignment{8, 8, 1, {"y"}, " 'a # b'"}));
    // A text ending in a newline has as many lines as newlines, and empty text has none.
    EXPECT_EQ(scan.lineCount, 9u);
    EXPECT_EQ(TOMLTextEditor(tomlLocation, "").scan().lineCount, 0u);
    // Two quotes inside a multi-line string keep it open; four at its end close it.
    const auto multi = TOMLTextEditor(tomlLocation, "s = \"\"\"a\n\"\" b\nc\"\"\"\"\nt = 1\n").scan();
    ASSERT_EQ(multi.assignments.size(), 2u);
    EXPECT_EQ(multi.assignments[0].endLine, 2u);
    // Of the four closing quotes, the first belongs to the content, so the value ends in c".
    EXPECT_EQ(TOMLTextEditor(tomlLocation, "").parseValueText(multi.assignments[0].valueText, 0), ConfigValue("a\n\"\" b\nc\""));
}

TEST(TOMLTextEditorTest, ScanAndValueErrorsNameTheirLine) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"a = 1\n\n[a", "第 3 行表头没有闭合"},
        {"[[a]", "第 1 行数组表头没有闭合"},
        {"[a]]", "第 1 行表头后面有多余内容"},
        {"[ [servers]]", "第 1 行的键认不出"},
        {"[]", "第 1 行的键认不出"},
        {"[a.]", "第 1 行缺少键"},
        {"= 1", "第 1 行的键认不出"},
        {"a b = 1", "第 1 行不是 `键 = 值`"},
        {"x = 'unclosed", "第 1 行的字符串没有闭合"},
        {"x = [\n'a", "第 2 行的字符串没有闭合"},
        {"y = 1\nx = [", "第 2 行的值没有结束"},
        {"a = 1\nx = \"\\q\"", "第 2 行的转义 \\q 不认识"},
        {"x = \"a\\ b\"", "第 1 行的转义 \\  不认识"},
        {"x = \"\\uD800\"", "第 1 行的 \\u 转义不对"},
        {"x = \"\\U0011ffff\"", "第 1 行的 \\U 转义不对"},
        {"x = \"\\u12\"", "第 1 行的 \\u 转义不对"},
        {"\"a\\uzzzz\" = 1", "第 1 行的 \\u 转义不对"},
    };
    // Scans, then reads every assignment's value, as the entry operations do.
    auto readAll = [](const std::string& text) {
        TOMLTextEditor editor(tomlLocation, text);
        for (const auto& assignment : editor.scan().assignments) editor.parseValueText(assignment.valueText, assignment.line);
    };
    for (const auto& c : cases) {
        auto error = test::editorError([&] { readAll(c.text); });
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(*error, ConfigEditorError(Kind::unrecognized, tomlLocation, c.reason)) << c.text << " → " << error->reason();
    }
    // A comment after a header is not extra content.
    EXPECT_NO_THROW(TOMLTextEditor(tomlLocation, "[a] # note\n").scan());
}

TEST(TOMLTextEditorTest, ReadsValuesOfTheSupportedSubset) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        ConfigValue value;
    };
    // Integers take underscores, hex digits in either case, octal and binary prefixes, a plus sign
    // and the int64 minimum. Floats take exponents and underscores, so -2_5.5e-1 is -25.5e-1,
    // which is -2.55. Strings cover escapes, literal strings, a line-ending backslash that trims
    // following whitespace, and extra quotes at the end of a multi-line literal: five closing
    // quotes leave two as content. Arrays allow trailing commas and comments, and inline tables
    // merge dotted keys.
    const Case cases[] = {
        {"1_000", 1000},
        {"0xff", 255},
        {"0xFF_ff", 65535},
        {"0o17", 15},
        {"0b101", 5},
        {"+42", 42},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"1e3", 1000.0},
        {"-2_5.5e-1", -2.55},
        {"inf", inf},
        {"-inf", -inf},
        {"true", true},
        {"\"tab\\t\\\"q\\\" \\u00e9 \\U0001F600\"", "tab\t\"q\" \xC3\xA9 \xF0\x9F\x98\x80"},
        {"'C:\\path'", "C:\\path"},
        {"\"\"\"\nline one\nline \\\n    two\"\"\"", "line one\nline two"},
        {"'''\n''x'''''", "''x''"},
        {"[1, 'a', [true]]", ConfigValue::array({1, "a", ConfigValue::array({true})})},
        {"[1,]", ConfigValue::array({1})},
        {"[\n  1, # one\n  2,\n]", ConfigValue::array({1, 2})},
        {"{ a.b = 1, a.c = 2 }", ConfigValue{{"a", ConfigValue{{"b", 1}, {"c", 2}}}}},
        {"{\n  x = 'y', # spans lines here\n  z = []\n}", ConfigValue{{"x", "y"}, {"z", ConfigValue::array()}}},
        {"{}", ConfigValue::object()},
        {"1 # one", 1},
    };
    TOMLTextEditor editor(tomlLocation, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(editor.parseValueText(" " + c.text, 4), c.value);
    }
    // NaN is checked with isnan, because NaN never compares equal.
    EXPECT_TRUE(std::isnan(*editor.parseValueText("-nan", 0).numberValue()));

    struct Broken {
        std::string text;
        std::string reason;
    };
    // Rejected values include an uppercase 0X prefix, digits absent after a prefix, hex above the
    // int64 maximum, date and time forms, bare words, and an integer too large for 64 bits.
    // Nesting is capped at 512 levels.
    const Broken broken[] = {
        {"0XFF", "第 5 行的值 0XFF 认不出（日期时间暂不支持）"},
        {"0b", "第 5 行的数字 0b 读不出来"},
        {"0x8000000000000000", "第 5 行的数字 0x8000000000000000 读不出来"},
        {"1979-05-27", "第 5 行的值 1979-05-27 认不出（日期时间暂不支持）"},
        {"07:32:00.5", "第 5 行的值 07:32:00.5 认不出"},
        {"99999999999999999999", "第 5 行的值 99999999999999999999 认不出（日期时间暂不支持）"},
        {"True", "第 5 行的值 True 认不出"},
        {"on", "第 5 行的值 on 认不出（日期时间暂不支持）"},
        {"[,]", "第 5 行的值认不出"},
        {"[1 2]", "第 5 行的数组元素后期待逗号或右方括号"},
        {"[1,", "第 5 行的数组没有闭合"},
        {"{ a = 1, a.b = 2 }", "第 5 行的 a 既是值又是表"},
        {"{ a = 1, a = 2 }", "第 5 行的 a 键重复"},
        {"{ a = 1, }", "第 5 行的键认不出"},
        {"{ a 1 }", "第 5 行的内联表缺少 ="},
        {"{ a = 1 b = 2 }", "第 5 行的内联表没有闭合"},
        {"1 2", "第 5 行值后面有多余内容"},
        {"# none", "第 5 行缺少值"},
        {std::string(600, '[') + std::string(600, ']'), "第 5 行的值嵌套超过 512 层"},
    };
    for (const auto& c : broken) {
        auto error = test::editorError([&] { editor.parseValueText(" " + c.text, 4); });
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(*error, ConfigEditorError(Kind::unrecognized, tomlLocation, c.reason)) << c.text;
    }
}

TEST(TOMLTextEditorTest, RendersValuesOnOneLine) {
    TOMLTextEditor editor(tomlLocation, "");
    struct Case {
        ConfigValue value;
        std::string text;
    };
    const Case cases[] = {
        {"q\"\t\x01\xC3\xA9\x7F\\", "\"q\\\"\\t\\u0001\xC3\xA9\\u007F\\\\\""},
        {2.0, "2.0"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-7, "-7"},
        {ConfigValue{{"n", 1.5}, {"my key", ConfigValue::array({"s"})}}, "{ n = 1.5, \"my key\" = [\"s\"] }"},
        {ConfigValue::array(), "[]"},
        {ConfigValue::object(), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(editor.renderValue(c.value), c.text);
    // Keys that contain a dot or are empty are quoted, and the others stay bare.
    EXPECT_EQ(TOMLTextEditor::renderKeyPath({"mcp_servers", "a.b", "", "env"}), "mcp_servers.\"a.b\".\"\".env");
    // Each body line gets the given prefix and carries no newline.
    EXPECT_EQ(editor.renderTableBody(ConfigValue{{"a", 1}, {"b c", true}}, "  "),
              (std::vector<std::string>{"  a = 1", "  \"b c\" = true"}));
}

TEST(TOMLConfigEditorTest, EveryWrittenTextReadsBackIndependently) {
    const ConfigValue value{{"text", "quote\" tab\t \xC3\xA9 \x01"},
                            {"int", -12},
                            {"float", 0.25},
                            {"big", 1e300},
                            {"list", ConfigValue::array({1, "two", ConfigValue::array({false})})},
                            {"table", ConfigValue{{"inner key", "v"}, {"n", 3}}},
                            {"empty", ConfigValue::object()}};
    auto editor = tomlEditorOn("# mine\ntitle = 'x'\n\n[other]\ny = 2\n");
    // The path and key contain a dot and a space, so the header must quote them to read back as
    // the same nesting.
    ConfigEntry entry{{"servers", "odd.name"}, "k y", value, std::nullopt};
    ASSERT_TRUE(editor.upsert(entry));
    EXPECT_EQ(editor.value(entry), value);
    const nlohmann::json expected = {{"title", "x"},
                                     {"other", {{"y", 2}}},
                                     {"servers", {{"odd.name", {{"k y", test::configValueJSON(value)}}}}}};
    // The independent reader finds the existing document unchanged and the new table nested under
    // servers, then "odd.name".
    EXPECT_EQ(INDEPENDENT_TOML(editor.text()), expected);
}

TEST(TOMLConfigEditorTest, AByteOrderMarkIsNoPartOfTheFirstLineAndStaysInFront) {
    const std::string mark = "\xEF\xBB\xBF";
    auto editor = tomlEditorOn(mark + "model = \"o3\"\n[profile]\nname = \"work\"\n");
    // Tables are still found by name when the text opens with a byte order mark.
    EXPECT_EQ(editor.value(ConfigEntry{{}, "profile", nullptr, std::nullopt}), (ConfigValue{{"name", "work"}}));
    ASSERT_TRUE(editor.upsert(serverEntry()));
    // The new table is appended after one empty line.
    EXPECT_EQ(editor.text(), mark + "model = \"o3\"\n[profile]\nname = \"work\"\n\n[mcp_servers.lirvex]\n"
                                    "command = \"/usr/local/bin/lirvex\"\nargs = [\"mcp\", \"--provider\", \"claude\"]\n");
    // Python's reader takes no mark; the rest is what it reads.
    const nlohmann::json expected = {{"model", "o3"},
                                     {"profile", {{"name", "work"}}},
                                     {"mcp_servers", {{"lirvex", test::configValueJSON(serverEntry().value)}}}};
    EXPECT_EQ(INDEPENDENT_TOML(editor.text().substr(mark.size())), expected);
    ASSERT_TRUE(editor.remove(serverEntry()));
    // Removal restores the text exactly, with the mark in front.
    EXPECT_EQ(editor.text(), mark + "model = \"o3\"\n[profile]\nname = \"work\"\n");

    // A marker comment on the first line still marks its block.
    auto hooks = tomlEditorOn(mark + "# lirvex:hook Stop\n[[hooks]]\nevent = \"Stop\"\ncommand = \"x\"\n");
    EXPECT_EQ(hooks.sentinelKeys({"hooks"}, "lirvex:hook"), std::vector<std::string>{"Stop"});
    EXPECT_EQ(hooks.value(hookEntry("Stop", "x")), hookEntry("Stop", "x").value);
    ASSERT_TRUE(hooks.remove(hookEntry("Stop", "x")));
    // Removing the only block leaves just the mark.
    EXPECT_EQ(hooks.text(), mark);

    // The conformance suite's files that open with a mark.
    const auto suite = std::filesystem::path(LIRVEX_SOURCE_DIR) / "../shared/testdata/toml-test/tests/valid";
    // The test skips unless the suite's byte-order-mark file is present.
    if (!std::filesystem::exists(suite / "utf8-bom-01.toml")) GTEST_SKIP() << "toml-test is not in " << suite;
    for (const char* name : {"utf8-bom-01", "utf8-bom-02"}) {
        SCOPED_TRACE(name);
        const std::string text = TempDir::read(suite / (std::string(name) + ".toml"));
        const auto typed = nlohmann::json::parse(TempDir::read(suite / (std::string(name) + ".json")));
        // The typed JSON holds the integer as a string, so stoll converts it for the comparison.
        ASSERT_EQ(typed["a"]["type"], "integer");
        const TOMLTextEditor lines(tomlLocation, text);
        const auto scan = lines.scan();
        ASSERT_EQ(scan.assignments.size(), 1u);
        EXPECT_EQ(scan.assignments[0].key, std::vector<std::string>{"a"});
        EXPECT_EQ(lines.parseValueText(scan.assignments[0].valueText, scan.assignments[0].line),
                  ConfigValue(std::stoll(typed["a"]["value"].get<std::string>())));
        auto file = tomlEditorOn(text);
        ASSERT_TRUE(file.upsert(serverEntry()));
        // Upsert only appends, so the original text, mark included, stays as a prefix.
        EXPECT_TRUE(file.text().starts_with(text));
    }
}

}  // namespace
}  // namespace lirvex
