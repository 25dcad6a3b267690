// The renderer's entry points and passes: golden HTML written by hand for each pass, and the
// passes one by one on small trees.
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirvex {
namespace {

// Reads a file by name from the test data directory, whole, as a string.
std::string fixture(const std::string& name) { return test::TempDir::read(std::string(LIRVEX_TEST_DATA_DIR) + "/" + name); }

// Concatenates fragments with no separator, so each fragment must carry its own trailing newline
// for the join to match the whole render.
std::string joined(const std::vector<std::string>& fragments) {
    std::string all;
    for (const auto& fragment : fragments) all += fragment;
    return all;
}

// Each fixture exercises one pass; its expected HTML is written by hand. Split into top-level
// blocks, the same document gives the same HTML fragment by fragment.
TEST(MarkdownRenderTest, GoldenFixturesForEachPass) {
    // Each name pairs a .md input with a hand-written .html file; SCOPED_TRACE labels any failure
    // with the fixture's name.
    for (const char* name : {"highlights", "resources", "emphasis", "fences", "code"}) {
        SCOPED_TRACE(name);
        const std::string markdown = fixture(std::string(name) + ".md");
        const std::string expected = fixture(std::string(name) + ".html");
        EXPECT_EQ(MarkdownRenderer().render(markdown), expected);
        EXPECT_EQ(joined(MarkdownRenderer().renderBlocks(markdown)), expected);
    }
}

// Empty text renders to an empty string and to no blocks at all, not to one empty block.
TEST(MarkdownRenderTest, EmptyTextAndBlocks) {
    EXPECT_EQ(MarkdownRenderer().render(""), "");
    EXPECT_TRUE(MarkdownRenderer().renderBlocks("").empty());

    const auto blocks = MarkdownRenderer().renderBlocks("# One\n\n- a\n- b\n\n![i](i.png)\n");
    EXPECT_EQ(blocks, (std::vector<std::string>{
                          "<h1 data-line=\"1\">One</h1>\n",
                          "<ul data-line=\"3\">\n<li data-line=\"3\">a</li>\n<li data-line=\"4\">b</li>\n</ul>\n",
                          "<p class=\"lirvex-resource-flow\" data-lirvex-resource-count=\"1\" "
                          "data-lirvex-image-count=\"1\" data-line=\"6\"><img src=\"i.png\" alt=\"i\" /></p>\n",
                      }));
}

TEST(MarkdownRenderTest, NoSourcePositionsAreLeft) {
    // The text holds a table, a quote inside an ordered list item, a thematic break, raw HTML and
    // a footnote, so every kind of block must have its positions rewritten.
    const std::string html = MarkdownRenderer().render(
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n1. x\n\n   > y\n\n---\n\n<div>raw</div>\n\nText[^n]\n\n[^n]: Note\n");
    EXPECT_EQ(html.find("data-sourcepos"), std::string::npos) << html;
    EXPECT_NE(html.find("<table data-line=\"1\">"), std::string::npos) << html;
    EXPECT_NE(html.find("<blockquote data-line=\"7\">\n<p data-line=\"7\">y</p>"), std::string::npos) << html;
}

TEST(MarkdownRenderTest, IllFormedUTF8ComesOutReplaced) {
    // The lone 0xFF byte becomes U+FFFD, written as the UTF-8 bytes EF BF BD, while the
    // surrounding text is untouched.
    EXPECT_EQ(MarkdownRenderer().render("a\xff" "b\n"), "<p data-line=\"1\">a\xEF\xBF\xBD" "b</p>\n");
}

// An attribute is rewritten only when digits follow the opening quote, a colon follows the digits
// and a closing quote follows later; any other shape is copied unchanged.
TEST(MarkdownRenderTest, SourcePositionRewrite) {
    struct Case {
        const char* html;
        const char* expected;
    };
    const Case cases[] = {
        {"<p data-sourcepos=\"3:1-5:12\">x</p>", "<p data-line=\"3\">x</p>"},
        {"<p data-sourcepos=\"12:4-12:9\"><a data-sourcepos=\"7:1-7:2\">", "<p data-line=\"12\"><a data-line=\"7\">"},
        {"<p data-sourcepos=\":1-5:12\">", "<p data-sourcepos=\":1-5:12\">"},       // no digits
        {"<p data-sourcepos=\"3\">", "<p data-sourcepos=\"3\">"},                   // no colon
        {"<p data-sourcepos=\"3x:1\">", "<p data-sourcepos=\"3x:1\">"},             // other byte first
        {"<p data-sourcepos=\"3:1-5:12", "<p data-sourcepos=\"3:1-5:12"},           // no closing quote
        {"data-sourcepos=\"", "data-sourcepos=\""},
        {"ddata-sourcepos=\"1:1\"d", "ddata-line=\"1\"d"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MarkdownRenderer::rewriteSourcePositions(c.html), c.expected) << c.html;
}

// Each range is {location, length} in UTF-16 units and covers both markers, so for "a ==b== c" the
// pair starts at 2 and spans "==b==", 5 units.
TEST(MarkdownRenderTest, HighlightPairs) {
    struct Case {
        std::u16string text;
        std::vector<NSRange> pairs;
    };
    const std::vector<Case> cases = {
        {u"a ==b== c", {{2, 5}}},
        {u"==a== and ==b==", {{0, 5}, {10, 5}}},
        {u"====", {}},
        {u"==x", {}},
        {u"==a== ==== ==b==", {{0, 5}}},
        {u"===b=== c", {}},
        {u"=a==", {}},
        {u"==\u4E2D==", {{0, 5}}},
        // Markers must hug the marked text: comparisons in prose are no highlights.
        {u"prefer === to == here", {}},
        {u"u == 0 and v == 1", {}},
        {u"a === b || c === d", {}},
        {u"x = a === b, ==y==", {{13, 5}}},
        {u"== a== and ==b ==", {}},
        {u"==a\u3000==", {}},
        {u"==a==\t==b==", {{0, 5}, {6, 5}}},
        // A marker is exactly two signs, and none stands inside a word: quoted and unspaced
        // operators in changelogs and code are no highlights.
        {u"use '===' instead of '=='", {}},
        {u"from '==' to '==='", {}},
        {u"if (a==\"x\"||b==\"y\")", {}},
        {u"a==b== c", {}},
        {u"==a==b c", {}},
        {u"\u00E9==x== y", {}},
        {u"\U0001D400==x== y", {}},
        // Chinese and Japanese put no spaces between words: their marks stand between ideographs.
        {u"\u8FD9\u662F==\u91CD\u70B9==\u5185\u5BB9", {{2, 6}}},
        {u"\U00020000==x==\U00020000", {{2, 5}}},
        {u"\u30C6\u30B9\u30C8==x==\u3067\u3059", {{3, 5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(MarkdownRenderer::highlightPairs(c.text), c.pairs);
    // Whole renders agree with the pair search: text with no pair comes out exactly as written,
    // and only a valid pair in a line becomes a mark element.
    EXPECT_EQ(MarkdownRenderer().render("a ===b=== c\n"), "<p data-line=\"1\">a ===b=== c</p>\n");
    EXPECT_EQ(MarkdownRenderer().render("use '===' instead of '=='\n"),
              "<p data-line=\"1\">use '===' instead of '=='</p>\n");
    EXPECT_EQ(MarkdownRenderer().render("prefer === to == here\n"), "<p data-line=\"1\">prefer === to == here</p>\n");
    EXPECT_EQ(MarkdownRenderer().render("u == 0 and v == 1\n"), "<p data-line=\"1\">u == 0 and v == 1</p>\n");
    EXPECT_EQ(MarkdownRenderer().render("==a== and u == 0\n"), "<p data-line=\"1\"><mark>a</mark> and u == 0</p>\n");
    // "x==y" has no highlight pair, yet the marker test still answers true for two adjacent signs;
    // "x=y=z", with single signs, answers false.
    EXPECT_TRUE(MarkdownRenderer::containsHighlightMarker("x==y"));
    EXPECT_FALSE(MarkdownRenderer::containsHighlightMarker("x=y=z"));
}

// A table cell cannot hold a custom node: the highlight and the emphasis tag are left out there,
// and the cell keeps its text exactly.
TEST(MarkdownRenderTest, PassesTheTreeRefusesLeaveTheTextAsItWas) {
    // Inside a table cell the highlight stays as its literal "==a==", and the emphasis renders as
    // plain em with no lang attribute.
    EXPECT_EQ(MarkdownRenderer().render("| ==a== | *中文* |\n|---|---|\n"),
              "<table data-line=\"1\">\n<thead>\n<tr data-line=\"1\">\n<th data-line=\"1\">==a==</th>\n"
              "<th data-line=\"1\"><em>中文</em></th>\n</tr>\n</thead>\n</table>\n");
}

// Kana, alone or mixed with ideographs, gives "ja"; ideographs alone, including U+20000, give
// "zh"; Latin and Hangul give no language.
TEST(MarkdownRenderTest, EmphasisLanguage) {
    struct Case {
        const char* markdown;
        std::optional<std::string> language;
    };
    const Case cases[] = {
        {"*ひらがな*", "ja"}, {"*カタカナ*", "ja"}, {"*中文*", "zh"}, {"*漢字かな*", "ja"},
        {"*Latin*", std::nullopt}, {"*\xF0\xA0\x80\x80*", "zh"},  // U+20000
        {"*한국어*", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parse = MarkdownRenderer::parse(c.markdown);
        ASSERT_TRUE(parse);
        // The document's first child is the paragraph, and its first child is the emphasis node
        // under test.
        cmark_node* emphasis = cmark_node_first_child(cmark_node_first_child(parse->root()));
        ASSERT_EQ(cmark_node_get_type(emphasis), CMARK_NODE_EMPH) << c.markdown;
        EXPECT_EQ(MarkdownRenderer::emphasisLanguage(emphasis), c.language) << c.markdown;
    }
}

// The second paragraph holds three resources, two images and one PDF link, which the count
// attributes report as 3 and 2.
TEST(MarkdownRenderTest, ResourceParagraphAttributesInBothForms) {
    const std::string attributes =
        "class=\"lirvex-resource-flow\" data-lirvex-resource-count=\"3\" data-lirvex-image-count=\"2\"";
    auto parse = MarkdownRenderer::parse("Text\n\n![a](a.png) ![b](b.png)\n[c](c.pdf)\n");
    ASSERT_TRUE(parse);
    cmark_node* text = cmark_node_first_child(parse->root());
    cmark_node* resources = cmark_node_next(text);
    EXPECT_EQ(MarkdownRenderer::resourceFlowAttributes(text), std::nullopt);
    EXPECT_EQ(MarkdownRenderer::resourceFlowAttributes(resources), attributes);

    // Block form: the first "<p " gains the attributes, else the first "<p>"; else nothing changes.
    EXPECT_EQ(MarkdownRenderer::markResourceFlowParagraph("<p data-line=\"3\">x</p>", resources),
              "<p " + attributes + " data-line=\"3\">x</p>");
    EXPECT_EQ(MarkdownRenderer::markResourceFlowParagraph("<p>x</p>", resources), "<p " + attributes + ">x</p>");
    EXPECT_EQ(MarkdownRenderer::markResourceFlowParagraph("<div>x</div>", resources), "<div>x</div>");
    // A paragraph that is not a resource flow leaves its HTML unchanged even when the HTML
    // contains a paragraph tag.
    EXPECT_EQ(MarkdownRenderer::markResourceFlowParagraph("<p data-line=\"1\">x</p>", text), "<p data-line=\"1\">x</p>");

    // Whole-document form: each entry's own line, the closing quote included, so line 3 is not 30.
    const auto entries = MarkdownRenderer::resourceParagraphEntries(parse->root());
    ASSERT_EQ(entries, (std::vector<MarkdownResourceParagraphEntry>{{3, attributes}}));
    EXPECT_EQ(MarkdownRenderer::markResourceFlowParagraphs("<p data-line=\"30\">a</p><p data-line=\"3\">b</p>", entries),
              "<p data-line=\"30\">a</p><p " + attributes + " data-line=\"3\">b</p>");
    EXPECT_EQ(MarkdownRenderer::markResourceFlowParagraphs("<p data-line=\"4\">a</p>", entries), "<p data-line=\"4\">a</p>");
}

// A line of an ordinary paragraph that holds a candidate image or relative link is wrapped in a
// span carrying that line's own counts, here one resource and one image.
TEST(MarkdownRenderTest, ResourceFlowLines) {
    struct Case {
        const char* markdown;
        const char* expected;
    };
    const std::string span1 = "<span class=\"lirvex-resource-flow\" data-lirvex-resource-count=\"1\" data-lirvex-image-count=\"1\">";
    const Case cases[] = {
        // Two qualifying lines apart: two spans.
        {"![a](a.png)\ntext\n![b](b.png)\n",
         "<p data-line=\"1\">SPAN<img src=\"a.png\" alt=\"a\" /></span>\ntext\nSPAN<img src=\"b.png\" alt=\"b\" /></span></p>\n"},
        // An https link is no candidate, so its line does not qualify.
        {"text\n[a](https://x.org/a.pdf)\n", "<p data-line=\"1\">text\n<a href=\"https://x.org/a.pdf\">a</a></p>\n"},
        // An image inside emphasis is no candidate.
        {"text\n*![a](a.png)*\n", "<p data-line=\"1\">text\n<em><img src=\"a.png\" alt=\"a\" /></em></p>\n"},
        // A list item's marker stands on the first line; its following lines qualify.
        {"- ![a](a.png)\n  text\n  ![b](b.png)\n",
         "<ul data-line=\"1\">\n<li data-line=\"1\"><img src=\"a.png\" alt=\"a\" />\ntext\nSPAN<img src=\"b.png\" alt=\"b\" /></span></li>\n</ul>\n"},
    };
    for (const auto& c : cases) {
        std::string expected = c.expected;
        // Each SPAN placeholder becomes the full span opening; the search restarts from the
        // beginning each time and terminates because the span text has no uppercase "SPAN".
        for (auto at = expected.find("SPAN"); at != std::string::npos; at = expected.find("SPAN")) expected.replace(at, 4, span1);
        EXPECT_EQ(MarkdownRenderer().render(c.markdown), expected) << c.markdown;
    }
}

// Runs the renderer's passes by hand in order: highlights on the UTF-16 text with source
// coordinates, emphasis language tagging, library HTML output with the renderer's options and
// extensions, then the source-position rewrite.
TEST(MarkdownRenderTest, PassesRunOnTheirOwn) {
    const std::string markdown = "a ==b== *中文*\n";
    auto parse = MarkdownRenderer::parse(markdown);
    ASSERT_TRUE(parse);
    const MarkdownSourceCoordinates coordinates(markdown);
    MarkdownRenderer::applyHighlights(parse->root(), Unicode::toUTF16(markdown), coordinates);
    MarkdownRenderer::tagEmphasisLanguage(parse->root());
    char* html = cmark_render_html_with_mem(parse->root(), MarkdownRenderer::options, parse->extensions(),
                                            cmark_get_default_mem_allocator());
    ASSERT_NE(html, nullptr);
    const std::string rendered = MarkdownRenderer::rewriteSourcePositions(html);
    // The library's HTML came from its default allocator, so plain free releases it.
    free(html);
    EXPECT_EQ(rendered, "<p data-line=\"1\">a <mark>b</mark> <em lang=\"zh\">中文</em></p>\n");
    EXPECT_TRUE(MarkdownRenderer::isInsideCode(nullptr) == false);
}

TEST(MarkdownRenderTest, CodeHighlightingAnchorsOnItsOwnBlock) {
    // The paragraph and the unhighlighted block hold the escaped text of the python block; only the
    // python block's own code element receives the tokens.
    const std::string markdown = "<pre><code>x = 1\n</code></pre>\n\n```\nx = 1\n```\n\n```python\nx = 1\n```\n";
    // The raw HTML block is not touched, and the plain fence has no language to highlight; only
    // the python fence's code element gains token spans.
    EXPECT_EQ(MarkdownRenderer().render(markdown),
              "<pre><code>x = 1\n</code></pre>\n"
              "<pre data-line=\"4\"><code>x = 1\n</code></pre>\n"
              "<pre data-line=\"8\"><code class=\"language-python\">x = <span class=\"tok-number\">1</span>\n</code></pre>\n");
    // Over the tokenizer's limits the code stays as the library wrote it.
    std::string big = "```python\n";
    // Five hundred lines of python push the block past the tokenizer's limits, so no token class
    // appears in the output.
    for (int i = 0; i < 500; ++i) big += "x = 1\n";
    big += "```\n";
    EXPECT_EQ(MarkdownRenderer().render(big).find("tok-"), std::string::npos);
}

// A paragraph classifies only when every item in it is a resource; any word, emphasis, web, anchor
// or mail link, or empty link makes it unclassified, and headings and code blocks are no
// paragraphs.
TEST(MarkdownResourceNodeClassificationTest, Paragraphs) {
    struct Case {
        const char* markdown;
        std::optional<std::vector<std::string>> items;  // "image", "linked image" or "attachment"
    };
    const Case cases[] = {
        {"![a](a.png)", std::vector<std::string>{"image"}},
        {"[![a](a.png)](https://x.org)", std::vector<std::string>{"linked image"}},
        {"![a](a.png)\n![b](b.png)  \n[r](docs/r.pdf)", std::vector<std::string>{"image", "image", "attachment"}},
        {"[f](file:///tmp/f.txt)", std::vector<std::string>{"attachment"}},
        {"[f](<my file.pdf>)", std::vector<std::string>{"attachment"}},
        {"[f](http://[bad)", std::vector<std::string>{"attachment"}},
        {"[![a](a.png) more](docs/x)", std::vector<std::string>{"attachment"}},
        {"![a](a.png) word", std::nullopt},
        {"*![a](a.png)*", std::nullopt},
        {"![a](a.png) [s](https://x.org)", std::nullopt},
        {"![a](a.png) [s](#top)", std::nullopt},
        {"![a](a.png) [s](mailto:a@b.c)", std::nullopt},
        {"[s]()", std::nullopt},
        {"# ![a](a.png)", std::nullopt},
        {"```\n![a](a.png)\n```", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parse = MarkdownRenderer::parse(c.markdown);
        ASSERT_TRUE(parse);
        cmark_node* block = cmark_node_first_child(parse->root());
        const auto classification = MarkdownResourceNodeClassification::classify(block);
        ASSERT_EQ(classification.has_value(), c.items.has_value()) << c.markdown;
        if (!classification) continue;
        std::vector<std::string> kinds;
        for (const auto& item : classification->items) {
            if (const auto* image = std::get_if<MarkdownResourceNodeClassification::ImageNode>(&item)) {
                EXPECT_EQ(cmark_node_get_type(image->image), CMARK_NODE_IMAGE);
                EXPECT_EQ(cmark_node_parent(image->source), block);
                // The source is the paragraph's direct child: the outer link for a linked image,
                // otherwise the image itself.
                if (image->outerLink) EXPECT_EQ(image->source, image->outerLink);
                else EXPECT_EQ(image->source, image->image);
                kinds.push_back(image->outerLink ? "linked image" : "image");
            } else {
                EXPECT_EQ(cmark_node_get_type(std::get<MarkdownResourceNodeClassification::Attachment>(item).node),
                          CMARK_NODE_LINK);
                kinds.push_back("attachment");
            }
        }
        EXPECT_EQ(kinds, *c.items) << c.markdown;
    }

    // Nested paragraphs are classified like any other; the list item itself is not a paragraph.
    auto parse = MarkdownRenderer::parse("> ![a](a.png)\n\n- x\n\n  ![b](b.png)\n");
    // The quote's paragraph classifies like a top-level one, while the list item itself does not;
    // the item's last child paragraph does.
    cmark_node* quote = cmark_node_first_child(parse->root());
    EXPECT_TRUE(MarkdownResourceNodeClassification::classify(cmark_node_first_child(quote)));
    cmark_node* item = cmark_node_first_child(cmark_node_next(quote));
    EXPECT_FALSE(MarkdownResourceNodeClassification::classify(item));
    EXPECT_TRUE(MarkdownResourceNodeClassification::classify(cmark_node_last_child(item)));
}

}  // namespace
}  // namespace lirvex
