// The scan frame and the scan entry: profiles, titles, positions, the result's estimate, the
// loading error, the size budget and cancellation.
#include "tests/viewers-structured/ScanTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::lineStartsOf;
using test::u16;

// Raw values are matched exactly as spelled, so a lower-case or space-padded spelling finds no
// profile. JSON and XML refuse a zero-byte file, while JSON Lines, YAML and TOML accept one.
TEST(StructuredTextProfileValues, RawValuesAndEmptyFiles) {
    EXPECT_EQ(fromRawValue<StructuredTextProfile>("JSON Lines"), StructuredTextProfile::jsonLines);
    EXPECT_EQ(fromRawValue<StructuredTextProfile>("json"), std::nullopt);
    EXPECT_EQ(fromRawValue<StructuredTextProfile>("XML "), std::nullopt);
    const std::vector<std::pair<StructuredTextProfile, bool>> empty = {
        {StructuredTextProfile::json, false}, {StructuredTextProfile::jsonLines, true},
        {StructuredTextProfile::yaml, true},  {StructuredTextProfile::toml, true},
        {StructuredTextProfile::xml, false}};
    for (auto [profile, allowed] : empty) EXPECT_EQ(allowsEmptyFile(profile), allowed) << rawValue(profile);
}

TEST(StructuredTextLoadingErrors, DescriptionsNameTheProfile) {
    // The empty-file error builds its message around the profile's raw value, the same spelling
    // fromRawValue accepts above, and what() returns that message.
    EXPECT_STREQ(StructuredTextLoadingError::emptyInvalid(StructuredTextProfile::jsonLines).what(),
                 "零字节 JSON Lines 文件不是有效文档");
    EXPECT_EQ(StructuredTextLoadingError::unsupportedProfile().errorDescription(), "当前文件不属于受支持的结构化文本格式");
    EXPECT_EQ(StructuredTextLoadingError::scanBudgetExceeded().errorDescription(), "结构扫描超过安全预算，已拒绝生成派生结构");
    EXPECT_EQ(StructuredTextLoadingError::derivedStateTooLarge().errorDescription(), "结构化文本派生状态超过 72 MiB 阅读上限");
}

// Titles are measured in UTF-16 units. Up to 256 are kept as they are, a longer title keeps its
// first 256 and gains "…", and an empty title is replaced by a fixed placeholder.
TEST(StructuredTextOutline, TitlesAreCutAtTheBudget) {
    EXPECT_EQ(StructuredTextOutlineBuilder::normalisedTitle(u16(std::string(300, 'k'))), std::string(256, 'k') + "…");
    EXPECT_EQ(StructuredTextOutlineBuilder::normalisedTitle(u16(std::string(256, 'k'))), std::string(256, 'k'));
    EXPECT_EQ(StructuredTextOutlineBuilder::normalisedTitle(u""), "（空键）");
    // Units, not characters: 128 emoji are 256 units.
    std::string emoji;
    // 129 emoji are 258 units, and cutting at 256 keeps 128 whole emoji, which are 512 UTF-8
    // bytes.
    for (int i = 0; i < 129; ++i) emoji += "\xF0\x9F\x98\x80";
    const auto cut = StructuredTextOutlineBuilder::normalisedTitle(u16(emoji));
    EXPECT_EQ(cut, emoji.substr(0, 128 * 4) + "…");
}

// draft returns the new item's number, counted from 0 in drafting order, and takes a parent number
// or nullopt for a top-level item. Here a=0, b=1 under a, c=2 at the top, d=3 under b and e=4
// under a. So buildTree nests d in b in a, keeps a's children in the order b then e, and lists a
// before c.
TEST(StructuredTextOutline, TreeFollowsParentsInDraftingOrder) {
    StructuredTextOutlineBuilder builder;
    const auto a = builder.draft(u"a", 1, 0, std::nullopt);
    const auto b = builder.draft(u"b", 2, 5, a);
    builder.draft(u"c", 3, 9, std::nullopt);
    builder.draft(u"d", 4, 12, b);
    builder.draft(u"e", 5, 15, a);
    const auto tree = builder.buildTree();
    const StructuredTextOutlineItem d{3, "d", 4, 12, {}};
    const StructuredTextOutlineItem expectedB{1, "b", 2, 5, {d}};
    const std::vector<StructuredTextOutlineItem> expected = {
        {0, "a", 1, 0, {expectedB, {4, "e", 5, 15, {}}}},
        {2, "c", 3, 9, {}},
    };
    EXPECT_EQ(tree, expected);
}

TEST(StructuredTextOutline, BudgetsDropTheRestAndFlagIt) {
    StructuredTextOutlineBuilder builder;
    // Each of the 4,096 drafts succeeds without setting the flag. The 4,097th is refused, returns
    // nullopt, flags the truncation and stores nothing.
    for (int i = 0; i < 4096; ++i) EXPECT_TRUE(builder.draft(u"x", 1, i, std::nullopt));
    EXPECT_FALSE(builder.wasTruncated);
    EXPECT_EQ(builder.draft(u"late", 1, 9999, std::nullopt), std::nullopt);
    EXPECT_TRUE(builder.wasTruncated);
    EXPECT_EQ(builder.drafts.size(), 4096u);

    StructuredTextDiagnosticLog log;
    const std::vector<std::int64_t> starts{0};
    // The log keeps the first 256 records and drops the 257th. The last one kept is the record at
    // location 255, so the earliest findings survive.
    for (int i = 0; i < 257; ++i) log.record(StructuredTextDiagnosticSeverity::warning, {i, 1}, "m", starts);
    EXPECT_EQ(log.diagnostics.size(), 256u);
    EXPECT_TRUE(log.wasTruncated);
    EXPECT_EQ(log.diagnostics.back().range.location, 255);
}

TEST(StructuredTextLocations, LineAndColumnAndLineRange) {
    using StructuredTextLocation::lineAndColumn;
    using StructuredTextLocation::lineRange;
    using Pair = std::pair<std::int64_t, std::int64_t>;
    EXPECT_EQ(lineAndColumn(0, {0}), (Pair{1, 1}));
    EXPECT_EQ(lineAndColumn(5, {0, 5, 9}), (Pair{2, 1}));
    EXPECT_EQ(lineAndColumn(8, {0, 5, 9}), (Pair{2, 4}));
    EXPECT_EQ(lineAndColumn(100, {0, 5, 9}), (Pair{3, 92}));
    EXPECT_EQ(lineAndColumn(-4, {0, 5, 9}), (Pair{1, 1}));

    const std::u16string three = u"ab\ncd\r\nef";
    const auto starts = lineStartsOf(three);
    // lineRange takes a zero-based line index, clamped into the lines there are, and its range
    // leaves out the break. The starts are 0, 3 and 7, so index 7 gives the last line {7, 2},
    // index -3 the first {0, 2}, and index 1 is "cd" without its CR LF.
    EXPECT_EQ(lineRange(7, three, starts), (NSRange{7, 2}));
    EXPECT_EQ(lineRange(-3, three, starts), (NSRange{0, 2}));
    EXPECT_EQ(lineRange(1, three, starts), (NSRange{3, 2}));
    const std::u16string crlf = u"a\r\n";
    EXPECT_EQ(lineRange(0, crlf, {0, 3}), (NSRange{0, 1}));
    // A text ending in a break has a last, empty line at its very end.
    EXPECT_EQ(lineRange(1, crlf, {0, 3}), (NSRange{3, 0}));
}

TEST(StructuredTextScanResults, RetainedByteEstimate) {
    EXPECT_EQ(StructuredTextScanResult{}.retainedByteEstimate(), 0);
    StructuredTextScanResult one;
    one.outline.push_back({0, "ab", 1, 0, {}});
    // One item whose title is two units costs 132 bytes, and the empty result costs nothing.
    EXPECT_EQ(one.retainedByteEstimate(), 132);
    // Children count too; titles and messages by UTF-16 units (😀 is two, 中 one).
    one.outline[0].children.push_back({1, "\xF0\x9F\x98\x80", 1, 0, {}});
    one.diagnostics.push_back({StructuredTextDiagnosticSeverity::error, {0, 1}, 1, 1, "中x"});
    // Each of the three entries (a top-level item, its child and a diagnostic) carries two units
    // of text, and each adds the same 132, so nesting does not change an entry's cost.
    EXPECT_EQ(one.retainedByteEstimate(), 132 + 132 + 132);
}

TEST(StructuredTextScanEntry, SizeBudgetCountsUTF16Units) {
    // One line of 2^25 letters: accepted at the limit, refused one unit beyond.
    std::u16string text(static_cast<std::size_t>(StructuredTextBudget::maximumFileBytes), u'a');
    // A single line of letters read as TOML yields a result equal to a default-constructed one.
    const auto result = StructuredTextScanner::scan(text, {0}, StructuredTextProfile::toml, [] { return false; });
    EXPECT_EQ(result, StructuredTextScanResult{});
    text.push_back(u'a');
    try {
        StructuredTextScanner::scan(text, {0}, StructuredTextProfile::toml, [] { return false; });
        FAIL() << "a text over the budget was scanned";
    } catch (const StructuredTextLoadingError& error) {
        // One unit over the limit is refused with a thrown error of the scanBudgetExceeded kind,
        // not with a result.
        EXPECT_EQ(error.kind(), StructuredTextLoadingError::Kind::scanBudgetExceeded);
        EXPECT_STREQ(error.what(), "结构扫描超过安全预算，已拒绝生成派生结构");
    }
}

TEST(StructuredTextScanEntry, ProfilesScanIndependently) {
    const auto text = u16("a: 1\n");
    const auto starts = lineStartsOf(text);
    // A null predicate is accepted, and the scan runs to its end.
    const auto asYAML = StructuredTextScanner::scan(text, starts, StructuredTextProfile::yaml, nullptr);
    const auto asJSON = StructuredTextScanner::scan(text, starts, StructuredTextProfile::json, nullptr);
    EXPECT_EQ(asYAML.outline.size(), 1u);
    EXPECT_TRUE(asYAML.diagnostics.empty());
    ASSERT_EQ(asJSON.diagnostics.size(), 1u);
    EXPECT_EQ(asJSON.diagnostics[0].message, "JSON 值起始字符无效");
    // Scanning the same text again gives an equal result, so the JSON scan in between leaves
    // nothing that changes the YAML one.
    EXPECT_EQ(StructuredTextScanner::scan(text, starts, StructuredTextProfile::yaml, nullptr), asYAML);
}

TEST(StructuredTextScanEntry, CancellationStopsEveryScanWithoutAResult) {
    const auto small = u16("a");
    for (auto profile : {StructuredTextProfile::jsonLines, StructuredTextProfile::yaml, StructuredTextProfile::toml,
                         StructuredTextProfile::xml}) {
        SCOPED_TRACE(rawValue(profile));
        // A predicate that answers true at once throws even on a one-unit text, so each of these
        // four profiles asks before it finishes.
        EXPECT_THROW(StructuredTextScanner::scan(small, {0}, profile, [] { return true; }), CancellationError);
    }
    // The JSON scan asks at the stride while passing through a long string; the predicate is
    // asked on the scanning thread a bounded number of times.
    const std::u16string longString = u"\"" + std::u16string(100'000, u'x') + u"\"";
    int asked = 0;
    EXPECT_NO_THROW(StructuredTextScanner::scan(longString, {0}, StructuredTextProfile::json, [&] {
        ++asked;
        return false;
    }));
    // This 100,002-unit string makes the JSON scan ask six times, and it completes when every
    // answer is false.
    EXPECT_EQ(asked, 6);
    int calls = 0;
    // Answering true on the third question throws CancellationError part-way through the string.
    EXPECT_THROW(StructuredTextScanner::scan(longString, {0}, StructuredTextProfile::json, [&] { return ++calls == 3; }),
                 CancellationError);
    // Line scans ask before every 1,024th line.
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "k: v\n";
    const auto many = u16(lines);
    int lineAsks = 0;
    StructuredTextScanner::scan(many, lineStartsOf(many), StructuredTextProfile::yaml, [&] {
        ++lineAsks;
        return false;
    });
    // Lines 0, 1,024 and 2,048, and the key search of the first line at offset 0.
    EXPECT_EQ(lineAsks, 4);
}

// Line breaks are found in blocks of units; each kind must be seen wherever it falls.
TEST(StructuredTextLocations, LineStartsFindEveryBreakWhereverItFalls) {
    for (std::int64_t k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        const std::u16string before(static_cast<std::size_t>(k), u'x');
        const std::u16string after(static_cast<std::size_t>(40 - k), u'y');
        // With k units before each break, the LF ends at k + 1 and the CR LF ends at k + 1 + (40 -
        // k) + 2 = 43 whatever k is. The lone CR then ends at 43 + k + 1.
        EXPECT_EQ(StructuredTextLocation::lineStarts(before + u"\n" + after + u"\r\n" + before + u"\r" + after),
                  (std::vector<std::int64_t>{0, k + 1, 43, 43 + k + 1}));
        // A CR followed by CR LF counts as two breaks, not one. A final LF still opens a line
        // start at the text's end, k + 4.
        EXPECT_EQ(StructuredTextLocation::lineStarts(before + u"\r\r\n\n"), (std::vector<std::int64_t>{0, k + 1, k + 3, k + 4}));
    }
}

}  // namespace
}  // namespace lirvex
