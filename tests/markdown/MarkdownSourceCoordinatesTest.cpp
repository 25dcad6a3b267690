/*
 * Exercises MarkdownSourceCoordinates, which splits a text into lines and maps each byte offset to
 * a UTF-16 offset. With that map it turns cmark's 1-based line and byte-column positions into
 * UTF-16 ranges. Columns count tab stops for block nodes and count from the first non-blank byte
 * for inline nodes. For real parse trees, ParsedText finds nodes by child path. The later tests
 * check inline nodes inside containers, multi-unit characters, unpositioned nodes, empty table
 * cells, and the repaired lines of a table that cuts a paragraph short.
 */
#include "LirvexCore/LirvexCore.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirvex {
namespace {

using Line = MarkdownSourceCoordinates::Line;

// One expected line split. Each Line lists byte start, byte end, UTF-16 start and UTF-16 end of
// the line's content, with the line break left out.
struct LinesCase {
    const char* name;
    std::string text;
    std::vector<Line> lines;
};

TEST(MarkdownSourceCoordinatesTest, SplitsLinesAtLFCRAndCRLFWithUTF16Offsets) {
    const std::vector<LinesCase> cases = {
        {"empty text has one empty line", "", {{0, 0, 0, 0}}},
        {"CR LF is one break", "a\r\nb", {{0, 1, 0, 1}, {3, 4, 3, 4}}},
        {"trailing break gives a final empty line", "a\n", {{0, 1, 0, 1}, {2, 2, 2, 2}}},
        {"lone CR breaks", "a\rb", {{0, 1, 0, 1}, {2, 3, 2, 3}}},
        {"LF CR is two breaks", "a\n\rb", {{0, 1, 0, 1}, {2, 2, 2, 2}, {3, 4, 3, 4}}},
        {"two-byte and three-byte characters", "\xC3\xA9\n\xE4\xB8\xAD", {{0, 2, 0, 1}, {3, 6, 2, 3}}},
        {"emoji is a surrogate pair", "\xF0\x9F\x98\x80\r\n", {{0, 4, 0, 2}, {6, 6, 4, 4}}},
    };
    // For example, in the emoji case the 4 bytes become 2 UTF-16 units, and after the 2-byte CRLF
    // the final empty line sits at byte 6 and unit 4.
    for (const auto& c : cases) {
        MarkdownSourceCoordinates coordinates(c.text);
        EXPECT_EQ(coordinates.lines(), c.lines) << c.name;
    }
}

TEST(MarkdownSourceCoordinatesTest, MapsOnlyScalarStartsToUTF16) {
    // The table has one entry per byte plus one for the end. Continuation bytes map to -1, and the
    // last entry is the text's UTF-16 length. Here the two bytes give 0, -1, and then 1 for the
    // end.
    EXPECT_EQ(MarkdownSourceCoordinates("\xC3\xA9").byteToUTF16(), (std::vector<std::int64_t>{0, -1, 1}));
    EXPECT_EQ(MarkdownSourceCoordinates("a\xF0\x9F\x98\x80").byteToUTF16(),
              (std::vector<std::int64_t>{0, 1, -1, -1, -1, 3}));
    EXPECT_EQ(MarkdownSourceCoordinates("\xE4\xB8\xADx").byteToUTF16(), (std::vector<std::int64_t>{0, -1, -1, 1, 2}));
}

TEST(MarkdownSourceCoordinatesTest, LooksUpLinesByUTF16Offset) {
    MarkdownSourceCoordinates empty("");
    EXPECT_EQ(empty.lineRange(1), (NSRange{0, 0}));
    EXPECT_EQ(empty.line(0), 1);

    MarkdownSourceCoordinates crlf("a\r\nb");
    const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> offsets = {
        {-1, std::nullopt}, {0, 1}, {1, 1}, {2, std::nullopt}, {3, 2}, {4, 2}, {5, std::nullopt}};
    for (const auto& [offset, line] : offsets) EXPECT_EQ(crlf.line(offset), line) << "offset " << offset;

    EXPECT_EQ(crlf.lineRange(0), std::nullopt);
    EXPECT_EQ(crlf.lineRange(2), (NSRange{3, 1}));
    EXPECT_EQ(crlf.lineRange(3), std::nullopt);

    // Each line the range touches contributes its content range, without the break.
    EXPECT_EQ(crlf.lineRanges({0, 4}), (std::vector<NSRange>{{0, 1}, {3, 1}}));
    // Range {1,2} covers only the CR and LF, so no line content is touched.
    EXPECT_EQ(crlf.lineRanges({1, 2}), std::vector<NSRange>{}) << "only the line break";
    EXPECT_EQ(crlf.lineRanges({0, 0}), std::vector<NSRange>{});
    EXPECT_EQ(crlf.lineRanges({2, 2}), (std::vector<NSRange>{{3, 1}}));
}

// A raw cmark position: 1-based lines and byte columns, with inclusive ends. inlineNode selects
// how start columns are counted.
struct RawCase {
    const char* name;
    std::string text;
    std::int64_t startLine, startColumn, endLine, endColumn;
    bool inlineNode;
    std::optional<NSRange> expected;
};

TEST(MarkdownSourceCoordinatesTest, ConvertsRawPositions) {
    const std::vector<RawCase> cases = {
        {"block node passes the tab exactly", "\tabcdef", 1, 5, 1, 6, false, NSRange{1, 5}},
        {"inline node counts from the first non-blank byte", "\tabcdef", 1, 5, 1, 6, true, NSRange{5, 2}},
        {"column inside a two-byte character", "\xC3\xA9", 1, 2, 1, 2, false, std::nullopt},
        {"CJK columns are bytes", "\xE4\xB8\xAD\xE6\x96\x87", 1, 4, 1, 6, false, NSRange{1, 1}},
        {"after an emoji", "a\xF0\x9F\x98\x80" "b", 1, 6, 1, 6, false, NSRange{3, 1}},
        {"emoji itself", "a\xF0\x9F\x98\x80" "b", 1, 2, 1, 5, false, NSRange{1, 2}},
        {"across a CRLF", "ab\r\ncd", 1, 2, 2, 1, false, NSRange{1, 4}},
        {"end column 0 is the end line's start", "ab\ncd", 1, 1, 2, 0, false, NSRange{0, 3}},
        {"line 0", "ab", 0, 1, 1, 1, false, std::nullopt},
        {"past the last line", "ab", 1, 1, 2, 1, false, std::nullopt},
        {"start column 0", "ab", 1, 0, 1, 1, false, std::nullopt},
        {"negative end column", "ab", 1, 1, 1, -1, false, std::nullopt},
        {"end line before start line", "a\nb", 2, 1, 1, 1, false, std::nullopt},
        {"end before start", "abc", 1, 3, 1, 1, false, std::nullopt},
        {"column past the content", "ab\ncd", 1, 1, 1, 4, false, std::nullopt},
    };
    // Worked case: in "\tabcdef", a block node at columns 5 to 6 starts past the tab at byte 1 and
    // ends at byte 6, giving {1,5}. An inline node counts from the first non-blank byte, which is
    // 1, so it starts at byte 1+4=5 and ends at byte 7, giving {5,2}.
    for (const auto& c : cases) {
        MarkdownSourceCoordinates coordinates(c.text);
        EXPECT_EQ(coordinates.range(c.startLine, c.startColumn, c.endLine, c.endColumn, c.inlineNode), c.expected)
            << c.name;
    }
}

TEST(MarkdownSourceCoordinatesTest, ColumnsAdvanceToTheNextTabStop) {
    // A block node's start is the byte its column reaches, where a tab takes the column to the next
    // multiple of 4; a column inside a tab's advance or past the line's end has no byte. The end
    // column is the line's byte length, so that the end always stands.
    const std::vector<RawCase> cases = {
        {"column 0", "\t\tx", 1, 1, 1, 3, false, NSRange{0, 3}},
        {"a tab's stop is the byte after it", "\t\tx", 1, 5, 1, 3, false, NSRange{1, 2}},
        {"inside the second tab's advance", "\t\tx", 1, 6, 1, 3, false, std::nullopt},
        {"inside it, just before its stop", "\t\tx", 1, 8, 1, 3, false, std::nullopt},
        {"after two tabs", "\t\tx", 1, 9, 1, 3, false, NSRange{2, 1}},
        {"the line's end", "\t\tx", 1, 10, 1, 3, false, NSRange{3, 0}},
        {"past the line's end", "\t\tx", 1, 11, 1, 3, false, std::nullopt},
        {"a tab after two bytes stops at 4", "ab\tc", 1, 5, 1, 4, false, NSRange{3, 1}},
        {"a tab at a stop goes on to the next", "abcd\te", 1, 9, 1, 6, false, NSRange{5, 1}},
        {"tabs count from their own line", "x\tyz\n\ty", 2, 5, 2, 2, false, NSRange{6, 1}},
        {"a later line's end", "x\n\ty", 2, 6, 2, 2, false, NSRange{4, 0}},
        {"past a later line's end", "x\n\ty", 2, 7, 2, 2, false, std::nullopt},
    };
    // In "\t\tx" the first tab moves column 1 to 5 and the second moves 5 to 9. Columns 1, 5 and 9
    // are bytes 0, 1 and 2, column 10 is the end at byte 3, and columns 6 to 8 lie inside the
    // second tab's advance. In "abcd\te" the tab already starts at column 5, so it advances to 9,
    // which is byte 5.
    for (const auto& c : cases) {
        MarkdownSourceCoordinates coordinates(c.text);
        EXPECT_EQ(coordinates.range(c.startLine, c.startColumn, c.endLine, c.endColumn, false), c.expected) << c.name;
    }
}

// Nodes of a real parse, found by a path of child indexes from the document.
class ParsedText {
public:
    // parse and coordinates both read this->text, so text must be declared first, as it is below,
    // for it to be set before them. The parse result is dereferenced without a check.
    explicit ParsedText(std::string text)
        : text(std::move(text)), parse(*MarkdownRenderer::parse(this->text)), coordinates(this->text) {}

    // Each index descends to the first child and then steps that many siblings. A path that runs
    // off the tree records a test failure and returns null.
    cmark_node* node(const std::vector<int>& path) const {
        cmark_node* at = parse.root();
        for (int index : path) {
            at = cmark_node_first_child(at);
            for (int i = 0; i < index && at; ++i) at = cmark_node_next(at);
            if (!at) ADD_FAILURE() << "no node at that path";
        }
        return at;
    }

    // The source text a node's range covers.
    std::string covered(const std::vector<int>& path) const {
        const auto range = coordinates.range(node(path));
        if (!range) return "<none>";
        return Unicode::toUTF8(Unicode::toUTF16(text).substr(static_cast<std::size_t>(range->location),
                                                             static_cast<std::size_t>(range->length)));
    }

    // Declaration order matters: the constructor initialises parse and coordinates from this
    // member.
    std::string text;
    MarkdownParse parse;
    MarkdownSourceCoordinates coordinates;
};

// A node path and the exact source text its range should cover.
struct NodeCase {
    std::vector<int> path;
    const char* covered;
};

TEST(MarkdownSourceCoordinatesTest, PlacesInlineNodesOnContinuationLinesOfContainers) {
    ParsedText quote("> quote *em*\n> more *z* here");
    const std::vector<NodeCase> quoteCases = {
        {{0}, "> quote *em*\n> more *z* here"},
        {{0, 0}, "quote *em*\n> more *z* here"},
        {{0, 0, 0}, "quote "},
        {{0, 0, 1}, "*em*"},
        {{0, 0, 1, 0}, "em"},
        {{0, 0, 3}, "more "},
        {{0, 0, 4}, "*z*"},
        {{0, 0, 5}, " here"},
    };
    // Index 2 of the paragraph is the softbreak, so "more " is index 3. Its range starts after the
    // second line's "> " prefix, while the paragraph's own range spans that prefix.
    for (const auto& c : quoteCases) EXPECT_EQ(quote.covered(c.path), c.covered);

    ParsedText list("- x\n  yy *z*\n");
    // List item content on a continuation line is placed after its two-space indent. Child 1 is
    // again the softbreak.
    EXPECT_EQ(list.covered({0, 0, 0, 2}), "yy ");
    EXPECT_EQ(list.covered({0, 0, 0, 3}), "*z*");
}

TEST(MarkdownSourceCoordinatesTest, GivesUTF16RangesOnCJKEmojiAndCRLF) {
    ParsedText text("\tabcdef\n\n# \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 **b**\r\n\r\nend");
    // The heading's line starts at UTF-16 offset 9; the emoji takes two units.
    EXPECT_EQ(text.coordinates.range(text.node({1})), (NSRange{9, 13}));
    EXPECT_EQ(text.coordinates.range(text.node({1, 0})), (NSRange{11, 6}));
    EXPECT_EQ(text.coordinates.range(text.node({1, 1})), (NSRange{17, 5}));
    EXPECT_EQ(text.covered({1, 1, 0}), "b");
    // After the heading come CRLF at 22 and 23 and a blank CRLF at 24 and 25, so "end" starts at
    // 26.
    EXPECT_EQ(text.coordinates.range(text.node({2})), (NSRange{26, 3}));
}

TEST(MarkdownSourceCoordinatesTest, RejectsUnpositionedNodesAndRemembersIt) {
    ParsedText text("one\ntwo");
    cmark_node* softbreak = text.node({0, 1});
    ASSERT_STREQ(cmark_node_get_type_string(softbreak), "softbreak");
    // Asking twice gives the same answer, with the second lookup served from the memo.
    EXPECT_EQ(text.coordinates.range(softbreak), std::nullopt);
    EXPECT_EQ(text.coordinates.range(softbreak), std::nullopt);
    // Copies share the memo and answer alike.
    const MarkdownSourceCoordinates copy = text.coordinates;
    EXPECT_EQ(copy.range(softbreak), std::nullopt);
    // The softbreak between "one" and "two" has no range, and it does not appear among the
    // paragraph's child ranges.
    EXPECT_EQ(copy.childRanges(text.node({0})), (std::vector<NSRange>{{0, 3}, {4, 3}}));
}

TEST(MarkdownSourceCoordinatesTest, RepairsATableThatInterruptsAParagraph) {
    ParsedText text("Intro text\n| a | b |\n| - | - |\n| 1 | 2 |\n");
    cmark_node* paragraph = text.node({0});
    cmark_node* table = text.node({1});
    cmark_node* header = text.node({1, 0});
    ASSERT_EQ(cmark_node_get_start_line(paragraph), 0);

    EXPECT_EQ(text.covered({0}), "Intro text");
    EXPECT_EQ(text.covered({1}), "| a | b |\n| - | - |\n| 1 | 2 |");
    EXPECT_EQ(text.covered({1, 0}), "| a | b |");
    EXPECT_EQ(text.covered({1, 0, 0}), " a ");
    EXPECT_EQ(text.covered({1, 0, 1}), " b ");
    EXPECT_EQ(text.covered({1, 0, 0, 0}), "a");
    EXPECT_EQ(text.covered({1, 0, 1, 0}), "b");
    EXPECT_EQ(text.covered({1, 1, 1, 0}), "2");

    using Lines = std::optional<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ(text.coordinates.repairedLines(paragraph), (Lines{{1, 1}}));
    EXPECT_EQ(text.coordinates.repairedLines(header), (Lines{{2, 2}}));
    EXPECT_EQ(text.coordinates.repairedLines(text.node({1, 0, 1})), (Lines{{2, 2}}));
    EXPECT_EQ(text.coordinates.repairedLines(table), (Lines{{2, 4}}));
    // The body row already carries correct positions from the parser, so it needs no repair.
    EXPECT_EQ(text.coordinates.repairedLines(text.node({1, 1})), std::nullopt);

    EXPECT_TRUE(text.coordinates.isInTableInterruptedParagraph(text.node({0, 0})));
    EXPECT_FALSE(text.coordinates.isInTableInterruptedParagraph(text.node({1, 0, 0, 0})));
    // The text the parser reports at line 0 has no place of its own.
    EXPECT_EQ(text.coordinates.range(text.node({0, 0})), std::nullopt);
}

TEST(MarkdownSourceCoordinatesTest, TableRepairEdgeCases) {
    // Without a body row the header line comes from the table's end line.
    ParsedText noBody("Intro text\n| a | b |\n| - | - |");
    EXPECT_EQ(noBody.covered({1}), "| a | b |\n| - | - |");
    // With no body row, the header line is derived from the table's end line, not from a following
    // row.
    EXPECT_EQ(noBody.covered({1, 0}), "| a | b |");

    // A header cell written as an escaped pipe matches its content of one pipe.
    ParsedText escaped("Intro\n| \\| | b |\n| - | - |\n");
    // The header cell's source is the escaped pipe, while its parsed content is a single pipe.
    // Matching still places the cell on " \| ".
    EXPECT_EQ(escaped.covered({1, 0, 0}), " \\| ");
    EXPECT_EQ(escaped.covered({1, 0, 1}), " b ");

    // A two-line paragraph over CRLF, CJK and emoji header cells.
    ParsedText wide("1\r\n2\n| \xE4\xB8\xAD | \xF0\x9F\x98\x80 |\r\n|---|---|\r\n");
    // The paragraph "1\r\n2" covers units 0 to 3. The table starts after the LF at 4, so it begins
    // at 5 and runs through the CRLF delimiter row to 26.
    EXPECT_EQ(wide.coordinates.range(wide.node({0})), (NSRange{0, 4}));
    EXPECT_EQ(wide.coordinates.range(wide.node({1})), (NSRange{5, 21}));
    EXPECT_EQ(wide.coordinates.range(wide.node({1, 0, 0})), (NSRange{6, 3}));
    // After "|" at 5, the CJK cell " x " takes units 6 to 8. After the pipe at 9, the emoji cell
    // takes 10 to 13, because the emoji counts as two units.
    EXPECT_EQ(wide.coordinates.range(wide.node({1, 0, 1})), (NSRange{10, 4}));
    EXPECT_EQ(wide.covered({1, 0, 1, 0}), "\xF0\x9F\x98\x80");
    // The parser reports the second line's text at line 1, column 0: no range, not the first line's.
    EXPECT_EQ(wide.coordinates.range(wide.node({0, 2})), std::nullopt);
}

TEST(MarkdownSourceCoordinatesTest, EmptyCellsGetAZeroLengthRangeAtTheirStart) {
    ParsedText text("| a |  |\n| - | - |\n| 1 |  |\n");
    EXPECT_EQ(text.coordinates.range(text.node({0, 0, 1})), (NSRange{5, 0}));
    EXPECT_EQ(text.coordinates.range(text.node({0, 1, 1})), (NSRange{24, 0}));
    EXPECT_EQ(text.covered({0, 1, 0}), " 1 ");
}

}  // namespace
}  // namespace lirvex
