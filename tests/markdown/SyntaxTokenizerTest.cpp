/*
 * Checks the syntax tokenizer against expected token strings for each supported language, against
 * exact UTF-16 ranges, and against its size and line limits. Each table case converts the source
 * to UTF-16 and tokenizes it. `describe` renders the tokens as slot[text] for comparison, and
 * `expectTiling` confirms the tokens cover the text with no gap, overlap or empty token. Several
 * cases pin where an unterminated string or comment stops: at a line feed in some languages, at
 * the end of the text in others. Text over the limits, or with no language, comes back as one
 * plain token.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirvex {
namespace {

// Tokens written as slot[text], separated by spaces.
std::string describe(const std::u16string& text, const std::vector<SyntaxToken>& tokens) {
    // Each token contributes its slot name and the UTF-8 form of its slice, so a keyword over
    // units 0..3 of "let x" gives "keyword[let]".
    std::string out;
    for (const auto& token : tokens) {
        // A single space separates tokens, so the result has no leading or trailing space and an
        // empty token list gives "".
        if (!out.empty()) out += ' ';
        // The range counts UTF-16 units, so the slice is cut from the UTF-16 text and only then
        // converted to UTF-8.
        out += std::string(rawValue(token.slot)) + "[" +
               Unicode::toUTF8(text.substr(static_cast<std::size_t>(token.range.location),
                                           static_cast<std::size_t>(token.range.length))) +
               "]";
    }
    return out;
}

// Consecutive, positive, and covering every unit once.
void expectTiling(const std::u16string& text, const std::vector<SyntaxToken>& tokens) {
    // `at` is where the next token must begin; jumping to each token's upper bound makes any gap
    // or overlap fail the next location check.
    std::int64_t at = 0;
    for (const auto& token : tokens) {
        EXPECT_EQ(token.range.location, at);
        EXPECT_GT(token.range.length, 0);
        at = token.range.upperBound();
    }
    // With no tokens `at` stays 0, so an empty list passes only for empty text.
    EXPECT_EQ(at, static_cast<std::int64_t>(text.size()));
}

// One table row: the language, the UTF-8 source, and the expected `describe` output.
struct Case {
    SyntaxLanguage language;
    std::string code;
    std::string tokens;
};

TEST(SyntaxTokenizerTest, TokenizesEachLanguage) {
    using L = SyntaxLanguage;
    const std::vector<Case> cases = {
        {L::swift, "let x = 1 // one", "keyword[let] plain[ x = ] number[1] plain[ ] comment[// one]"},
        {L::swift, "/* a /* b */ c */x", "comment[/* a /* b */ c */] plain[x]"},
        {L::swift, "Let nil", "plain[Let ] number[nil]"},
        {L::swift, "x = \"a\\\"b\" + 1", "plain[x = ] string[\"a\\\"b\"] plain[ + ] number[1]"},
        {L::swift, "s = \"\"\"\nhi\n", "plain[s = ] string[\"\"\"\nhi\n]"},
        {L::swift, "/* open\nstill", "comment[/* open\nstill]"},
        {L::python, "def f(): return None # c",
         "keyword[def] plain[ f(): ] keyword[return] plain[ ] number[None] plain[ ] comment[# c]"},
        {L::python, "'''abc\ndef", "string['''abc\ndef]"},
        {L::python, "x = 'it\\'s'", "plain[x = ] string['it\\'s']"},
        {L::javascript, "const $el = \"a\nb", "keyword[const] plain[ $el = ] string[\"a] plain[\nb]"},
        {L::javascript, "`a\nb` // c", "string[`a\nb`] plain[ ] comment[// c]"},
        {L::javascript, "x = null; /* open", "plain[x = ] number[null] plain[; ] comment[/* open]"},
        {L::typescript, "let n: number = 0x1F", "keyword[let] plain[ n: ] keyword[number] plain[ = ] number[0x1F]"},
        {L::shell, "echo \"$HOME\" # done", "plain[echo ] string[\"$HOME\"] plain[ ] comment[# done]"},
        {L::shell, "if [ $x ]; then", "keyword[if] plain[ [ $x ]; ] keyword[then]"},
        {L::shell, "'multi\nline", "string['multi\nline]"},
        {L::json, "{\"a\": [1.5e10, true, null]}",
         "plain[{] string[\"a\"] plain[: [] number[1.5e10] plain[, ] number[true] plain[, ] number[null] plain[]}]"},
        {L::json, "\"open", "string[\"open]"},
        {L::yaml, "key: 'v' # c\nn: 1e-5",
         "plain[key: ] string['v'] plain[ ] comment[# c] plain[\nn: ] number[1e] plain[-] number[5]"},
        {L::toml, "a = true\nb = '''x", "plain[a = ] number[true] plain[\nb = ] string['''x]"},
        {L::toml, "c = 'a\\'b", "plain[c = ] string['a\\'] plain[b]"},
        {L::sql, "SELECT * FROM t -- c", "keyword[SELECT] plain[ * ] keyword[FROM] plain[ t ] comment[-- c]"},
        {L::sql, "where x = 'it''s'", "keyword[where] plain[ x = ] string['it'] string['s']"},
        {L::sql, "NULL", "number[NULL]"},
        {L::go, "func main() { s := `raw\\n` }", "keyword[func] plain[ main() { s := ] string[`raw\\n`] plain[ }]"},
        {L::rust, "fn f() /* a /* b */ c */", "keyword[fn] plain[ f() ] comment[/* a /* b */ c */]"},
        {L::rust, "let c = 'x';", "keyword[let] plain[ c = ] string['x'] plain[;]"},
        {L::c, "/* a /* b */ c */", "comment[/* a /* b */] plain[ c */]"},
        {L::c, "int *p = NULL;", "keyword[int] plain[ *p = ] number[NULL] plain[;]"},
        {L::cpp, "auto x = nullptr; // n", "keyword[auto] plain[ x = ] keyword[nullptr] plain[; ] comment[// n]"},
        {L::objectiveC, "@interface Foo : NSObject @end",
         "keyword[@interface] plain[ Foo : NSObject ] keyword[@end]"},
        {L::objectiveC, "x = YES", "plain[x = ] number[YES]"},
        {L::java, "public static void main",
         "keyword[public] plain[ ] keyword[static] plain[ ] keyword[void] plain[ main]"},
        {L::kotlin, "val s = \"\"\"a\nb\"\"\"", "keyword[val] plain[ s = ] string[\"\"\"a\nb\"\"\"]"},
        {L::ruby, "defined?(x) # c", "plain[defined?(x) ] comment[# c]"},
        {L::ruby, "@name = nil", "plain[@name = ] number[nil]"},
        {L::php, "$x = 1; # c", "plain[$x = ] number[1] plain[; ] comment[# c]"},
        {L::php, "echo 'a';", "keyword[echo] plain[ ] string['a'] plain[;]"},
        {L::css, "a { color: red; } /* c", "plain[a { color: red; } ] comment[/* c]"},
        {L::css, "width: 10px", "plain[width: ] number[10px]"},
        {L::html, "<a href=\"x\">\"y\" 12</a>", "plain[<a href=] string[\"x\"] plain[>\"y\" 12</a>]"},
        {L::html, "<!-- c <b> -->x", "comment[<!-- c <b> -->] plain[x]"},
        {L::html, "<p class='k' data-n=3>", "plain[<p class=] string['k'] plain[ data-n=] number[3] plain[>]"},
        {L::html, "<p title=\"open", "plain[<p title=] string[\"open]"},
        // Unterminated strings and comments at the end of the text.
        {L::typescript, "const s = 'a\\", "keyword[const] plain[ s = ] string['a\\]"},
        {L::yaml, "a: \"open\nb", "plain[a: ] string[\"open] plain[\nb]"},
        {L::sql, "x = 'open", "plain[x = ] string['open]"},
        {L::sql, "/* open", "comment[/* open]"},
        {L::go, "s := `raw\nline", "plain[s := ] string[`raw\nline]"},
        {L::rust, "x /* a /* b */", "plain[x ] comment[/* a /* b */]"},
        {L::cpp, "// only", "comment[// only]"},
        {L::objectiveC, "@\"str", "plain[@] string[\"str]"},
        {L::java, "char c = 'x", "keyword[char] plain[ c = ] string['x]"},
        {L::kotlin, "\"\"\"open\nx", "string[\"\"\"open\nx]"},
        {L::ruby, "# c\nx = 'a\nb'", "comment[# c] plain[\nx = ] string['a] plain[\nb] string[']"},
        {L::php, "/* open", "comment[/* open]"},
        {L::css, "content: 'x", "plain[content: ] string['x]"},
    };
    for (const auto& c : cases) {
        const std::u16string text = Unicode::toUTF16(c.code);
        const auto tokens = SyntaxTokenizer::tokenize(text, c.language);
        // The language name and source are streamed so a failing row can be told apart from the
        // others.
        EXPECT_EQ(describe(text, tokens), c.tokens) << rawValue(c.language) << ": " << c.code;
        expectTiling(text, tokens);
    }
}

TEST(SyntaxTokenizerTest, GivesExactRangesInUTF16Units) {
    // Ranges for "let x = 1 // one": the plain " x = " starts at 3 with 5 units, and the comment
    // at 10 with 6 units ends at 16, the text's length.
    const auto tokens = SyntaxTokenizer::tokenize(u"let x = 1 // one", SyntaxLanguage::swift);
    EXPECT_EQ(tokens, (std::vector<SyntaxToken>{{{0, 3}, SyntaxSlot::keyword},
                                                {{3, 5}, SyntaxSlot::plain},
                                                {{8, 1}, SyntaxSlot::number},
                                                {{9, 1}, SyntaxSlot::plain},
                                                {{10, 6}, SyntaxSlot::comment}}));
    // Units above 127 belong to words; an emoji inside a string counts two units.
    const auto wide = SyntaxTokenizer::tokenize(u"let \u00e9t\u00e9 = \"\U0001F600\"", SyntaxLanguage::swift);
    // " été = " is 7 units because each é is one unit that stays in the plain run, and the string
    // is quote, two emoji units and quote, so 4 units from 10.
    EXPECT_EQ(wide, (std::vector<SyntaxToken>{{{0, 3}, SyntaxSlot::keyword},
                                              {{3, 7}, SyntaxSlot::plain},
                                              {{10, 4}, SyntaxSlot::string}}));
}

TEST(SyntaxTokenizerTest, KeepsCodeOverTheLimitsOrWithoutLanguagePlain) {
    for (auto language : allCases<SyntaxLanguage>()) {
        // Empty text yields no tokens at all, not one empty token, for every language.
        EXPECT_TRUE(SyntaxTokenizer::tokenize(u"", language).empty()) << rawValue(language);
    }
    // Without a language the whole text, here 5 units, is one plain token.
    EXPECT_EQ(SyntaxTokenizer::tokenize(u"let x", std::nullopt), (std::vector<SyntaxToken>{{{0, 5}, SyntaxSlot::plain}}));

    // Builds "let " followed by `lineFeeds` line feeds, padded with 'a' up to `length`;
    // withLength(65536, 9) gives 13 leading units, nine line feeds and so ten lines.
    auto withLength = [](std::size_t length, std::size_t lineFeeds) {
        std::u16string text = u"let ";
        for (std::size_t i = 0; i < lineFeeds; ++i) text += u'\n';
        text.resize(length, u'a');
        return text;
    };
    struct LimitCase {
        const char* name;
        std::u16string text;
        bool tokenized;
    };
    // Both limits are inclusive: 65,536 units and 400 lines (399 line feeds) still tokenize, and
    // one more unit or line does not.
    const std::vector<LimitCase> cases = {
        {"65,536 units, 10 lines", withLength(65536, 9), true},
        {"65,537 units", withLength(65537, 9), false},
        {"400 lines", withLength(1000, 399), true},
        {"401 lines", withLength(1000, 400), false},
    };
    for (const auto& c : cases) {
        const auto tokens = SyntaxTokenizer::tokenize(c.text, SyntaxLanguage::swift);
        if (c.tokenized) {
            // A tokenized text must start with the keyword "let" and have at least one more token
            // after it.
            ASSERT_GE(tokens.size(), 2u) << c.name;
            EXPECT_EQ(tokens[0], (SyntaxToken{{0, 3}, SyntaxSlot::keyword})) << c.name;
            expectTiling(c.text, tokens);
        } else {
            // Over a limit, the tokenizer returns a single plain token spanning the whole text.
            EXPECT_EQ(tokens, (std::vector<SyntaxToken>{
                                  {{0, static_cast<std::int64_t>(c.text.size())}, SyntaxSlot::plain}}))
                << c.name;
        }
    }
}

}  // namespace
}  // namespace lirvex
