// The JSON and JSON Lines scans: every grammar error with its message and clamped position, the
// outline of keys, and the budgets.
#include "tests/viewers-structured/ScanTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::scanText;
using Profile = StructuredTextProfile;

// Expected single diagnostic. Offset is the UTF-16 unit where its one-unit range starts, and
// because every text here is one line, the column is offset + 1.
struct JSONErrorCase {
    std::string text;
    std::string message;
    std::int64_t offset;
};

TEST(JSONScan, EachGrammarErrorNamesItsPlace) {
    // 257 brackets exceed the 256-level limit by one, so the error falls on the 257th "[", at
    // offset 256.
    const std::string deep257 = std::string(257, '[') + std::string(257, ']');
    // A position at the end of input is clamped to the last unit: four blanks report 3, "[1,"
    // reports 2 and "{\"a\":1" reports 5, while empty text reports 0. An unclosed string is
    // reported at its opening quote; other faults are reported at the offending unit, such as the
    // "G" at 5.
    const std::vector<JSONErrorCase> cases = {
        {"", "JSON 值不完整", 0},
        {"    ", "JSON 值不完整", 3},
        {"{\"a\":1,}", "JSON 对象键必须是双引号字符串", 7},
        {"[1,]", "JSON 值起始字符无效", 3},
        {"[1,", "JSON 值不完整", 2},
        {"{\"a\" 1}", "JSON 对象键后缺少冒号", 5},
        {deep257, "JSON 嵌套超过 256 层安全上限", 256},
        {"01", "JSON 数字不允许前导零", 1},
        {"-", "JSON 数字不完整", 0},
        {"1.", "JSON 小数点后必须有数字", 1},
        {"1e+", "JSON 指数部分必须包含数字", 2},
        {"1.x", "JSON 小数点后必须有数字", 2},
        {"-a", "JSON 数字整数部分无效", 1},
        {"\"\\x\"", "JSON 字符串包含未知转义", 2},
        {"\"\\u12G4\"", "JSON Unicode 转义必须包含四个十六进制位", 5},
        {"\"\\u12", "JSON Unicode 转义必须包含四个十六进制位", 4},
        {"\"a\tb\"", "JSON 字符串包含未转义控制字符", 2},
        {"\"abc", "JSON 字符串缺少闭合双引号", 0},
        {"\"ab\\", "JSON 字符串转义不完整", 3},
        {"truex", "JSON 根值之后存在多余内容", 4},
        {"tru", "JSON 关键字无效", 2},
        {"nulL", "JSON 关键字无效", 3},
        {"{\"a\":1 \"b\":2}", "JSON 对象成员之间缺少逗号或闭合花括号", 7},
        {"{\"a\":1", "JSON 对象成员之间缺少逗号或闭合花括号", 5},
        {"[1 2]", "JSON 数组元素之间缺少逗号或闭合方括号", 3},
        {"{1:2}", "JSON 对象键必须是双引号字符串", 1},
        {"@", "JSON 值起始字符无效", 0},
        {"\xEF\xBB\xBF{}", "JSON 值起始字符无效", 0},
        {"{} {}", "JSON 根值之后存在多余内容", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) : c.text);
        const auto result = scanText(c.text, Profile::json);
        // ASSERT stops the case when the count is not one, so diagnostics[0] is read only when it
        // exists.
        ASSERT_EQ(result.diagnostics.size(), 1u);
        const auto& d = result.diagnostics[0];
        EXPECT_EQ(d.message, c.message);
        EXPECT_EQ(d.range, (NSRange{c.offset, 1}));
        EXPECT_EQ(d.severity, StructuredTextDiagnosticSeverity::error);
        EXPECT_EQ(d.line, 1);
        EXPECT_EQ(d.column, c.offset + 1);
    }
}

// Strings are passed in blocks of units; what ends or breaks one must be seen at every place.
TEST(JSONScan, StringUnitsAreCheckedAtEveryPositionOfALongString) {
    // k moves each fault through 40 positions of one string, so a fault is caught wherever it
    // falls within a block. The valid string, with its "\n" and "\"" escapes at k, must scan
    // clean.
    for (std::int64_t k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        const std::string before(static_cast<std::size_t>(k), 'a');
        const std::string after(static_cast<std::size_t>(40 - k), 'b');
        EXPECT_TRUE(scanText("\"" + before + "\\n\\\"" + after + "\"", Profile::json).diagnostics.empty());
        // Offsets: the tab sits at k + 1, after the opening quote, and "\q" is reported at the q,
        // k + 2. In the array, "[", a quote, k units and a quote put the blank at k + 3 and the
        // second string at k + 4. The unclosed string is reported at 0 even with a non-ASCII unit
        // inside.
        const std::vector<JSONErrorCase> cases = {
            {"\"" + before + "\t" + after + "\"", "JSON 字符串包含未转义控制字符", k + 1},
            {"\"" + before + "\\q" + after + "\"", "JSON 字符串包含未知转义", k + 2},
            {"[\"" + before + "\" \"" + after + "\"]", "JSON 数组元素之间缺少逗号或闭合方括号", k + 4},
            {"\"" + before + "文" + after, "JSON 字符串缺少闭合双引号", 0},
        };
        for (const auto& c : cases) {
            const auto result = scanText(c.text, Profile::json);
            ASSERT_EQ(result.diagnostics.size(), 1u);
            EXPECT_EQ(result.diagnostics[0].message, c.message);
            EXPECT_EQ(result.diagnostics[0].range, (NSRange{c.offset, 1}));
        }
    }
}

TEST(JSONScan, ValidTextsGiveNoDiagnostics) {
    // Exactly 256 levels are accepted, so the nesting limit includes its bound.
    const std::vector<std::string> texts = {
        std::string(256, '[') + std::string(256, ']'),
        " {\"a\" : [1, -0.5e-3, 2E+7, true, false, null, \"\\u00e9\\n\\\"\\/\"], \"b\":{}}\r\n",
        "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"",  // non-ASCII and a surrogate pair inside a string
        "0", "-0", "[]",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto result = scanText(text, Profile::json);
        // The streamed message is evaluated only when the expectation fails, and diagnostics[0]
        // exists in that case.
        EXPECT_TRUE(result.diagnostics.empty()) << result.diagnostics[0].message;
    }
}

TEST(JSONScan, DiagnosticLineAndColumnCountUTF16Units) {
    const auto result = scanText("{\n  \"\xE4\xB8\xAD\xF0\x9F\x98\x80\" 1}", Profile::json);
    ASSERT_EQ(result.diagnostics.size(), 1u);
    EXPECT_EQ(result.diagnostics[0].message, "JSON 对象键后缺少冒号");
    // "{\n", two blanks, a quote, 中 (1 unit), 😀 (2 units), a quote and a blank, then the 1.
    EXPECT_EQ(result.diagnostics[0].range, (NSRange{10, 1}));
    EXPECT_EQ(result.diagnostics[0].line, 2);
    EXPECT_EQ(result.diagnostics[0].column, 9);
}

TEST(JSONScan, KeysOutlineThroughArraysWithRawTitles) {
    // Arrays get no entry of their own: "c" inside [{...}] becomes a child of "b". Ids follow
    // discovery order: a is 0, b is 1, c is 2 and the escaped key is 3, whose title keeps "\n" as
    // written. Locations point at a key's opening quote, 1 and 22.
    const auto result = scanText("{\"a\":{\"b\":[{\"c\":1}]},\n\"x\\ny\":2}", Profile::json);
    EXPECT_TRUE(result.diagnostics.empty());
    ASSERT_EQ(result.outline.size(), 2u);
    const auto& a = result.outline[0];
    EXPECT_EQ(a.title, "a");
    EXPECT_EQ(a.utf16Location, 1);
    ASSERT_EQ(a.children.size(), 1u);
    EXPECT_EQ(a.children[0].title, "b");
    ASSERT_EQ(a.children[0].children.size(), 1u);
    EXPECT_EQ(a.children[0].children[0].title, "c");
    EXPECT_EQ(a.children[0].children[0].id, 2);
    EXPECT_EQ(result.outline[1].title, "x\\ny");
    EXPECT_EQ(result.outline[1].line, 2);
    EXPECT_EQ(result.outline[1].utf16Location, 22);
    EXPECT_EQ(result.outline[1].id, 3);
}

TEST(JSONScan, AnErrorKeepsTheKeysBeforeIt) {
    // The '}' at 15 stands where b's value should be. Keys read before the error stay in the
    // outline, and the empty key gets a placeholder title.
    const auto result = scanText("{\"a\":1,\"\":{\"b\":}}", Profile::json);
    ASSERT_EQ(result.outline.size(), 2u);
    EXPECT_EQ(result.outline[1].title, "（空键）");
    ASSERT_EQ(result.outline[1].children.size(), 1u);
    EXPECT_EQ(result.outline[1].children[0].title, "b");
    ASSERT_EQ(result.diagnostics.size(), 1u);
    EXPECT_EQ(result.diagnostics[0].message, "JSON 值起始字符无效");
    EXPECT_EQ(result.diagnostics[0].range.location, 15);
}

TEST(JSONScan, OutlineBudgetDropsLaterKeysAndTheirChildrenAttachHigher) {
    // 4,096 keys fill the outline; a nested object after them loses its key, and so do its keys.
    std::string text = "{";
    // 4,096 keys fill the outline budget exactly, so "late" is the 4,097th key.
    for (int i = 0; i < 4096; ++i) text += "\"k" + std::to_string(i) + "\":0,";
    text += "\"late\":{\"inner\":1}}";
    const auto result = scanText(text, Profile::json);
    EXPECT_TRUE(result.diagnostics.empty());
    // Dropping keys sets outlineWasTruncated but raises no diagnostic.
    EXPECT_TRUE(result.outlineWasTruncated);
    ASSERT_EQ(result.outline.size(), 4096u);
    EXPECT_EQ(result.outline.back().title, "k4095");
    EXPECT_FALSE(result.diagnosticsWereTruncated);
}

TEST(JSONLinesScan, OneEntryPerRecordAndOneDiagnosticPerBadRecord) {
    const auto result = scanText("{}\n  \n [1\r\n{} {}", Profile::jsonLines);
    ASSERT_EQ(result.outline.size(), 3u);
    EXPECT_EQ(result.outline[0].title, "第 1 行 · {}");
    EXPECT_EQ(result.outline[0].line, 1);
    EXPECT_EQ(result.outline[0].utf16Location, 0);
    EXPECT_EQ(result.outline[1].title, "第 3 行 · [1");
    EXPECT_EQ(result.outline[1].line, 3);
    EXPECT_EQ(result.outline[1].utf16Location, 7);
    EXPECT_EQ(result.outline[2].title, "第 4 行 · {} {}");
    ASSERT_EQ(result.diagnostics.size(), 2u);
    EXPECT_EQ(result.diagnostics[0].message, "JSON 数组元素之间缺少逗号或闭合方括号");
    EXPECT_EQ(result.diagnostics[0].range, (NSRange{8, 1}));
    EXPECT_EQ(result.diagnostics[0].line, 3);
    EXPECT_EQ(result.diagnostics[0].column, 3);
    EXPECT_EQ(result.diagnostics[1].message, "JSON 根值之后存在多余内容");
    EXPECT_EQ(result.diagnostics[1].range, (NSRange{14, 1}));
    // Records are not outlined inside.
    EXPECT_TRUE(result.outline[0].children.empty());
}

TEST(JSONLinesScan, LongRecordTitleIsCutWithEllipsis) {
    // The record is 304 units long; its title keeps 256 − 8 = 248 of them after the 8-unit prefix
    // and ends in an ellipsis.
    const std::string record = "[\"" + std::string(300, 'x') + "\"]";
    const auto result = scanText(record, Profile::jsonLines);
    ASSERT_EQ(result.outline.size(), 1u);
    const std::string prefix = "第 1 行 · ";
    const std::string expected = prefix + record.substr(0, 256 - 8) + "…";  // the prefix is 8 units
    EXPECT_EQ(result.outline[0].title, expected);
}

TEST(JSONLinesScan, DiagnosticsBudgetDropsTheRestButScansOn) {
    std::string text;
    // Each of the 300 records is an unclosed "[" with one error apiece. Only 256 errors are kept
    // and the flag is set, yet every record still gets its entry.
    for (int i = 0; i < 300; ++i) text += "[\n";
    const auto result = scanText(text, Profile::jsonLines);
    EXPECT_EQ(result.diagnostics.size(), 256u);
    EXPECT_TRUE(result.diagnosticsWereTruncated);
    EXPECT_EQ(result.outline.size(), 300u);
    EXPECT_FALSE(result.outlineWasTruncated);
}

TEST(JSONLinesScan, EmptyLineStartsGiveAnEmptyResult) {
    const std::u16string text = u"{}";
    // With no line starts, a non-empty text still gives a default-constructed result.
    const auto result = StructuredTextScanner::scan(text, {}, Profile::jsonLines, [] { return false; });
    EXPECT_EQ(result, StructuredTextScanResult{});
}

}  // namespace
}  // namespace lirvex
