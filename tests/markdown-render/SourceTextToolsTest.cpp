// The operations that read a Markdown text without rendering it: the dialect repair, the heading
// outline and the reference reading text.
#include "LirvexCore/LirvexCore.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using MarkdownDialectRepair::QuoteAdjacentTableRepair;

// A repair puts a blank line between a quote line and a table header that follows it directly, and
// lists the original line number of each header it separated; text needing no repair answers
// nullopt.
TEST(MarkdownDialectRepairTest, QuoteAdjacentTables) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<QuoteAdjacentTableRepair> repair;
    };
    const std::vector<Case> cases = {
        {"quote then table", "> q\n| a | b |\n|---|---|\n| 1 | 2 |\n",
         QuoteAdjacentTableRepair{"> q\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", {2}}},
        {"alignment colons and indented quote", "text\n   > q\n|a|b|\n| :-- | --: |",
         QuoteAdjacentTableRepair{"text\n   > q\n\n|a|b|\n| :-- | --: |", {3}}},
        {"inside a backtick fence", "```\n> q\n| a | b |\n|---|---|\n```\n", std::nullopt},
        {"after the closing fence", "```\n> q\n| a |\n|---|\n```\n> q\n| a |\n|---|\n",
         QuoteAdjacentTableRepair{"```\n> q\n| a |\n|---|\n```\n> q\n\n| a |\n|---|\n", {7}}},
        {"tildes do not close backticks", "```\n~~~\n> q\n| a |\n|---|\n", std::nullopt},
        {"four spaces are no quote", "    > q\n| a |\n|---|\n", std::nullopt},
        {"header without leading pipe", "> q\na | b\n|---|---|\n", std::nullopt},
        {"cell counts differ", "> q\n| a | b |\n|---|\n", std::nullopt},
        {"delimiter cell of colons", "> q\n| a | b |\n|---|:|\n", std::nullopt},
        {"delimiter without dash", "> q\n| a |\n| : |\n", std::nullopt},
        {"header row is a quote line", "> q\n> | a |\n|---|\n", std::nullopt},
        {"delimiter row is a quote line", "> q\n| a |\n> |---|\n", std::nullopt},
        {"no room for the delimiter", "> q\n| a |", std::nullopt},
        {"carriage returns", "> q\r\n| a | b |\r\n|---|---|\r\n",
         QuoteAdjacentTableRepair{"> q\r\n\r\n| a | b |\r\n|---|---|\r\n", {2}}},
        {"escaped pipe in a header cell", "> q\n| a \\| b |\n|---|\n",
         QuoteAdjacentTableRepair{"> q\n\n| a \\| b |\n|---|\n", {2}}},
        {"two repair points", "> a\n| x |\n|---|\n\n> b\n| y |\n| - |\n",
         QuoteAdjacentTableRepair{"> a\n\n| x |\n|---|\n\n> b\n\n| y |\n| - |\n", {2, 6}}},
        {"ideographic spaces trimmed", "> q\n\u3000| a |\u3000\n|---|\n",
         QuoteAdjacentTableRepair{"> q\n\n\u3000| a |\u3000\n|---|\n", {2}}},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MarkdownDialectRepair::repairQuoteAdjacentTables(c.text), c.repair) << c.name;
    }
}

// The repaired text parses into a quote and a table of its own.
TEST(MarkdownDialectRepairTest, RepairedTextParsesTheTable) {
    // Without the inserted blank line the header row would continue the quote, so here the parse
    // holds a block quote followed by its own table.
    const auto repair = MarkdownDialectRepair::repairQuoteAdjacentTables("> q\n| a | b |\n|---|---|\n");
    ASSERT_TRUE(repair);
    auto parse = MarkdownRenderer::parse(repair->text);
    ASSERT_TRUE(parse);
    cmark_node* quote = cmark_node_first_child(parse->root());
    EXPECT_STREQ(cmark_node_get_type_string(quote), "block_quote");
    EXPECT_STREQ(cmark_node_get_type_string(cmark_node_next(quote)), "table");
}

// Each item is {level, text, line}; inline markup is flattened to its text, raw HTML tags are
// dropped, trailing ideographic spaces are trimmed, setext lines are joined by a space, and
// headings inside quotes and list items count.
TEST(MarkdownOutlineTest, Extract) {
    struct Case {
        const char* markdown;
        std::vector<OutlineItem> items;
    };
    const std::vector<Case> cases = {
        {"# Title\n", {{1, "Title", 1}}},
        {"\nSub\n---\n", {{2, "Sub", 2}}},
        {"## *Em* `code` [link](x) ![pic](p.png)\n", {{2, "Em code link pic", 1}}},
        {"#\n", {{1, "", 1}}},
        {"# Title\u3000\n", {{1, "Title", 1}}},
        {"# a <b>c</b>\n", {{1, "a c", 1}}},
        {"Two\nlines\n===\n", {{1, "Two lines", 1}}},
        {"> # Quoted\n\n- ### In a list\n", {{1, "Quoted", 1}, {3, "In a list", 3}}},
        {"No headings\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(MarkdownOutline::extract(c.markdown), c.items) << c.markdown;
}

// Parsed without extensions: a table does not exist there, while the renderer's own tree has one.
TEST(MarkdownOutlineTest, ExtractFromTheRenderersTree) {
    const std::string markdown = "| a |\n|---|\n# After\n";
    auto parse = MarkdownRenderer::parse(markdown);
    ASSERT_TRUE(parse);
    EXPECT_EQ(MarkdownOutline::extract(parse->root()), (std::vector<OutlineItem>{{1, "After", 3}}));
    EXPECT_EQ(MarkdownOutline::extract(markdown), (std::vector<OutlineItem>{{1, "After", 3}}));
    // "|---|" holds pipes, so it is no setext underline and the text yields no heading.
    EXPECT_EQ(MarkdownOutline::extract("Text\n| a |\n|---|\n"), (std::vector<OutlineItem>{}));
}

TEST(MarkdownOutlineTest, CurrentIndex) {
    const std::vector<OutlineItem> outline{{1, "a", 1}, {2, "b", 5}, {2, "c", 9}};
    struct Case {
        std::int64_t topLine;
        std::optional<std::size_t> index;
    };
    for (const Case c : {Case{0, std::nullopt}, Case{1, 0}, Case{4, 0}, Case{5, 1}, Case{100, 2}}) {
        EXPECT_EQ(MarkdownOutline::currentIndex(outline, c.topLine), c.index) << c.topLine;
    }
    EXPECT_EQ(MarkdownOutline::currentIndex({}, 10), std::nullopt);
}

TEST(ReferenceMarkdownRendererTest, ProfilesAndReadingText) {
    // The document profile allows all four capabilities and the read-only reference profile allows
    // none of them.
    for (auto [profile, allowed] : {std::pair{MarkdownRenderProfile::document, true},
                                    std::pair{MarkdownRenderProfile::referenceReadOnly, false}}) {
        EXPECT_EQ(allowsRawHTML(profile), allowed);
        EXPECT_EQ(allowsWriteBack(profile), allowed);
        EXPECT_EQ(allowsSubresources(profile), allowed);
        EXPECT_EQ(allowsTaskMutation(profile), allowed);
    }
    struct Case {
        const char* markdown;
        const char* text;
    };
    // Reading text separates blocks and list items by a blank line, turns a soft break into a
    // space and a hard break into a newline, keeps only a link's text, and drops a code fence's
    // closing newline.
    const Case cases[] = {
        {"# Title\n\nSome *emphasis* and [a link](https://x.org).\n", "Title\n\nSome emphasis and a link."},
        {"- one\n- **two**\n\n> quoted `code`\n", "one\n\ntwo\n\nquoted code"},
        {"soft\nbreak  \nhard\n", "soft break\nhard"},
        {"```\ncode\n```\n", "code"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto content = ReferenceMarkdownRenderer::render(c.markdown, MarkdownRenderProfile::referenceReadOnly);
        EXPECT_EQ(content, (ReferenceMarkdownContent{c.text, MarkdownRenderProfile::referenceReadOnly})) << c.markdown;
    }
}

}  // namespace
}  // namespace lirvex
