/*
 * Tests JSONTextScanner::parse, which reads JSON, or JSONC when lenient, into a tree that records
 * the byte range of every key, value and comma. parse returns an empty result when the text holds
 * no value, and throws Scanner::Failure, carrying a byte offset and a reason, for any text it
 * refuses. failureOf turns that throw into an optional so case tables can compare it.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using Scanner = JSONTextScanner;

// Returns the Failure that parse throws, or nothing when the text parses; exceptions of other
// types pass through.
std::optional<Scanner::Failure> failureOf(std::string_view text, bool lenient) {
    try {
        Scanner::parse(text, lenient);
    } catch (const Scanner::Failure& failure) {
        return failure;
    }
    return std::nullopt;
}

TEST(JSONTextScannerTest, TextsWithoutAValueHaveNoRoot) {
    // A byte-order mark alone or only whitespace counts as no value in both modes.
    for (std::string_view text : {"", "\xEF\xBB\xBF", " \t\r\n "}) {
        EXPECT_FALSE(Scanner::parse(text, false)) << text;
        EXPECT_FALSE(Scanner::parse(text, true)) << text;
    }
    // In lenient mode comments alone count as no value too, including a line comment that ends the
    // text without a line break.
    EXPECT_FALSE(Scanner::parse("// only\n/* comments */", true));
    EXPECT_FALSE(Scanner::parse("// no final line break", true));
}

TEST(JSONTextScannerTest, RecordsByteRangesOfKeysValuesAndCommas) {
    // The three-byte mark puts '{' at offset 3 and the first key's quotes at bytes 4 to 6, so
    // keyEnd 7 is one past the closing quote; the escaped surrogate pair becomes one four-byte
    // UTF-8 character.
    const std::string text = "\xEF\xBB\xBF{\"a\": [1, -2.5E-3], \"b\": {\"c\": \"\\u00e9\\ud83d\\ude00\"}, \"a\": null,}";
    auto root = Scanner::parse(text, true);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->start, 3u);  // offsets count the byte-order mark
    EXPECT_EQ(root->end, text.size());
    const auto& members = root->object()->members;
    ASSERT_EQ(members.size(), 3u);  // a repeated key is listed twice, in order
    EXPECT_EQ(members[0].key, "a");
    EXPECT_EQ(members[0].keyStart, 4u);
    EXPECT_EQ(members[0].keyEnd, 7u);
    EXPECT_EQ(text.substr(members[0].value.start, members[0].value.end - members[0].value.start), "[1, -2.5E-3]");
    const auto& elements = std::get<Scanner::Array>(members[0].value.kind).elements;
    EXPECT_EQ(std::get<Scanner::Number>(elements[1].kind).text, "-2.5E-3");
    // A comma right after a value records its own one-byte range.
    EXPECT_EQ(members[0].commaStart, members[0].value.end);
    EXPECT_EQ(members[0].commaEnd, members[0].value.end + 1);
    const auto& inner = members[1].value.object()->members[0];
    EXPECT_EQ(std::get<Scanner::String>(inner.value.kind).value, "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(members[2].key, "a");
    EXPECT_TRUE(members[2].commaStart);  // the trailing comma
    // Raw UTF-8 inside a string is kept byte for byte, in strict mode too.
    EXPECT_EQ(std::get<Scanner::String>(Scanner::parse("\"na\xC3\xAFve\"", false)->kind).value, "na\xC3\xAFve");
}

TEST(JSONTextScannerTest, FailuresNameTheByteAndTheReason) {
    struct Case {
        std::string text;
        bool lenient;
        std::size_t offset;
        const char* reason;
    };
    // Offsets name the first byte that cannot be accepted: for "01" it is the 1 after the complete
    // root 0, for "1." the end of text at byte 2, and a literal that does not match fails at its
    // first byte. A high surrogate followed by a non-low escape fails at 13, just past that
    // escape. Strict mode refuses comments wherever they stand.
    const Case cases[] = {
        {"01", false, 1, "根值之后还有内容"},
        {"truex", false, 4, "根值之后还有内容"},
        {"tru", false, 0, "不认识的字面量"},
        {"nul ", false, 0, "不认识的字面量"},
        {"-", false, 1, "数字格式不对"},
        {"1.", false, 2, "小数点后期待数字"},
        {"1e+", false, 3, "指数后期待数字"},
        {"// c\n{}", false, 0, "不认识的值"},
        {"{\"a\": 1 /* open", true, 8, "块注释没有闭合"},
        {"/* open", true, 0, "块注释没有闭合"},
        {"{} /* open", true, 3, "块注释没有闭合"},
        {"{\"a\": 1,}", false, 8, "对象里期待键"},
        {"[1,]", false, 3, "不认识的值"},
        {"{,}", true, 1, "对象里期待键"},
        {"{\"a\" 1}", false, 5, "键后期待冒号"},
        {"{\"a\": 1 \"b\": 2}", false, 8, "成员后期待逗号或右花括号"},
        {"{\"a\": 1", false, 7, "成员后期待逗号或右花括号"},
        {"[1 2]", false, 3, "元素后期待逗号或右方括号"},
        {"{\"a\": ", false, 6, "在值处意外结束"},
        {"{\"a\": x}", false, 6, "不认识的值"},
        {"\"a\tb\"", false, 2, "字符串里有未转义的控制字符"},
        {"\"abc", false, 4, "字符串没有闭合"},
        {"\"ab\\", false, 4, "字符串没有闭合"},
        {"\"\\q\"", false, 2, "非法转义"},
        {"\"\\ud800x\"", false, 7, "代理对不完整"},
        {"\"\\ud800\\u0041\"", false, 13, "代理对不完整"},
        {"\"\\udc00\"", false, 7, "非法码点"},
        {"\"\\u12\"", false, 3, "\\u 后需要四位十六进制"},
        {"\"\\u12g4\"", false, 5, "\\u 后需要四位十六进制"},
        {"{\"a\": // c\n 1}", false, 6, "不认识的值"},
        {"{// c\n\"a\": 1}", false, 1, "对象里期待键"},
        {"{\"a\": 1 // c\n}", false, 8, "成员后期待逗号或右花括号"},
    };
    for (const auto& c : cases) {
        auto failure = failureOf(c.text, c.lenient);
        ASSERT_TRUE(failure) << c.text;
        EXPECT_EQ(*failure, Scanner::Failure(c.offset, c.reason)) << c.text << " → " << failure->offset << " " << failure->reason;
    }
}

TEST(JSONTextScannerTest, DeepNestingFailsInsteadOfExhaustingTheStack) {
    // 512 nested arrays still parse; the 513th opening bracket, at offset 512, is where the limit
    // fails. An unclosed text 100000 levels deep fails the same way in lenient mode.
    EXPECT_TRUE(Scanner::parse(std::string(512, '[') + std::string(512, ']'), false));
    auto failure = failureOf(std::string(513, '[') + std::string(513, ']'), false);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, Scanner::Failure(512, "嵌套超过 512 层"));
    failure = failureOf(std::string(100000, '['), true);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, "嵌套超过 512 层");
}

}  // namespace
}  // namespace lirvex
