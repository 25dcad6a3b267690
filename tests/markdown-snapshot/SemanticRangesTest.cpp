// Semantic ranges of small texts, written out by hand; and for a set of fixture documents, every
// range checked against the characters it covers.

#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lirvex {
namespace {

using E = MarkdownSemanticElement;
using R = MarkdownSemanticRole;

// Checks the semantic ranges the block renderer reports for a text, each as an element, a role, a
// location, a length and, for syntax ranges only, a slot. Hand-written cases and the fixture check
// compare whole lists, so both the count and the order of ranges matter. Both sides of a
// hand-written case are turned into one line of text by describe, so a failure prints every range
// at once. Ordering is checked through MarkdownSemanticRanges::precedes, both on built ranges and
// between neighbours in every fixture's list.
struct Expected {
    E element;
    R role;
    std::int64_t location;
    std::int64_t length;
};

// Each range prints as element/role(location,length), then ":slot" when it has one, then a space,
// so "**bold**" gives "strong/marker(0,2) strong/content(2,4) strong/marker(6,2) ".
std::string describe(const std::vector<MarkdownSemanticRange>& ranges) {
    std::string text;
    for (const auto& r : ranges) {
        text += std::string(rawValue(r.element)) + "/" + std::string(rawValue(r.role)) + "(" +
                std::to_string(r.range.location) + "," + std::to_string(r.range.length) + ")";
        if (r.slot) text += ":" + std::string(rawValue(*r.slot));
        text += " ";
    }
    return text;
}

// Expected ranges get no slot, so any slot in the renderer's output for a hand-written case shows
// up as an extra ":slot" and fails the comparison.
std::string describe(const std::vector<Expected>& ranges) {
    std::vector<MarkdownSemanticRange> values;
    for (const auto& e : ranges) values.push_back({e.element, e.role, {e.location, e.length}, std::nullopt});
    return describe(values);
}

// The expected ranges are listed in the order semanticRanges returns them; an empty list means the
// text yields no range at all.
struct Case {
    const char* name;
    const char* markdown;
    std::vector<Expected> expected;
};

// Offsets count from the start of the text; in "a ==b== c" the markers sit at 2 and 5 with length
// 2, and the content "b" at 4 with length 1.
TEST(SemanticRanges, HandWrittenCases) {
    const std::vector<Case> cases{
        {"strong", "**bold**", {{E::strong, R::marker, 0, 2}, {E::strong, R::content, 2, 4}, {E::strong, R::marker, 6, 2}}},
        {"underscore emphasis", "_word_", {{E::emphasis, R::marker, 0, 1}, {E::emphasis, R::content, 1, 4}, {E::emphasis, R::marker, 5, 1}}},
        {"inline link", "[a](b)", {{E::link, R::marker, 0, 1}, {E::link, R::content, 1, 1}, {E::link, R::marker, 2, 4}}},
        {"full reference link",
         "[a][r]\n\n[r]: u\n",
         {{E::link, R::marker, 0, 1}, {E::link, R::content, 1, 1}, {E::link, R::marker, 2, 4}}},
        {"shortcut reference", "[r]\n\n[r]: u\n", {{E::link, R::marker, 0, 1}, {E::link, R::content, 1, 1}, {E::link, R::marker, 2, 1}}},
        {"image", "![a](b)", {{E::image, R::marker, 0, 2}, {E::image, R::content, 2, 1}, {E::image, R::marker, 3, 4}}},
        {"link with empty text", "[](b)", {}},
        // The heading's own range ends at its title, so a closing sequence lies outside it.
        {"closed atx heading", "## T ##", {{E::heading, R::block, 0, 4}, {E::heading, R::marker, 0, 3}}},
        {"heading of number signs only", "## ", {{E::heading, R::block, 0, 3}, {E::heading, R::marker, 0, 3}}},
        {"setext heading", "T\n==\n", {{E::heading, R::block, 0, 4}, {E::heading, R::marker, 2, 2}}},
        {"block quote with lazy line",
         "> a\nb\n",
         {{E::blockQuote, R::block, 0, 5}, {E::blockQuote, R::marker, 0, 2}, {E::blockQuote, R::content, 2, 1},
          {E::blockQuote, R::content, 4, 1}}},
        {"empty item", "- \n", {{E::list, R::block, 0, 2}, {E::list, R::marker, 0, 2}}},
        {"task item",
         "- [ ] t\n",
         {{E::list, R::block, 0, 7}, {E::taskList, R::block, 0, 7}, {E::taskList, R::marker, 0, 6}}},
        {"unclosed fence",
         "```\nx\n",
         {{E::codeBlock, R::block, 0, 5}, {E::codeBlock, R::marker, 0, 3}, {E::codeBlock, R::content, 4, 1}}},
        {"short closing fence is content",
         "````\nx\n```\n",
         {{E::codeBlock, R::block, 0, 10}, {E::codeBlock, R::marker, 0, 4}, {E::codeBlock, R::content, 5, 5}}},
        // An indented block's range starts at its code, after the indentation.
        {"indented code", "    x\n", {{E::codeBlock, R::block, 4, 1}, {E::codeBlock, R::content, 4, 1}}},
        {"code span", "`c`", {{E::codeSpan, R::marker, 0, 1}, {E::codeSpan, R::content, 1, 1}, {E::codeSpan, R::marker, 2, 1}}},
        {"double backtick code span", "``c``", {{E::codeSpan, R::marker, 0, 2}, {E::codeSpan, R::content, 2, 1}, {E::codeSpan, R::marker, 3, 2}}},
        {"highlight", "a ==b== c", {{E::highlight, R::marker, 2, 2}, {E::highlight, R::content, 4, 1}, {E::highlight, R::marker, 5, 2}}},
        {"no highlight in code", "`==b==`", {{E::codeSpan, R::marker, 0, 1}, {E::codeSpan, R::content, 1, 5}, {E::codeSpan, R::marker, 6, 1}}},
        {"four equals signs end the search", "a ====b== c", {}},
        {"comparisons are no highlight", "prefer === to == here, u == 0", {}},
        {"highlight beside a comparison",
         "u == 0 ==v==",
         {{E::highlight, R::marker, 7, 2}, {E::highlight, R::content, 9, 1}, {E::highlight, R::marker, 10, 2}}},
        {"footnote",
         "x[^n]\n\n[^n]: d\n",
         {{E::footnote, R::marker, 1, 2}, {E::footnote, R::content, 3, 1}, {E::footnote, R::marker, 4, 1},
          {E::footnote, R::block, 7, 7}, {E::footnote, R::marker, 7, 5}, {E::footnote, R::content, 12, 2}}},
        {"strikethrough", "~~s~~", {{E::strikethrough, R::marker, 0, 2}, {E::strikethrough, R::content, 2, 1}, {E::strikethrough, R::marker, 3, 2}}},
        {"autolink", "<http://a.b>", {{E::link, R::marker, 0, 1}, {E::link, R::content, 1, 10}, {E::link, R::marker, 11, 1}}},
    };
    // Comparing the printed strings rather than element by element makes a missing, extra or
    // reordered range fail just the same.
    for (const auto& c : cases) {
        const auto ranges = MarkdownBlockRendering::semanticRanges(c.markdown);
        EXPECT_EQ(describe(ranges), describe(c.expected)) << c.name << ": " << c.markdown;
    }
}

// Header and body rows get one marker per pipe, at 0, 4 and 8 and at 20, 24 and 28, while the
// delimiter row is one marker covering all nine of its characters from 10.
TEST(SemanticRanges, TableMarkersCoverPipesAndTheDelimiterRow) {
    // | a | b |   0..8
    // |:--|--:|   10..17
    // | 1 | 2 |   20..27
    const auto ranges = MarkdownBlockRendering::semanticRanges("| a | b |\n|:--|--:|\n| 1 | 2 |\n");
    // Only table markers are kept; the table's other ranges are not checked here.
    std::vector<std::pair<std::int64_t, std::int64_t>> markers;
    for (const auto& r : ranges) {
        if (r.element == E::table && r.role == R::marker) markers.emplace_back(r.range.location, r.range.length);
    }
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{0, 1}, {4, 1}, {8, 1}, {10, 9}, {20, 1}, {24, 1}, {28, 1}};
    EXPECT_EQ(markers, expected);
}

// The code line starts at 9, after "```swift\n", so "let" is 9 with length 3 and the "1" is 8
// further on, at 17.
TEST(SemanticRanges, FencedCodeOfAKnownLanguageGetsSyntaxRanges) {
    const auto ranges = MarkdownBlockRendering::semanticRanges("```swift\nlet x = 1\n```\n");
    std::vector<std::string> syntax;
    for (const auto& r : ranges) {
        // Only syntax ranges carry a slot; every other range must have none.
        if (r.element == E::syntax) {
            ASSERT_TRUE(r.slot);
            syntax.push_back(std::to_string(r.range.location) + "," + std::to_string(r.range.length) + ":" +
                             std::string(rawValue(*r.slot)));
        } else {
            EXPECT_FALSE(r.slot);
        }
    }
    EXPECT_EQ(syntax, (std::vector<std::string>{"9,3:keyword", "17,1:number"}));
}

// The list and its single item both span "- a" from 0 with length 3, yet the list's block range is
// reported once.
TEST(SemanticRanges, EqualRangesFromTwoNodesAppearOnceAndTheOrderIsFixed) {
    const auto ranges = MarkdownBlockRendering::semanticRanges("- a\n");
    std::size_t listBlocks = 0;
    for (const auto& r : ranges) listBlocks += r.element == E::list && r.role == R::block && r.range == NSRange{0, 3};
    EXPECT_EQ(listBlocks, 1u);

    // Ranges that start together are ordered longest first; ranges of equal extent are ordered
    // block, content, marker.
    MarkdownSemanticRange longer{E::strong, R::marker, {0, 4}, std::nullopt};
    MarkdownSemanticRange block{E::heading, R::block, {0, 2}, std::nullopt};
    MarkdownSemanticRange content{E::heading, R::content, {0, 2}, std::nullopt};
    MarkdownSemanticRange marker{E::blockQuote, R::marker, {0, 2}, std::nullopt};
    EXPECT_TRUE(MarkdownSemanticRanges::precedes(longer, block));
    EXPECT_TRUE(MarkdownSemanticRanges::precedes(block, content));
    EXPECT_TRUE(MarkdownSemanticRanges::precedes(content, marker));
    // The order is strict: a marker does not precede the content range it follows.
    EXPECT_FALSE(MarkdownSemanticRanges::precedes(marker, content));
}

// Every element's raw value parses back to that element; the text must match exactly, so "Heading"
// and "blocks" are rejected.
TEST(SemanticRanges, RawValuesRoundTripAndRejectOtherText) {
    for (auto element : allCases<MarkdownSemanticElement>()) EXPECT_EQ(fromRawValue<MarkdownSemanticElement>(rawValue(element)), element);
    EXPECT_EQ(fromRawValue<MarkdownSemanticElement>("Heading"), std::nullopt);
    EXPECT_EQ(fromRawValue<MarkdownSemanticRole>("content"), MarkdownSemanticRole::content);
    EXPECT_EQ(fromRawValue<MarkdownSemanticRole>("blocks"), std::nullopt);
}

// What a range of each role and element may hold, from the source itself.
TEST(SemanticRanges, EveryFixtureRangeCoversWhatItsRoleSays) {
    std::size_t fixtures = 0;
    // Only the ".md" files in the test data directory are fixtures; any other file is skipped.
    for (const auto& entry : std::filesystem::directory_iterator(LIRVEX_TEST_DATA_DIR)) {
        if (entry.path().extension() != ".md") continue;
        ++fixtures;
        const std::string markdown = test::TempDir::read(entry.path());
        // Ranges index the UTF-16 form of the source, so the text each one covers is cut from that
        // form.
        const std::u16string source = Unicode::toUTF16(markdown);
        const auto ranges = MarkdownBlockRendering::semanticRanges(markdown);
        ASSERT_FALSE(ranges.empty()) << entry.path();
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const auto& r = ranges[i];
            SCOPED_TRACE(entry.path().filename().string() + " " + describe({r}));
            // Every range is non-empty and lies wholly inside the source.
            ASSERT_GE(r.range.location, 0);
            ASSERT_GT(r.range.length, 0);
            ASSERT_LE(r.range.upperBound(), static_cast<std::int64_t>(source.size()));
            if (i > 0) {
                // Neighbours may be equal under precedes, but no range may come before the one
                // listed ahead of it.
                EXPECT_FALSE(MarkdownSemanticRanges::precedes(r, ranges[i - 1]));
            }
            const std::u16string text = source.substr(static_cast<std::size_t>(r.range.location),
                                                      static_cast<std::size_t>(r.range.length));
            // Only markers have their characters checked; blocks, content and syntax ranges pass
            // once they are in bounds and in order.
            if (r.role != R::marker) continue;
            std::u16string allowed;
            switch (r.element) {
                case E::strong: case E::emphasis: allowed = u"*_"; break;
                case E::strikethrough: allowed = u"~"; break;
                case E::highlight: allowed = u"="; break;
                case E::codeSpan: allowed = u"`"; break;
                case E::table: allowed = u"-:|"; break;
                // Heading markers may hold number signs and blanks for ATX headings, or = and -
                // for setext underlines.
                case E::heading: allowed = u"# \t=-"; break;
                case E::blockQuote: allowed = u"> \t"; break;
                default: break;
            }
            if (!allowed.empty()) {
                EXPECT_EQ(text.find_first_not_of(allowed), std::u16string::npos);
            }
            // A link or image marker is an opening "[" or "![", an autolink's "<" or ">", or a
            // closing part that starts with "]", such as "](b)" or "][r]".
            if (r.element == E::link || r.element == E::image) {
                EXPECT_TRUE(text == u"[" || text == u"![" || text == u"<" || text == u">" || text[0] == u']');
            }
        }
    }
    // At least three fixtures must be found, so a missing or empty data directory fails instead of
    // passing with nothing checked.
    EXPECT_GE(fixtures, 3u);
}

}  // namespace
}  // namespace lirvex
