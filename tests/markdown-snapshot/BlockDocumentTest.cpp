// Block rendering: fragments, DOM projections with their text-mapping spans, the prefix limits.

#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using namespace MarkdownBlockRendering;

// Renders a whole block document with fixed identity arguments, the same "doc", 1 and 2 that the
// snapshot key in PlainParagraph must match.
MarkdownBlockDocument render(const std::string& markdown) { return renderBlockDocument(markdown, "doc", 1, 2); }

// 32-bit FNV-1a over UTF-16 code units, with the standard offset basis and prime, matching the
// digest the renderer writes into each map span.
std::uint32_t fnv(std::u16string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char16_t unit : text) hash = (hash ^ unit) * 16777619u;
    return hash;
}

// A plain paragraph becomes one segment "s0" whose source range, DOM length and identity mapping
// all cover the same 11 units, wrapped in a span inside the paragraph.
TEST(BlockDocument, PlainParagraph) {
    const auto doc = render("Hello world");
    ASSERT_EQ(doc.blocks.size(), 1u);
    ASSERT_EQ(doc.domProjections.size(), 1u);
    const auto& p = doc.domProjections[0];
    EXPECT_EQ(p.sourceRange, (NSRange{0, 11}));
    EXPECT_EQ(p.startLine, 1);
    EXPECT_FALSE(p.isBlockOnly);
    ASSERT_EQ(p.segments.size(), 1u);
    EXPECT_EQ(p.segments[0].id, "s0");
    EXPECT_EQ(p.segments[0].sourceRange, (NSRange{0, 11}));
    EXPECT_EQ(p.segments[0].domUTF16Length, 11);
    EXPECT_EQ(p.segments[0].domDigest, fnv(u"Hello world"));
    EXPECT_TRUE(p.segments[0].mapping.isIdentity());
    EXPECT_EQ(doc.blocks[0], "<p data-line=\"1\"><span data-lirvex-map=\"s0\" data-lirvex-map-length=\"11\" "
                             "data-lirvex-map-digest=\"" + std::to_string(fnv(u"Hello world")) +
                                 "\">Hello world</span></p>\n");
    ASSERT_TRUE(doc.semanticSnapshot);
    // The snapshot installs for the same identity key and parser configuration at the document's
    // UTF-16 length, 11.
    EXPECT_TRUE(doc.semanticSnapshot->canInstall({"doc", 1, 2, MarkdownRenderer::parserConfiguration()}, 11));
}

TEST(BlockDocument, EscapesAndEntitiesMapThroughBoundaries) {
    const auto escaped = render("a\\*b").domProjections[0];
    ASSERT_EQ(escaped.segments.size(), 1u);
    EXPECT_EQ(escaped.segments[0].sourceRange, (NSRange{0, 4}));
    // Boundaries are {DOM offset, source offset} pairs; the backslash occupies source unit 1, so
    // DOM offset 2, just after "a*", maps to source 3.
    EXPECT_EQ(escaped.segments[0].mapping.boundaries(),
              (std::vector<MarkdownDOMProjectionBoundary>{{0, 0}, {1, 1}, {2, 3}, {3, 4}}));

    const auto entity = render("x &amp; y").domProjections[0];
    ASSERT_EQ(entity.segments.size(), 1u);
    EXPECT_EQ(entity.segments[0].domUTF16Length, 5);
    // "&amp;" covers source units 2 to 6 but yields one DOM unit, so after it DOM offset 3 maps to
    // source 7 and the DOM length is 5.
    EXPECT_EQ(entity.segments[0].mapping.boundaries(),
              (std::vector<MarkdownDOMProjectionBoundary>{{0, 0}, {1, 1}, {2, 2}, {3, 7}, {4, 8}, {5, 9}}));

    // The text a non-breaking space reference produced has no place in the source to map to.
    const auto nbsp = render("*a* &nbsp; *b*").domProjections[0];
    // Only "a" at source 1 and "b" at source 12 form segments; the space text around the reference
    // is in neither, while the block stays projected.
    ASSERT_EQ(nbsp.segments.size(), 2u);
    EXPECT_EQ(nbsp.segments[0].sourceRange, (NSRange{1, 1}));
    EXPECT_EQ(nbsp.segments[1].sourceRange, (NSRange{12, 1}));
    EXPECT_EQ(nbsp.segments[1].id, "s1");
    EXPECT_FALSE(nbsp.isBlockOnly);
}

TEST(BlockDocument, SoftBreakGetsItsOwnSegment) {
    const auto lf = render("a\nb").domProjections[0];
    ASSERT_EQ(lf.segments.size(), 3u);
    // A line-feed soft break is its own one-unit identity segment between the two letters.
    EXPECT_EQ(lf.segments[1].sourceRange, (NSRange{1, 1}));
    EXPECT_TRUE(lf.segments[1].mapping.isIdentity());
    const auto crlf = render("a\r\nb").domProjections[0];
    ASSERT_EQ(crlf.segments.size(), 3u);
    EXPECT_EQ(crlf.segments[1].sourceRange, (NSRange{1, 2}));
    // A CRLF break covers two source units but one DOM unit, so its mapping ends at {1, 2}.
    EXPECT_EQ(crlf.segments[1].mapping.boundaries(), (std::vector<MarkdownDOMProjectionBoundary>{{0, 0}, {1, 2}}));
    EXPECT_EQ(crlf.segments[2].id, "s2");
}

TEST(BlockDocument, UnprojectableBlocksAreBlockOnly) {
    // Images, inline or block raw HTML and the mermaid, LaTeX, context and math fences are
    // projected only as whole blocks, with no segments and no map spans.
    for (const char* markdown : {"![i](a.png)", "a <b>c</b>", "<div>x</div>", "```mermaid\nA\n```", "```LaTeX\nx\n```",
                                 "```context\nx\n```", "```math\nx\n```"}) {
        const auto doc = render(markdown);
        ASSERT_EQ(doc.domProjections.size(), 1u) << markdown;
        EXPECT_TRUE(doc.domProjections[0].isBlockOnly) << markdown;
        EXPECT_TRUE(doc.domProjections[0].segments.empty()) << markdown;
        EXPECT_EQ(doc.blocks[0].find("data-lirvex-map"), std::string::npos) << markdown;
    }
}

// In a highlighted code block the map span opens inside the code element, wraps the token spans
// and closes just before the code element does.
TEST(BlockDocument, CodeBlockSpanSitsInsideCodeAroundTheTokens) {
    const auto doc = render("```swift\nlet a = \"<&>\"\n```\n");
    ASSERT_EQ(doc.domProjections[0].segments.size(), 1u);
    const auto& html = doc.blocks[0];
    const auto code = html.find("<code");
    const auto span = html.find("<span data-lirvex-map=\"s0\"");
    const auto token = html.find("tok-keyword");
    ASSERT_NE(span, std::string::npos) << html;
    ASSERT_NE(token, std::string::npos) << html;
    EXPECT_LT(code, span);
    EXPECT_LT(span, token);
    EXPECT_NE(html.find("</span></code>"), std::string::npos) << html;
}

TEST(BlockDocument, HighlightSitsInsideTheTextSpan) {
    // The map span encloses the highlight, so the mark element sits inside the mapped text.
    const auto html = render("a ==b== c").blocks[0];
    const auto span = html.find("data-lirvex-map=\"s0\"");
    const auto mark = html.find("<mark>");
    ASSERT_NE(span, std::string::npos) << html;
    ASSERT_NE(mark, std::string::npos) << html;
    EXPECT_LT(span, mark);
}

TEST(BlockDocument, ComparisonsInProseAreNoHighlight) {
    for (const char* markdown : {"prefer === to == here", "u == 0 and v == 1"}) {
        const auto doc = render(markdown);
        ASSERT_EQ(doc.blocks.size(), 1u);
        EXPECT_EQ(doc.blocks[0].find("<mark>"), std::string::npos) << doc.blocks[0];
        // The comparison text must appear verbatim in the block, with no mark inserted into it.
        EXPECT_NE(doc.blocks[0].find(markdown), std::string::npos) << doc.blocks[0];
    }
}

TEST(BlockDocument, EveryBlockHasALineAndAProjection) {
    const std::string markdown = "# T\n\npara\n\n- a\n- b\n\n> q\n\n---\n\n| a |\n|---|\n| 1 |\n";
    const auto doc = render(markdown);
    ASSERT_EQ(doc.blocks.size(), 6u);
    ASSERT_EQ(doc.domProjections.size(), doc.blocks.size());
    for (const auto& block : doc.blocks) EXPECT_NE(block.find("data-line=\""), std::string::npos) << block;
    EXPECT_EQ(doc.outline, (std::vector<OutlineItem>{{1, "T", 1}}));
    EXPECT_EQ(doc.domProjections[1].startLine, 3);
}

TEST(BlockDocument, EmptyTextAndTheThreshold) {
    const auto empty = render("");
    EXPECT_TRUE(empty.blocks.empty());
    EXPECT_TRUE(empty.domProjections.empty());
    // Even empty text yields a semantic snapshot, one of length 0.
    ASSERT_TRUE(empty.semanticSnapshot);
    EXPECT_EQ(empty.semanticSnapshot->utf16Length(), 0);

    // One paragraph exactly at the threshold is projected; one unit more and it is by range only.
    const std::string atThreshold(static_cast<std::size_t>(blockOnlyThreshold), 'a');
    // blockOnlyThreshold is measured in source units; the over-limit paragraph keeps a source
    // range of the full threshold plus one.
    EXPECT_FALSE(render(atThreshold).domProjections[0].isBlockOnly);
    const auto over = render(atThreshold + "a");
    EXPECT_TRUE(over.domProjections[0].isBlockOnly);
    EXPECT_EQ(over.domProjections[0].sourceRange, (NSRange{0, blockOnlyThreshold + 1}));
}

// Any one of the line, block or byte limits can stop the prefix, yet a non-empty text always
// renders at least one block; a prefix carries no snapshot and no outline.
TEST(BlockDocumentPrefix, Limits) {
    const std::string three = "a\n\nb\n\nc\n";
    struct Case {
        const char* name;
        std::string markdown;
        std::int64_t lines, blocks, bytes;
        std::size_t rendered;
        bool more;
    };
    const std::vector<Case> cases{
        {"zero blocks still renders one", three, 1000, 0, 1 << 20, 1, true},
        {"two of three", three, 1000, 2, 1 << 20, 2, true},
        {"two of two", "a\n\nb\n", 1000, 2, 1 << 20, 2, false},
        {"one source line", three, 1, 1000, 1 << 20, 1, true},
        {"bytes", three, 1000, 1000, 1, 1, true},
        {"empty", "", 1000, 1000, 1000, 0, false},
    };
    for (const auto& c : cases) {
        const auto prefix = renderBlockPrefixDocument(c.markdown, "d", 0, 0, c.lines, c.blocks, c.bytes);
        EXPECT_EQ(prefix.document.blocks.size(), c.rendered) << c.name;
        EXPECT_EQ(prefix.document.domProjections.size(), c.rendered) << c.name;
        EXPECT_EQ(prefix.hasMoreBlocks, c.more) << c.name;
        EXPECT_FALSE(prefix.document.semanticSnapshot) << c.name;
        EXPECT_TRUE(prefix.document.outline.empty()) << c.name;
    }
}

TEST(MapSpans, InsertedIntoTextRunsOnly) {
    // A span is inserted around its escaped text only inside text content, never inside an
    // attribute value; "zz" appears nowhere in the HTML, so s1 adds nothing, and the length and
    // digest attributes are written as given.
    const std::vector<PendingMapSpan> spans{{"s0", u"a&amp;b", 3, 7}, {"s1", u"zz", 2, 9}};
    EXPECT_EQ(insertMapSpans("<x title=\"a&amp;b\">q a&amp;b</x>", spans),
              "<x title=\"a&amp;b\">q <span data-lirvex-map=\"s0\" data-lirvex-map-length=\"3\" "
              "data-lirvex-map-digest=\"7\">a&amp;b</span></x>");
    EXPECT_EQ(insertMapSpans("<p>x</p>", {}), "<p>x</p>");
}

TEST(MapSpans, EntityDecoding) {
    struct Case {
        std::u16string text;
        std::optional<std::u16string> decoded;
    };
    // Named entities here cover only amp, lt, quot and apos; surrogate code points, empty numbers,
    // values past U+10FFFF and a missing semicolon all fail.
    const std::vector<Case> cases{
        {u"&amp;", u"&"},       {u"&lt;", u"<"},        {u"&quot;", u"\""},  {u"&apos;", u"'"},
        {u"&#65;", u"A"},       {u"&#x1F600;", u"\U0001F600"}, {u"&#xD800;", std::nullopt},
        {u"&#;", std::nullopt}, {u"&nbsp;", std::nullopt}, {u"&#x110000;", std::nullopt}, {u"&amp", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = decodeEntity(c.text, 0);
        EXPECT_EQ(result.has_value(), c.decoded.has_value()) << Unicode::toUTF8(c.text);
        if (result && c.decoded) {
            EXPECT_EQ(result->first, *c.decoded);
            // On success the second value is the count of units consumed, the whole entity from
            // the ampersand to the semicolon.
            EXPECT_EQ(result->second, static_cast<std::int64_t>(c.text.size()));
        }
    }
}

}  // namespace
}  // namespace lirvex
