// The structured-text lexers: decorations in the order produced, the range rules and budgets.
#include "tests/viewers-structured/ScanTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::u16;
using Style = ReadOnlyTextDecorationStyle;
using Profile = StructuredTextProfile;

// Highlights the whole text: the UTF-8 literal becomes UTF-16 units, the range is {0, unit count}
// and there is no cancellation callback, so every expected offset and length below counts UTF-16
// units.
StructuredTextHighlightResult lex(std::string_view text, Profile profile) {
    const auto units = u16(text);
    return StructuredTextHighlighter::highlight(units, profile, {0, static_cast<std::int64_t>(units.size())}, nullptr);
}

// One lexing case; expected holds the decorations in the exact order the highlighter emits them,
// and that order need not follow position or avoid overlap.
struct HighlightCase {
    Profile profile;
    std::string text;
    std::vector<ReadOnlyTextDecoration> expected;
};

TEST(StructuredTextHighlighting, TokensInOrder) {
    // Worked examples of that order: the YAML comment {12,3} comes before the key and before the
    // leading dash, and "true: 1" yields {0,4} twice, first as key and then as keyword. In the
    // JSON array "-1.5e+3" spans units 1 to 7, a lone "-" is still a number and "null" is a
    // keyword. "nully" gets nothing; only the bracket after it, at 21, is decorated.
    const std::vector<HighlightCase> cases = {
        {Profile::json, "{\"a\":\"b\"}",
         {{{0, 1}, Style::punctuation}, {{1, 3}, Style::key}, {{4, 1}, Style::punctuation},
          {{5, 3}, Style::string}, {{8, 1}, Style::punctuation}}},
        {Profile::json, "\"k\\\"\" \r\n :True", {{{0, 5}, Style::key}, {{9, 1}, Style::punctuation}}},
        {Profile::json, "[-1.5e+3,-,null,nully]",
         {{{0, 1}, Style::punctuation}, {{1, 7}, Style::number}, {{8, 1}, Style::punctuation},
          {{9, 1}, Style::number}, {{10, 1}, Style::punctuation}, {{11, 4}, Style::keyword},
          {{15, 1}, Style::punctuation}, {{21, 1}, Style::punctuation}}},
        {Profile::json, "\"open", {{{0, 5}, Style::string}}},
        {Profile::jsonLines, "0x1F", {{{0, 4}, Style::number}}},
        {Profile::yaml, "- name: 'x' # c",
         {{{12, 3}, Style::comment}, {{2, 4}, Style::key}, {{6, 1}, Style::punctuation},
          {{0, 1}, Style::number}, {{8, 3}, Style::string}}},
        {Profile::yaml, "true: 1",
         {{{0, 4}, Style::key}, {{4, 1}, Style::punctuation}, {{0, 4}, Style::keyword}, {{6, 1}, Style::number}}},
        {Profile::yaml, "a: !!str Yes x1.2 1.2e+3 -x",
         {{{0, 1}, Style::key}, {{1, 1}, Style::punctuation}, {{3, 5}, Style::keyword}, {{9, 3}, Style::keyword},
          {{18, 6}, Style::number}, {{25, 2}, Style::number}}},
        {Profile::yaml, "a\r\n: \"x\\\"#\"\nOFF",
         {{{3, 1}, Style::punctuation}, {{5, 6}, Style::string}, {{12, 3}, Style::keyword}}},
        {Profile::toml, "name = \"x\"", {{{0, 4}, Style::key}, {{5, 1}, Style::punctuation}, {{7, 3}, Style::string}}},
        {Profile::toml, "[table]\n[[inf]]", {{{10, 3}, Style::keyword}}},
        // The comment search lets a backslash quote the apostrophe; the value lexer does not, so
        // the string ends there and a second one opens at the last apostrophe.
        {Profile::toml, "a = 'x#\\'#y'",
         {{{0, 1}, Style::key}, {{2, 1}, Style::punctuation}, {{4, 5}, Style::string}, {{11, 1}, Style::string}}},
        {Profile::toml, "  = !x", {{{2, 1}, Style::punctuation}}},
        {Profile::xml, "<a b=\"c\">",
         {{{0, 1}, Style::punctuation}, {{1, 1}, Style::tag}, {{3, 1}, Style::attribute}, {{5, 3}, Style::string},
          {{8, 1}, Style::punctuation}}},
        {Profile::xml, "</a>",
         {{{0, 1}, Style::punctuation}, {{1, 1}, Style::punctuation}, {{2, 1}, Style::tag}, {{3, 1}, Style::punctuation}}},
        {Profile::xml, "x<!-- c -->y<?pi a = 'v'?>",
         {{{1, 10}, Style::comment}, {{12, 1}, Style::punctuation}, {{13, 1}, Style::punctuation},
          {{14, 2}, Style::tag}, {{17, 1}, Style::attribute}, {{21, 3}, Style::string}, {{25, 1}, Style::punctuation}}},
        {Profile::xml, "<x:é k b='1'/>",
         {{{0, 1}, Style::punctuation}, {{1, 3}, Style::tag}, {{7, 1}, Style::attribute}, {{9, 3}, Style::string},
          {{13, 1}, Style::punctuation}}},
    };
    // Every case must also stay within the budgets, so wasTruncated is false; the trace names the
    // profile and text of a failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.profile)) + ": " + c.text);
        const auto result = lex(c.text, c.profile);
        EXPECT_EQ(result.decorations, c.expected);
        EXPECT_FALSE(result.wasTruncated);
    }
}

TEST(StructuredTextHighlighting, RangesAreClippedAndNeverReadBeyond) {
    const auto text = u16("<!-- comment --> <a>");
    // A comment opener cut by the range is lexed as a tag.
    auto cut = StructuredTextHighlighter::highlight(text, Profile::xml, {0, 3}, nullptr);
    // {0,3} covers only "<!-", so the opener is incomplete and the three units lex as punctuation,
    // punctuation and a tag name.
    EXPECT_EQ(cut.range, (NSRange{0, 3}));
    EXPECT_EQ(cut.decorations, (std::vector<ReadOnlyTextDecoration>{
                                   {{0, 1}, Style::punctuation}, {{1, 1}, Style::punctuation}, {{2, 1}, Style::tag}}));
    // A comment whose closer lies outside runs to the range end.
    auto open = StructuredTextHighlighter::highlight(text, Profile::xml, {0, 10}, nullptr);
    // {0,10} stops before the "-->" at unit 13, so one comment decoration fills the whole range.
    EXPECT_EQ(open.decorations, (std::vector<ReadOnlyTextDecoration>{{{0, 10}, Style::comment}}));
    // Past the end: intersected; wholly outside: empty.
    auto tail = StructuredTextHighlighter::highlight(text, Profile::xml, {17, 100}, nullptr);
    // The text is 20 units, so {17,100} is intersected to {17,3}, the "<a>" whose three
    // decorations are punctuation, tag and punctuation.
    EXPECT_EQ(tail.range, (NSRange{17, 3}));
    EXPECT_EQ(tail.decorations.size(), 3u);
    auto outside = StructuredTextHighlighter::highlight(text, Profile::xml, {50, 5}, nullptr);
    // A range wholly past the end reports {0,0}, not {50,0}, and does not count as truncation.
    EXPECT_EQ(outside.range, (NSRange{0, 0}));
    EXPECT_TRUE(outside.decorations.empty());
    EXPECT_FALSE(outside.wasTruncated);
}

TEST(StructuredTextHighlighting, BudgetsSetTheTruncationFlag) {
    // "[" followed by 140,000 "1," pairs is 280,001 units, long enough to exceed both the unit
    // budget and the token budget.
    std::u16string text = u"[";
    for (int i = 0; i < 140'000; ++i) text += u"1,";
    // A range one unit above 262,144 is refused whole: the range is reported as requested, but
    // nothing is decorated and the flag is set.
    const auto longer = StructuredTextHighlighter::highlight(text, Profile::json, {1, 262'145}, nullptr);
    EXPECT_EQ(longer.range, (NSRange{1, 262'145}));
    EXPECT_TRUE(longer.decorations.empty());
    EXPECT_TRUE(longer.wasTruncated);

    // 262,144 units are lexed, and the 10,001st token is refused.
    const auto limit = StructuredTextHighlighter::highlight(text, Profile::json, {0, 262'144}, nullptr);
    EXPECT_EQ(limit.decorations.size(), 10'000u);
    EXPECT_TRUE(limit.wasTruncated);
    // Units 0 to 9,999 are "[", then 4,999 "1," pairs, then a final "1": 1 + 9,998 + 1 = 10,000
    // tokens. Reaching the cap exactly is therefore not truncation.
    const auto exact = StructuredTextHighlighter::highlight(text, Profile::json, {0, 10'000}, nullptr);
    EXPECT_EQ(exact.decorations.size(), 10'000u);
    EXPECT_FALSE(exact.wasTruncated);
}

// A callback that returns true makes the call throw CancellationError for each profile listed,
// instead of returning a partial result.
TEST(StructuredTextHighlighting, CancellationFailsTheCall) {
    const auto text = u16("a: 1");
    for (auto profile : {Profile::json, Profile::yaml, Profile::toml, Profile::xml}) {
        EXPECT_THROW(StructuredTextHighlighter::highlight(text, profile, {0, 4}, [] { return true; }), CancellationError);
    }
}

// The numeric values of some styles and the count of 22 are pinned, so inserting or reordering a
// style fails here; equal decorations must also hash equal.
TEST(ReadOnlyTextDecorations, StylesKeepTheirOrderAndHash) {
    EXPECT_EQ(static_cast<int>(Style::attribute), 7);
    EXPECT_EQ(static_cast<int>(Style::diffHeader), 14);
    EXPECT_EQ(static_cast<int>(Style::error), 21);
    EXPECT_EQ(readOnlyTextDecorationStyleCount, 22u);
    const ReadOnlyTextDecoration a{{1, 2}, Style::key}, b{{1, 2}, Style::key}, c{{1, 2}, Style::string};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::hash<ReadOnlyTextDecoration>{}(a), std::hash<ReadOnlyTextDecoration>{}(b));
}

}  // namespace
}  // namespace lirvex
