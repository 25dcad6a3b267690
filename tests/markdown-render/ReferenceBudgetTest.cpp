// Link references may not expand past their budget, the larger of the text's size and 100,000
// bytes: a text that could is refused by every parse, a text below it renders as before. The
// inputs stay a few kilobytes: one definition of about 2 KB, used a few dozen times.
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <string>

namespace lirvex {
namespace {

const std::string budgetDestination = "https://example.com/" + std::string(1981, 'x');

// A definition of `label` with the 2,001-byte destination, then `uses` copies of `use` on one line.
std::string budgetText(int uses, const std::string& use = "[a]", const std::string& label = "a") {
    std::string text = "[" + label + "]: " + budgetDestination + "\n\n";
    for (int i = 0; i < uses; ++i) text += use + " ";
    return text + "\n";
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// 60 uses copy 60 × 2,001 = 120,060 bytes of destination, past the 100,000 bytes a 2 KB text may.
TEST(MarkdownReferenceBudget, ExpansionPastTheBudgetIsRefusedByEveryParse) {
    const std::string text = "# Title [a]\n\n" + budgetText(60);
    EXPECT_TRUE(MarkdownReferenceBudget::exceeds(text));
    EXPECT_EQ(MarkdownRenderer().render(text), "");
    EXPECT_TRUE(MarkdownRenderer().renderBlocks(text).empty());
    EXPECT_FALSE(MarkdownRenderer::parse(text).has_value());
    EXPECT_TRUE(MarkdownOutline::extract(text).empty());
    EXPECT_EQ(ReferenceMarkdownRenderer::render(text, MarkdownRenderProfile::document).text, text);
}

// 40 uses copy 80,040 bytes: under the budget, every use is a link to the whole destination.
TEST(MarkdownReferenceBudget, ExpansionUnderTheBudgetRendersAsBefore) {
    const std::string text = budgetText(40);
    EXPECT_FALSE(MarkdownReferenceBudget::exceeds(text));
    const std::string link = "<a href=\"" + budgetDestination + "\">a</a>";
    EXPECT_EQ(countOf(MarkdownRenderer().render(text), link), 40u);
    EXPECT_EQ(countOf(MarkdownRenderer().renderBlocks(text).at(0), link), 40u);
    EXPECT_TRUE(MarkdownRenderer::parse(text).has_value());
}

// A longer text may expand more: 60 uses under 200 KB of prose stay within that text's budget.
TEST(MarkdownReferenceBudget, TheBudgetGrowsWithTheText) {
    std::string prose;
    while (prose.size() < 200000) prose += "Plain words that only make the text longer.\n\n";
    const std::string text = prose + budgetText(60);
    EXPECT_FALSE(MarkdownReferenceBudget::exceeds(text));
    EXPECT_EQ(countOf(MarkdownRenderer().render(text), "<a href=\"" + budgetDestination + "\">"), 60u);
}

// Every way of naming the definition counts, however the label is written: the parser folds
// case (also beyond ASCII), joins white space and takes the label after the link text.
TEST(MarkdownReferenceBudget, EveryFormOfUseCounts) {
    struct Case {
        const char* name;
        std::string use;
        std::string label;
    };
    const Case cases[] = {
        {"shortcut, other case", "[A]", "a"},
        {"collapsed", "[a][]", "a"},
        {"full", "[text][a]", "a"},
        {"image", "![alt][a]", "a"},
        {"white space inside", "[ one   two ]", "One Two"},
        {"Chinese label", "[\xE9\x93\xBE\xE6\x8E\xA5]", "\xE9\x93\xBE\xE6\x8E\xA5"},
        {"Kelvin sign folds to k", "[k]", "\xE2\x84\xAA"},
        {"label over two lines", "[one\ntwo]", "one two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = budgetText(60, c.use, c.label);
        EXPECT_TRUE(MarkdownReferenceBudget::exceeds(text));
        EXPECT_EQ(MarkdownRenderer().render(text), "");
    }
}

// However the definition is written, its whole destination and title count (each of these
// expands to about 120 KB with the cmark-gfm command).
TEST(MarkdownReferenceBudget, EveryFormOfDefinitionCounts) {
    const std::string x(1981, 'x');
    const std::pair<const char*, std::string> definitions[] = {
        {"pointed, with an escaped >", "[a]: <https://example.com/\\>" + x + ">"},
        {"long title", "[a]: /u \"" + x + "\""},
        {"title over two lines", "[a]: /u\n\"" + x.substr(0, 900) + "\n" + x.substr(0, 1100) + "\""},
        {"destination on the next line", "[a]:\nhttps://example.com/" + x},
        {"inside a quote", "> [a]: https://example.com/" + x},
    };
    for (const auto& [name, definition] : definitions) {
        SCOPED_TRACE(name);
        std::string text = definition + "\n\n";
        for (int i = 0; i < 60; ++i) text += "[a] ";
        EXPECT_TRUE(MarkdownReferenceBudget::exceeds(text));
        EXPECT_EQ(MarkdownRenderer().render(text), "");
    }
}

// Brackets that name no definition cost nothing: many inline links and other labels beside one
// long definition stay far under the budget.
TEST(MarkdownReferenceBudget, BracketsThatNameNoDefinitionAreFree) {
    std::string text = budgetText(1);
    for (int i = 0; i < 2000; ++i) text += "[link " + std::to_string(i) + "](https://example.org/" + std::to_string(i) + ") [b] ";
    EXPECT_FALSE(MarkdownReferenceBudget::exceeds(text));
    EXPECT_EQ(countOf(MarkdownRenderer().render(text), "<a href=\"https://example.org/"), 2000u);
}

}  // namespace
}  // namespace lirvex
