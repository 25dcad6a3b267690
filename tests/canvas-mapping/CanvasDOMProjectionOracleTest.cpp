/*
 * Checks the oracle that turns an exact source location into an offset in a rendered page segment,
 * and turns a page report back into a source location. A fixed two-paragraph source, a snapshot of
 * its blocks and lines, and one plan entry per block feed the oracle. The first block's segment
 * maps offsets by identity, and the second's maps them through boundary pairs. Each table row
 * pairs one input with its one expected answer and names itself when it fails.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// Two paragraphs:
//   line 1, units 0..5: "a", U+1F600 (a surrogate pair at 1-2), "e" and a combining acute (3-4), "!";
//   line 3, units 8..13: "x \* y", whose page text is "x * y".
// The first is mapped by identity, the second through verified boundaries that leave out the
// positions around the escape and before "y".
const std::u16string oracleSource = u"a\U0001F600e\u0301!\n\nx \\* y";
// These are arbitrary values that reports must repeat exactly; a report one bit off falls back to
// the block start.
constexpr std::uint32_t firstDigest = 0x0badf00d;
constexpr std::uint32_t secondDigest = 0x5eed1234;

EditorSemanticSnapshot oracleSnapshot() {
    std::vector<MarkdownSemanticBlock> blocks = {
        {MarkdownSemanticBlockKind::of(MarkdownSemanticBlockKind::Case::paragraph), {0, 6}, 1, 1},
        {MarkdownSemanticBlockKind::of(MarkdownSemanticBlockKind::Case::paragraph), {8, 6}, 3, 3},
    };
    std::vector<MarkdownSemanticLine> lines(3);
    const std::int64_t starts[] = {0, 7, 8};
    for (std::size_t i = 0; i < 3; ++i) {
        lines[i].number = static_cast<std::int64_t>(i) + 1;
        lines[i].contentRange = {starts[i], 0};
    }
    // 14 is the source length in UTF-16 units; the other snapshot parts stay empty.
    return EditorSemanticSnapshot({"doc", 1, 1, {}}, 14, blocks, std::move(lines), {}, {}, {}, {}, {}, {}, {}, {});
}

// Each pair in the second segment is a page offset and its source offset. Page 3 follows the
// escaped star at source 4 (unit 12), and page 5 is source 6, the block end. Source offsets 1 and
// 3 have no pair.
std::vector<RenderedBlockPlanEntry> oracleEntries(bool firstIsBlockOnly = false) {
    MarkdownDOMProjectionSegment first{"s0", {0, 6}, 6, firstDigest, MarkdownDOMProjectionMapping::identity()};
    // 5 is the page text length, since "x * y" takes 5 units where the source takes 6.
    MarkdownDOMProjectionSegment second{"s0", {8, 6}, 5, secondDigest,
                                        MarkdownDOMProjectionMapping::verifiedBoundaries({{0, 0}, {2, 2}, {3, 4}, {5, 6}})};
    RenderedBlockPlanEntry a;
    a.key = "aa-0";
    a.domProjection = {{0, 6}, 1, {first}, firstIsBlockOnly};
    // A block-only entry keeps no segment, so no offset inside its block can be mapped.
    if (firstIsBlockOnly) a.domProjection.segments.clear();
    RenderedBlockPlanEntry b;
    b.key = "bb-0";
    b.domProjection = {{8, 6}, 3, {second}, false};
    return {a, b};
}

using Oracle = CanvasDOMProjectionOracle<RenderedBlockPlanEntry>;

Oracle oracle(bool firstIsBlockOnly = false) {
    return Oracle(oracleSnapshot(), oracleSource, oracleEntries(firstIsBlockOnly));
}

CanvasSourceLocation exactAt(NSRange range, std::int64_t offset, std::int64_t line) {
    return {range, offset, line, CanvasMappingPrecision::exact};
}

TEST(CanvasDOMProjectionOracleTest, ExactSourcePositionsBecomeSegmentOffsets) {
    const auto subject = oracle();
    struct Row {
        const char* what;
        CanvasSourceLocation location;
        std::optional<CanvasDOMNavigationTarget> expected;
    };
    // Offsets are relative to the block range. A target comes back only for exact precision with a
    // range equal to a block's, that block's start line, an offset within the block, and a
    // position that is both a grapheme boundary and a verified one. For example, source 4 in the
    // second block becomes page offset 3 of 5.
    const Row rows[] = {
        {"identity start", exactAt({0, 6}, 0, 1), CanvasDOMNavigationTarget{"aa-0", "s0", 0, 6, firstDigest}},
        {"before the emoji", exactAt({0, 6}, 1, 1), CanvasDOMNavigationTarget{"aa-0", "s0", 1, 6, firstDigest}},
        {"inside the surrogate pair", exactAt({0, 6}, 2, 1), std::nullopt},
        {"inside the combining sequence", exactAt({0, 6}, 4, 1), std::nullopt},
        {"segment end", exactAt({0, 6}, 6, 1), CanvasDOMNavigationTarget{"aa-0", "s0", 6, 6, firstDigest}},
        {"after the escaped star", exactAt({8, 6}, 4, 3), CanvasDOMNavigationTarget{"bb-0", "s0", 3, 5, secondDigest}},
        {"between backslash and star", exactAt({8, 6}, 3, 3), std::nullopt},
        {"no verified boundary", exactAt({8, 6}, 1, 3), std::nullopt},
        {"verified end", exactAt({8, 6}, 6, 3), CanvasDOMNavigationTarget{"bb-0", "s0", 5, 5, secondDigest}},
        {"offset past the block", exactAt({8, 6}, 9, 3), std::nullopt},
        {"line the snapshot disagrees with", exactAt({0, 6}, 1, 2), std::nullopt},
        {"range that is no block", exactAt({0, 5}, 1, 1), std::nullopt},
        {"fallback precision", {{0, 6}, 1, 1, CanvasMappingPrecision::nearestPrecedingBlock}, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(subject.navigationTarget(row.location), row.expected) << row.what;
    }
    // The position that maps in the "before the emoji" row yields nothing once the segment is
    // gone.
    EXPECT_EQ(oracle(true).navigationTarget(exactAt({0, 6}, 1, 1)), std::nullopt) << "block-only projection";
}

TEST(CanvasDOMProjectionOracleTest, PageReportsMapBackOnlyWhenEveryCheckHolds) {
    const auto subject = oracle();
    const auto firstStart = CanvasSourceLocation{{0, 6}, 0, 1, CanvasMappingPrecision::nearestPrecedingBlock};
    const auto secondStart = CanvasSourceLocation{{8, 6}, 0, 3, CanvasMappingPrecision::nearestPrecedingBlock};
    struct Row {
        const char* what;
        std::int64_t blockLine;
        std::optional<std::string> key;
        std::optional<std::string> segment;
        std::int64_t offset;
        std::optional<std::int64_t> length;
        std::optional<std::uint32_t> digest;
        std::optional<CanvasSourceLocation> expected;
    };
    const Row rows[] = {
        {"identity", 1, "aa-0", "s0", 1, 6, firstDigest, exactAt({0, 6}, 1, 1)},
        {"after the combining mark", 1, "aa-0", "s0", 5, 6, firstDigest, exactAt({0, 6}, 5, 1)},
        {"verified boundary", 3, "bb-0", "s0", 3, 5, secondDigest, exactAt({8, 6}, 4, 3)},
        {"end of the text", 3, "bb-0", "s0", 5, 5, secondDigest, exactAt({8, 6}, 6, 3)},
        // The end of the first block is its line break, which no block holds.
        {"end of a block before a line break", 1, "aa-0", "s0", 6, 6, firstDigest, firstStart},
        {"no key", 1, std::nullopt, "s0", 1, 6, firstDigest, firstStart},
        {"no segment", 1, "aa-0", std::nullopt, 1, 6, firstDigest, firstStart},
        {"no length", 1, "aa-0", "s0", 1, std::nullopt, firstDigest, firstStart},
        {"no digest", 1, "aa-0", "s0", 1, 6, std::nullopt, firstStart},
        {"unknown key", 3, "cc-0", "s0", 1, 5, secondDigest, secondStart},
        {"other start line", 2, "aa-0", "s0", 1, 6, firstDigest, firstStart},
        {"unknown segment", 1, "aa-0", "s1", 1, 6, firstDigest, firstStart},
        {"other length", 1, "aa-0", "s0", 1, 7, firstDigest, firstStart},
        {"digest one bit off", 1, "aa-0", "s0", 1, 6, firstDigest ^ 1u, firstStart},
        {"negative offset", 1, "aa-0", "s0", -1, 6, firstDigest, firstStart},
        {"offset past the length", 1, "aa-0", "s0", 7, 6, firstDigest, firstStart},
        {"inside the surrogate pair", 1, "aa-0", "s0", 2, 6, firstDigest, firstStart},
        {"inside the combining sequence", 1, "aa-0", "s0", 4, 6, firstDigest, firstStart},
        {"unverified page offset", 3, "bb-0", "s0", 1, 5, secondDigest, secondStart},
        {"line before every block", 0, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(subject.sourceLocation(row.blockLine, row.key, row.segment, row.offset, row.length, row.digest),
                  row.expected)
            << row.what;
    }
    // With no segment, even a report whose key, length and digest all match falls back.
    EXPECT_EQ(oracle(true).sourceLocation(1, "aa-0", "s0", 1, 6, firstDigest), firstStart) << "block-only projection";
}

// An identity segment claiming more page text than its source range holds maps no page offset
// beyond its source.
TEST(CanvasDOMProjectionOracleTest, IdentityOffsetsStopAtTheSourceLength) {
    auto entries = oracleEntries();
    // Only the source range shrinks to 3 units; the page length stays 6.
    entries[0].domProjection.segments[0].sourceRange = {0, 3};
    const Oracle subject(oracleSnapshot(), oracleSource, entries);
    // Page offset 3 is the last one inside the shortened range, so it still maps exactly; page
    // offset 5 lies past it.
    EXPECT_EQ(subject.sourceLocation(1, "aa-0", "s0", 3, 6, firstDigest), exactAt({0, 6}, 3, 1));
    EXPECT_EQ(subject.sourceLocation(1, "aa-0", "s0", 5, 6, firstDigest),
              (CanvasSourceLocation{{0, 6}, 0, 1, CanvasMappingPrecision::nearestPrecedingBlock}));
}

}  // namespace
}  // namespace lirvex
