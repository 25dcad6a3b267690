/*
 * Checks the renderer's parser setup and escaping. The parser configuration is one shared object
 * that names the schema, the linked cmark-gfm version and the extensions in attachment order. The
 * parse result owns its tree, keeps source positions, and hands that ownership over when moved.
 * escapeHTML gives the same result for UTF-8 and UTF-16 input.
 */
#include "LirvexCore/LirvexCore.h"

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirvex {
namespace {

// The order of the extension names is part of the expected value, so reordering them in the
// configuration fails here as well as in the attachment test below.
TEST(MarkdownRendererTest, ParserConfigurationCarriesTheLinkedLibrarysVersion) {
    const auto& configuration = MarkdownRenderer::parserConfiguration();
    EXPECT_EQ(configuration.schemaVersion, 5);
    EXPECT_EQ(configuration.libraryVersion, std::string(cmark_version_string()));
    EXPECT_EQ(configuration.extensions,
              (std::vector<std::string>{"table", "strikethrough", "tasklist", "autolink", "tagfilter"}));
    // Comparing addresses rather than contents proves each call returns the same stored object,
    // not an equal copy.
    EXPECT_EQ(&configuration, &MarkdownRenderer::parserConfiguration()) << "built once";
}

// The release that bounds the published polynomial-time texts, and two of the ways its output
// differs from the one before: nested strong emphasis is not doubled, and a paragraph whose lines
// were once refused as a table header is not read again as one at every later delimiter row.
TEST(MarkdownRendererTest, LinksTheParserReleaseThatBoundsPolynomialTexts) {
    // Pins the exact library release. Both render checks below depend on how that release parses,
    // so a different release can fail them.
    EXPECT_EQ(std::string(cmark_version_string()), "0.29.0.gfm.13");
    // Four underscores on each side produce a single strong element, not one nested inside
    // another.
    EXPECT_EQ(MarkdownRenderer().render("____bold____\n"), "<p data-line=\"1\"><strong>bold</strong></p>\n");
    // Each of the two delimiter rows fails to turn the lines above it into a table, so the whole
    // input stays one paragraph.
    EXPECT_EQ(MarkdownRenderer().render("a|b\n-|\nc|d\n-|-\n"), "<p data-line=\"1\">a|b\n-|\nc|d\n-|-</p>\n");
}

TEST(MarkdownRendererTest, ParseAttachesTheExtensionsInOrder) {
    auto parse = MarkdownRenderer::parse("| a |\n| - |\n\n~~gone~~ www.example.com\n\n- [x] done\n");
    ASSERT_TRUE(parse.has_value());
    std::vector<void*> attached;
    // The parse exposes its attached extensions as a cmark linked list. Comparing the data
    // pointers with the registered extensions looked up by name checks both which extensions are
    // attached and their order.
    for (cmark_llist* item = parse->extensions(); item; item = item->next) attached.push_back(item->data);
    std::vector<void*> expected;
    for (const auto& name : MarkdownRenderer::parserConfiguration().extensions) {
        expected.push_back(cmark_find_syntax_extension(name.c_str()));
    }
    EXPECT_EQ(attached, expected);

    std::vector<std::string> blocks;
    for (cmark_node* node = cmark_node_first_child(parse->root()); node; node = cmark_node_next(node)) {
        blocks.push_back(cmark_node_get_type_string(node));
    }
    // The three top-level nodes show that the table, strikethrough/autolink and tasklist input
    // each produced its own block.
    EXPECT_EQ(blocks, (std::vector<std::string>{"table", "paragraph", "list"}));
    cmark_node* paragraph = cmark_node_next(cmark_node_first_child(parse->root()));
    EXPECT_STREQ(cmark_node_get_type_string(cmark_node_first_child(paragraph)), "strikethrough");
    EXPECT_STREQ(cmark_node_get_type_string(cmark_node_last_child(paragraph)), "link");
}

TEST(MarkdownRendererTest, ParseKeepsSourcePositionsAndFootnotes) {
    auto parse = MarkdownRenderer::parse("Text[^1]\n\n[^1]: note\n");
    ASSERT_TRUE(parse.has_value());
    cmark_node* paragraph = cmark_node_first_child(parse->root());
    // cmark lines are 1-based, so the first paragraph starts at 1.
    EXPECT_EQ(cmark_node_get_start_line(paragraph), 1);
    // The "[^1]" becomes a footnote reference only because footnotes are enabled in the parse
    // options.
    EXPECT_EQ(cmark_node_get_type(cmark_node_last_child(paragraph)), CMARK_NODE_FOOTNOTE_REFERENCE);

    // Empty input still parses successfully, to a document node with no children.
    auto empty = MarkdownRenderer::parse("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_STREQ(cmark_node_get_type_string(empty->root()), "document");
    EXPECT_EQ(cmark_node_first_child(empty->root()), nullptr);

    // Ownership moves with the value; the moved-from value frees nothing.
    MarkdownParse moved = std::move(*empty);
    EXPECT_EQ(empty->root(), nullptr);
    EXPECT_NE(moved.root(), nullptr);
}

// Only &, <, > and the double quote are replaced. A single quote and multi-byte characters pass
// through unchanged, and an existing entity is escaped again ("&amp;" becomes "&amp;amp;").
TEST(MarkdownRendererTest, EscapesTheFourCharactersOfTheHTMLWriter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain text", "plain text"},
        {"a & b", "a &amp; b"},
        {"<p class=\"x\">", "&lt;p class=&quot;x&quot;&gt;"},
        {"&amp;", "&amp;amp;"},
        {"'single' \xE4\xB8\xAD", "'single' \xE4\xB8\xAD"},
    };
    for (const auto& [text, escaped] : cases) {
        // Each case runs through both overloads, with the UTF-16 result compared to the converted
        // UTF-8 expectation, so the two encodings must agree.
        EXPECT_EQ(MarkdownRenderer::escapeHTML(std::string_view(text)), escaped) << text;
        EXPECT_EQ(MarkdownRenderer::escapeHTML(std::u16string_view(Unicode::toUTF16(text))), Unicode::toUTF16(escaped))
            << text;
    }
}

}  // namespace
}  // namespace lirvex
