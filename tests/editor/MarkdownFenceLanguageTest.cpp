/*
 * Tests how a fenced code block's info string is read and the syntax vocabulary behind it.
 * isMermaid accepts only an info string that is "mermaid", ignoring case and surrounding white
 * space. identifier lowercases the first word, and language looks that word up in a fixed table of
 * keys to find a SyntaxLanguage, so it returns nothing for unknown words. The last test pins the
 * raw values of SyntaxLanguage and the CSS class of each SyntaxSlot.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// isMermaid needs the whole trimmed string to match, so "mermaid graph" fails even though
// identifier would take "mermaid" from it.
TEST(MarkdownFenceLanguageTest, RecognisesExactMermaidFences) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"mermaid", true},
        {"\tMERMAID  ", true},
        {"MerMaid\n", true},
        {"\xE3\x80\x80mermaid\xC2\xA0", true},  // ideographic and no-break spaces are white space too
        {"mermaid graph", false},
        {"mermaid-2", false},
        {"mermai", false},
        {"", false},
        {"   ", false},
        {"m\xC3\xA9rmaid", false},
    };
    for (const auto& [info, mermaid] : cases) EXPECT_EQ(MarkdownFenceLanguage::isMermaid(info), mermaid) << info;
}

// The word ends at the first character outside letters, digits, '+', '#', '-' and '_'; "{.attr}"
// starts with such a character, so the result is empty.
TEST(MarkdownFenceLanguageTest, TakesTheIdentifierFromTheFirstWord) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Python {.numberLines}", "python"},
        {"rust,ignore", "rust"},
        {"C++", "c++"},
        {"  shell-session  ", "shell-session"},
        {"c#", "c#"},
        {"{.attr}", ""},
        {"", ""},
        {" \t\n", ""},
        {"obj_c2 x", "obj_c2"},
        {"go\xC3\xA9", "go"},
    };
    // A non-ASCII byte sequence also ends the word, as the "go" case shows.
    for (const auto& [info, token] : cases) EXPECT_EQ(MarkdownFenceLanguage::identifier(info), token) << info;
}

TEST(MarkdownFenceLanguageTest, MapsEveryKeyToItsLanguage) {
    using L = SyntaxLanguage;
    const std::vector<std::pair<L, std::vector<std::string>>> table = {
        {L::swift, {"swift"}},
        {L::python, {"python", "py", "python3"}},
        {L::javascript, {"javascript", "js", "jsx", "mjs", "cjs", "node"}},
        {L::typescript, {"typescript", "ts", "tsx", "mts", "cts"}},
        {L::shell, {"shell", "sh", "bash", "zsh", "console", "shell-session", "shellscript"}},
        {L::json, {"json", "jsonc", "json5"}},
        {L::yaml, {"yaml", "yml"}},
        {L::toml, {"toml", "ini"}},
        {L::sql, {"sql", "postgresql", "psql", "mysql", "sqlite"}},
        {L::go, {"go", "golang"}},
        {L::rust, {"rust", "rs"}},
        {L::c, {"c", "h"}},
        {L::cpp, {"cpp", "c++", "cc", "cxx", "hpp", "hxx"}},
        {L::objectiveC, {"objective-c", "objc", "objectivec", "obj-c", "m", "mm"}},
        {L::java, {"java"}},
        {L::kotlin, {"kotlin", "kt", "kts"}},
        {L::ruby, {"ruby", "rb"}},
        {L::php, {"php"}},
        {L::css, {"css", "scss", "less"}},
        {L::html, {"html", "xml", "svg", "htm"}},
    };
    // Collects every key across all rows to check below that no key is listed for two languages.
    std::set<std::string> keys;
    for (const auto& [language, names] : table) {
        for (const auto& name : names) {
            keys.insert(name);
            EXPECT_EQ(MarkdownFenceLanguage::language(name), language) << name;
        }
    }
    // The rows list 66 names in total, so 66 distinct keys means no key appears twice.
    EXPECT_EQ(keys.size(), 66u);

    // language takes the whole info string: "c++ {.x}" reaches cpp through its first word, "c#" is
    // a valid word with no key, and "pythonic" shows that matching is by whole word, not by
    // prefix.
    const std::vector<std::pair<std::string, std::optional<L>>> infos = {
        {"JS", L::javascript},
        {"c++ {.x}", L::cpp},
        {"Objective-C", L::objectiveC},
        {"c#", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"text", std::nullopt},
        {"pythonic", std::nullopt},
    };
    for (const auto& [info, language] : infos) EXPECT_EQ(MarkdownFenceLanguage::language(info), language) << info;
}

TEST(SyntaxVocabularyTest, RawValuesAndClasses) {
    // allCases follows declaration order: swift first and html last, the same order as the table
    // above, with 20 cases matching its 20 rows.
    const auto languages = allCases<SyntaxLanguage>();
    ASSERT_EQ(languages.size(), 20u);
    EXPECT_EQ(rawValue(languages.front()), "swift");
    EXPECT_EQ(rawValue(SyntaxLanguage::objectiveC), "objective-c");
    EXPECT_EQ(rawValue(languages.back()), "html");
    EXPECT_EQ(fromRawValue<SyntaxLanguage>("objective-c"), SyntaxLanguage::objectiveC);
    // fromRawValue accepts only the exact raw text, so the enumerator's spelling is rejected.
    EXPECT_EQ(fromRawValue<SyntaxLanguage>("objectiveC"), std::nullopt);

    const std::vector<std::pair<SyntaxSlot, std::string>> slots = {
        {SyntaxSlot::plain, "tok-plain"},     {SyntaxSlot::comment, "tok-comment"},
        {SyntaxSlot::string, "tok-string"},   {SyntaxSlot::number, "tok-number"},
        {SyntaxSlot::keyword, "tok-keyword"}, {SyntaxSlot::identifier, "tok-identifier"},
    };
    EXPECT_EQ(allCases<SyntaxSlot>().size(), slots.size());
    for (const auto& [slot, css] : slots) EXPECT_EQ(cssClass(slot), css);
    // Raw values are case-sensitive.
    EXPECT_EQ(fromRawValue<SyntaxSlot>("Keyword"), std::nullopt);
}

}  // namespace
}  // namespace lirvex
