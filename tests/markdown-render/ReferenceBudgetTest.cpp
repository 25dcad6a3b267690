// Link references may not expand past their budget, the larger of the text's size and 100,000
// bytes: a text that could is refused by every parse, a text below it renders as before. The
// inputs stay a few kilobytes: one definition of about 2 KB, used a few dozen times.
#include "LirvexCore/LirvexCore.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

// The library alone, with no budget and the table extension attached: the judge of what a text
// really expands. Only for texts that expand a few hundred kilobytes at most.
std::string unboundedLibraryHTML(const std::string& markdown) {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* root = cmark_parser_finish(parser);
    const std::unique_ptr<char, decltype(&std::free)> html(
        cmark_render_html(root, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser)), &std::free);
    cmark_node_free(root);
    cmark_parser_free(parser);
    return html.get();
}

// A definition is no use of itself: the examples render whole, as the library renders them, and a
// reference used once is no more than its own definition.
TEST(MarkdownReferenceBudget, ADefinitionIsNoUseOfItself) {
    const std::string longDestination = "/" + std::string(41666, 'a');
    const std::string imageText = "![x]\n\n[x]: " + longDestination + "\n";
    EXPECT_FALSE(MarkdownReferenceBudget::exceeds(imageText));
    EXPECT_EQ(MarkdownRenderer().render(imageText),
              "<p class=\"lirvex-resource-flow\" data-lirvex-resource-count=\"1\" data-lirvex-image-count=\"1\" "
              "data-line=\"1\"><img src=\"" + longDestination + "\" alt=\"x\" /></p>\n");

    // 83 uses of a 1,000-byte destination copy 83,000 bytes, however the definitions are laid out.
    const std::string destination = "https://example.com/" + std::string(980, 'd');
    std::string uses;
    for (int i = 0; i < 83; ++i) uses += "[d] ";
    struct Layout {
        const char* name;
        std::string text;
    };
    const Layout layouts[] = {
        {"after the text", uses + "\n\n[d]: " + destination + "\n"},
        {"at the start", "[d]: " + destination + "\n\n" + uses + "\n"},
        {"right under a heading", "# Links\n[d]: " + destination + "\n\n" + uses + "\n"},
        {"a run of definitions", uses + "\n\n[e]: /e\n[d]: <" + destination + ">\n[f]: /f 'F'\n"},
        {"title on the next line", uses + "\n\n[d]: " + destination + "\n  \"Title\"\n[e]: /e\n"},
        {"CRLF lines", uses + "\r\n\r\n[d]: " + destination + "\r\n"},
        {"in a list item", "- " + uses + "\n\n  [d]: " + destination + "\n"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        EXPECT_FALSE(MarkdownReferenceBudget::exceeds(layout.text));
        EXPECT_EQ(countOf(unboundedLibraryHTML(layout.text), "<a href=\"" + destination + "\""), 83u);
        EXPECT_EQ(countOf(MarkdownRenderer().render(layout.text), "<a href=\"" + destination + "\""), 83u);
    }
}

// Meeting notes whose 23 pasted images are data URIs defined as references, each used once: 1.33 MB
// of destinations in a 1.4 MB file.
TEST(MarkdownReferenceBudget, ImagesDefinedAsReferencesRenderWhole) {
    std::string notes = "# Weekly meeting\n\n";
    std::string definitions;
    std::vector<std::string> images;
    for (int i = 0; i < 23; ++i) {
        const std::string number = std::to_string(i + 1);
        images.push_back("data:image/png;base64,iVBORw0KGgo" + std::string(57800, static_cast<char>('A' + i)));
        notes += "## Item " + number + "\n\n" + std::string(2800, 'n') + " said the chart shows it:\n\n![chart " +
                 number + "][image" + number + "]\n\n";
        definitions += "[image" + number + "]: " + images.back() + "\n";
    }
    const std::string text = notes + definitions;
    ASSERT_GT(text.size(), 1'390'000u);
    EXPECT_FALSE(MarkdownReferenceBudget::exceeds(text));
    const std::string html = MarkdownRenderer().render(text);
    for (const auto& image : images) EXPECT_EQ(countOf(html, "<img src=\"" + image + "\""), 1u);
}

// A `[label]:` the parser does not take for a definition is a use like any other: each of these,
// written 60 times under one 2,001-byte definition, is expanded 60 times by the library, so the
// budget refuses the text.
TEST(MarkdownReferenceBudget, ALabelThatDefinesNothingIsAUse) {
    struct Case {
        const char* name;
        std::string lines;
        const char* separator;
    };
    const Case cases[] = {
        {"after a paragraph's first line", "Text\n[a]: /u", "\n\n"},
        {"words after the destination", "[a]: /u and more", "\n\n"},
        {"a heading underline for a destination", "[a]:\n---", "\n\n"},
        {"a table's header row", "[a]: /u\n| - |", "\n\n"},
        {"a title read on past its escaped quote", "[a]: /u \"t\\\\\"", "\n"},
        {"a title with more after it", "[a]: /u \"t\" more", "\n\n"},
        {"a label after a bracket that opens nothing", "x][a]: /u", " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = budgetText(0);
        for (int i = 0; i < 60; ++i) text += c.lines + c.separator;
        EXPECT_GE(countOf(unboundedLibraryHTML(text), "<a href=\"" + budgetDestination + "\""), 60u);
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

    // Labels compare as the parser folds them, Chinese ones and those over two lines too: bracketed
    // words that name another label or none are free beside a long image used once.
    std::string notes = "![\xE5\x9B\xBE 1][\xE5\x9B\xBE" "1]\n\n";
    for (int i = 0; i < 500; ++i) notes += "[\xE6\xB3\xA8\xE6\x84\x8F] [wrapped\nwords] [\xE5\x9B\xBE 2] ";
    notes += "\n\n[\xE5\x9B\xBE" "1]: data:image/png;base64," + std::string(60000, 'Q') + "\n";
    EXPECT_FALSE(MarkdownReferenceBudget::exceeds(notes));
    EXPECT_EQ(countOf(MarkdownRenderer().render(notes), "<img src=\"data:image/png;base64,"), 1u);
}

}  // namespace
}  // namespace lirvex
