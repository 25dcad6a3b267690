// The work after the parse on the reading path: its memory grows with the text on texts dense
// with nodes, it holds little besides the parse and what it returns, a text-mapping span stands
// around each run whatever the run's characters, and a document whose passes would hold more than
// its memory cap allows them besides the tree is refused as a parse past its cap is.

#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The address sanitizer reports every allocation and release to hooks; without it the heap is not
// counted here.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace lirvex {
namespace {

using namespace MarkdownBlockRendering;

// The heap use of one call on this thread, counted from its start: the most it held at once and
// what it still holds when it returns. Allocation sizes are what was asked for, so the counts are
// the same on every run.
struct HeapUse {
    std::int64_t peak = 0;
    std::int64_t retained = 0;
};

#if defined(__SANITIZE_ADDRESS__)
thread_local bool heapCounting = false;
thread_local std::int64_t heapHeld = 0;
thread_local std::int64_t heapPeak = 0;

void countAllocation(const volatile void*, std::size_t size) {
    if (!heapCounting) return;
    heapHeld += static_cast<std::int64_t>(size);
    if (heapHeld > heapPeak) heapPeak = heapHeld;
}

void countRelease(const volatile void* block) {
    if (heapCounting) heapHeld -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(block));
}
#endif

bool heapIsCounted() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, countRelease) != 0;
    return installed;
#else
    return false;
#endif
}

HeapUse heapUseOf(const std::function<void()>& call) {
#if defined(__SANITIZE_ADDRESS__)
    heapHeld = 0;
    heapPeak = 0;
    heapCounting = true;
    call();
    heapCounting = false;
    return {heapPeak, heapHeld};
#else
    call();
    return {};
#endif
}

std::string quoteMarkerLine(std::size_t bytes) { return std::string(bytes, '>'); }

std::string oneLetterLines(std::size_t bytes) {
    std::string text;
    for (std::size_t i = 0; text.size() + 2 <= bytes; ++i) {
        text += static_cast<char>('a' + i % 26);
        text += '\n';
    }
    return text;
}

// `depth` quotes opened on the first line, whose paragraph goes on lazily for `depth` more lines:
// each of those lines lies in every quote.
std::string lazyLinesInNestedQuotes(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "> ";
    text += "x\n";
    for (std::size_t i = 0; i < depth; ++i) text += "y\n";
    return text;
}

std::uint32_t fnv1a(std::u16string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char16_t unit : text) hash = (hash ^ unit) * 16777619u;
    return hash;
}

TEST(LinearPasses, ReadingPathMemoryGrowsWithTheText) {
    if (!heapIsCounted()) GTEST_SKIP() << "the heap is counted through the address sanitizer's hooks";
    struct Case {
        const char* name;
        std::string (*text)(std::size_t bytes);
    };
    const std::vector<Case> cases{{"one line of quote markers", quoteMarkerLine}, {"one-letter lines", oneLetterLines}};
    constexpr std::size_t bytes = 16 * 1024;
    for (const auto& c : cases) {
        std::int64_t peaks[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const std::string text = c.text(bytes << (2 * k));
            MarkdownBlockDocument document;
            peaks[k] = heapUseOf([&] { document = renderBlockDocument(text, "d", 1, 1); }).peak;
            // One paragraph or one outermost quote, rendered, not refused.
            ASSERT_EQ(document.blocks.size(), 1u) << c.name;
            ASSERT_TRUE(document.semanticSnapshot) << c.name;
        }
        // Four times the text: about four times the memory, where work for each node that grows
        // with the text would take sixteen.
        EXPECT_LT(peaks[1], 6 * peaks[0]) << c.name;
    }
}

TEST(LinearPasses, ReadingPathHoldsLittleBesideTheParseAndItsResult) {
    if (!heapIsCounted()) GTEST_SKIP() << "the heap is counted through the address sanitizer's hooks";
    // A run of text and a line break on every line: a text-mapping span for each byte.
    const std::string text = oneLetterLines(64 * 1024);
    const HeapUse parse = heapUseOf([&] { ASSERT_TRUE(MarkdownRenderer::parse(text)); });
    MarkdownBlockDocument document;
    const HeapUse reading = heapUseOf([&] { document = renderBlockDocument(text, "d", 1, 1); });
    ASSERT_EQ(document.blocks.size(), 1u);
    ASSERT_EQ(document.domProjections[0].segments.size(), text.size() - 1);  // the last line break ends the paragraph
    // Besides the parse, at most twice the document it returns: the document, and while its HTML
    // is rewritten, the new text beside the old. Nothing held for each run beyond what the
    // document keeps of it.
    EXPECT_LE(reading.peak - parse.peak, 2 * reading.retained)
        << "parse " << parse.peak << ", reading path " << reading.peak << ", document " << reading.retained;
}

TEST(LinearPasses, PassesPastTheirBudgetRefuseTheDocument) {
    // A line inside three quotes and a paragraph has all four kinds, the line after it too.
    const auto few = renderBlockDocument("> > > x\ny\n", "d", 1, 1);
    ASSERT_TRUE(few.semanticSnapshot);
    ASSERT_GE(few.semanticSnapshot->lines().size(), 2u);
    EXPECT_EQ(few.semanticSnapshot->lines()[0].blockKinds.size(), 4u);
    EXPECT_EQ(few.semanticSnapshot->lines()[1].blockKinds.size(), 4u);

    // With thousands of quotes the kinds come to the depth times the lines, some hundreds of
    // megabytes here, while the parse holds the depth plus the lines: far past what the text's cap
    // allows the passes.
    const std::string text = lazyLinesInNestedQuotes(8000);
    const auto parsed = MarkdownRenderer::parse(text);
    ASSERT_TRUE(parsed) << "the parse itself stays within the cap";
    const auto refused = renderBlockDocument(text, "d", 1, 1);
    EXPECT_TRUE(refused.blocks.empty());
    EXPECT_TRUE(refused.domProjections.empty());
    EXPECT_TRUE(refused.outline.empty());
    EXPECT_FALSE(refused.semanticSnapshot);
    EXPECT_FALSE(semanticSnapshot(text, "d", 1, 1, nullptr));
    EXPECT_TRUE(semanticRanges(text).empty());
    // A prefix has no snapshot, but it weighs the whole document's lines before its first block,
    // so that a first screen is never shown of a text the whole document's render refuses.
    const auto prefix = renderBlockPrefixDocument(text, "d", 1, 1, 1'000'000, 1'000'000, 1 << 30);
    EXPECT_TRUE(prefix.document.blocks.empty());

    // Refused before the kinds are made: what is held grows with the text, not with its square.
    if (!heapIsCounted()) return;
    std::int64_t peaks[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        const std::string nested = lazyLinesInNestedQuotes(std::size_t{2000} << (2 * k));
        peaks[k] = heapUseOf([&] {
                       EXPECT_TRUE(renderBlockDocument(nested, "d", 1, 1).blocks.empty());
                       EXPECT_TRUE(renderBlockPrefixDocument(nested, "d", 1, 1, 1, 1, 1).document.blocks.empty());
                   }).peak;
    }
    EXPECT_LT(peaks[1], 6 * peaks[0]);
}

TEST(LinearPasses, EveryRunGetsItsOwnSpanWhateverItsCharacters) {
    struct Case {
        const char* name;
        std::string markdown;
        std::vector<std::u16string> runs;  // the displayed text of each span, in order
    };
    const std::vector<Case> cases{
        {"text and line breaks", "a\nb\r\nc", {u"a", u"\n", u"b", u"\n", u"c"}},
        {"escaped text", "x < y & \"z\"", {u"x < y & \"z\""}},
        {"a U+0001 in the text", "a\x01" "b\nc", {u"a\x01" u"b", u"\n", u"c"}},
        {"a reference to U+0001", "&#1;x", {u"\x01x"}},
    };
    for (const auto& c : cases) {
        std::string expected = "<p data-line=\"1\">";
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            expected += "<span data-lirvex-map=\"s" + std::to_string(i) + "\" data-lirvex-map-length=\"" +
                        std::to_string(c.runs[i].size()) + "\" data-lirvex-map-digest=\"" +
                        std::to_string(fnv1a(c.runs[i])) + "\">" +
                        MarkdownRenderer::escapeHTML(Unicode::toUTF8(c.runs[i])) + "</span>";
        }
        expected += "</p>\n";
        const auto document = renderBlockDocument(c.markdown, "d", 1, 1);
        ASSERT_EQ(document.blocks.size(), 1u) << c.name;
        EXPECT_EQ(document.blocks[0], expected) << c.name;
        EXPECT_EQ(document.domProjections[0].segments.size(), c.runs.size()) << c.name;
    }
}

// A text the parser left ending in the first bytes of a three-byte character (EF, EF BF) renders
// as a U+FFFD made of those bytes and the ones it lacks; the span closes after the whole character,
// never inside it.
TEST(LinearPasses, RunsEndingInACutCharacterGetTheirSpanAroundTheReplacement) {
    // The span of run `index` around `html`, the page's text of the run being `shown`.
    auto span = [](int index, std::u16string_view shown, const std::string& html) {
        return "<span data-lirvex-map=\"s" + std::to_string(index) + "\" data-lirvex-map-length=\"" +
               std::to_string(shown.size()) + "\" data-lirvex-map-digest=\"" + std::to_string(fnv1a(shown)) + "\">" +
               html + "</span>";
    };
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string markdown;
        std::string html;
    };
    const std::vector<Case> cases{
        {"EF at the end", "Hawa\xEF",
         "<p data-line=\"1\">" + span(0, u"Hawa\uFFFD", "Hawa" + replacement) + "</p>\n"},
        {"EF BF at the end", "Hawa\xEF\xBF",
         "<p data-line=\"1\">" + span(0, u"Hawa\uFFFD", "Hawa" + replacement) + "</p>\n"},
        {"EF BF alone", "\xEF\xBF", "<p data-line=\"1\">" + span(0, u"\uFFFD", replacement) + "</p>\n"},
        {"EF before a code span", "|\xEF`b`",
         "<p data-line=\"1\">" + span(0, u"|\uFFFD", "|" + replacement) + span(1, u"b", "<code>b</code>") + "</p>\n"},
        {"EF BF before a line break", "a\xEF\xBF\nb",
         "<p data-line=\"1\">" + span(0, u"a\uFFFD", "a" + replacement) + span(1, u"\n", "\n") + span(2, u"b", "b") +
             "</p>\n"},
        {"EF before a hard line break", "a\xEF  \nb",
         "<p data-line=\"1\">" + span(0, u"a\uFFFD", "a" + replacement) + "<br />\n" + span(1, u"b", "b") + "</p>\n"},
        {"EF in a heading", "# T\xEF", "<h1 data-line=\"1\">" + span(0, u"T\uFFFD", "T" + replacement) + "</h1>\n"},
        {"EF in a list item", "- i\xEF",
         "<ul data-line=\"1\">\n<li data-line=\"1\">" + span(0, u"i\uFFFD", "i" + replacement) + "</li>\n</ul>\n"},
        {"E2 82 at the end", "a\xE2\x82", "<p data-line=\"1\">" + span(0, u"a\uFFFD", "a" + replacement) + "</p>\n"},
    };
    for (const auto& c : cases) {
        const auto document = renderBlockDocument(c.markdown, "d", 1, 1);
        ASSERT_EQ(document.blocks.size(), 1u) << c.name;
        EXPECT_EQ(document.blocks[0], c.html) << c.name;
        EXPECT_TRUE(Unicode::isValidUTF8(document.blocks[0])) << c.name;
    }
}

}  // namespace
}  // namespace lirvex
