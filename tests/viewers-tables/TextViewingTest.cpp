// Plain text and logs: the line-start index and its cheap extension, the severity highlighter,
// the failure texts; then the shared read-only search, its cursor, the widening of a visible
// range to whole lines and the highlight plan for structured documents.
#include "tests/support/Thrown.h"
#include "tests/viewers-tables/TablesTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::utf16;
using Starts = std::vector<std::int64_t>;
using DecorationStyle = ReadOnlyTextDecorationStyle;

// Builds the index with a predicate that never cancels, so only the text decides the starts and
// the UTF-16 count.
PlainTextLineIndexBuild buildIndex(std::u16string_view text) { return PlainTextLineIndex::build(text, test::neverCancelled); }

// A CR LF pair is one break, while LF CR is two. A text ending in any break still gets a last,
// empty line that starts at the text's length, and the empty text has only the start 0. For
// example, "a\r\rb" breaks after each CR, giving starts 0, 2 and 3.
TEST(PlainTextViewingTest, LineStartsFollowLFCRAndCRLF) {
    struct Case {
        const char* name;
        std::u16string text;
        Starts starts;
    };
    const Case cases[] = {
        {"empty", u"", {0}},
        {"LF", u"a\nb", {0, 2}},
        {"CR LF", u"a\r\nb", {0, 3}},
        {"lone CR", u"a\rb", {0, 2}},
        {"two CRs", u"a\r\rb", {0, 2, 3}},
        {"ends with LF", u"a\n", {0, 2}},
        {"ends with CR", u"a\r", {0, 2}},
        {"ends with CR LF", u"a\r\n", {0, 3}},
        {"LF CR", u"\n\r", {0, 1, 2}},
        {"mixed", u"x\r\ny\nz\rw", {0, 3, 5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlainTextLineIndexBuild built = buildIndex(c.text);
        EXPECT_EQ(built.starts, c.starts);
        // The count is in UTF-16 code units, the same unit the starts use.
        EXPECT_EQ(built.utf16Count, static_cast<std::int64_t>(c.text.size()));
    }
    // The line index agrees with the scans' own on a mixed text.
    const std::u16string mixed = u"一\r\n二\n\n三\r四\r";
    EXPECT_EQ(buildIndex(mixed).starts, StructuredTextLocation::lineStarts(mixed));
}

// 3,999,999 LFs give 4,000,000 starts, including the empty last line at the end, which is the cap.
// Adding one CR makes a further line, so the build throws tooManyLines.
TEST(PlainTextViewingTest, LineCountIsBounded) {
    const std::u16string breaks(3'999'999, u'\n');
    EXPECT_EQ(buildIndex(breaks).starts.size(), 4'000'000u);
    const auto error = test::thrownOr<PlainTextLoadingError>([&] { buildIndex(breaks + u"\r"); },
                                                             PlainTextLoadingError::undecodable());
    EXPECT_EQ(error.kind(), PlainTextLoadingError::Kind::tooManyLines);
    // The message gives the cap with grouped digits.
    EXPECT_EQ(error.errorDescription(), "文本行数超过 4,000,000 行阅读上限");
}

TEST(PlainTextViewingTest, AppendingRescansOnlyTheLastLines) {
    // The old text "a\r" ended with a lone CR, so its starts were {0, 2}. The new chunk's LF joins
    // that CR into one CR LF, so the start at 2 is dropped and the line after it starts at 3.
    const PlainTextLineIndexAppend joined = PlainTextLineIndex::appending(u"\nb", u"a\r", {0, 2}, test::neverCancelled);
    EXPECT_EQ(joined.text, u"a\r\nb");
    EXPECT_EQ(joined.starts, (Starts{0, 3}));

    // An empty chunk returns the old text and starts unchanged. That holds even with empty starts
    // and a predicate that always cancels, so no cancellation check runs for it.
    const PlainTextLineIndexAppend unchanged = PlainTextLineIndex::appending(u"", u"abc", {}, [] { return true; });
    EXPECT_EQ(unchanged.text, u"abc");
    EXPECT_EQ(unchanged.starts, Starts{});

    // Growing a log chunk by chunk ends where building the whole text does.
    const std::u16string log = u"INFO start\r\nWARN slow\rERROR fail\n\nDEBUG x\r\n";
    // With chunk size 1, every CR LF in the log is split across two calls. The other sizes split
    // the pairs at other offsets. Each run must still match a single full build.
    for (const std::size_t chunk : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(chunk);
        std::u16string text;
        // The text starts empty, but the starts begin as {0}, the index of the empty text.
        Starts starts{0};
        for (std::size_t at = 0; at < log.size(); at += chunk) {
            PlainTextLineIndexAppend next = PlainTextLineIndex::appending(log.substr(at, chunk), text, starts, test::neverCancelled);
            text = std::move(next.text);
            starts = std::move(next.starts);
        }
        EXPECT_EQ(text, log);
        EXPECT_EQ(starts, buildIndex(log).starts);
    }
    // A non-empty chunk asks the predicate, so one that always cancels throws.
    EXPECT_TRUE(test::thrownBy<CancellationError>(
        [] { PlainTextLineIndex::appending(u"x", u"", {0}, [] { return true; }); }));
    // Empty previous starts are accepted too: appending "x\n" to the empty text gives the same {0,
    // 2} as a fresh build.
    EXPECT_EQ(PlainTextLineIndex::appending(u"x\n", u"", {}, test::neverCancelled).starts, (Starts{0, 2}));
}

TEST(PlainTextViewingTest, CancellationIsAskedPerStride) {
    int asked = 0;
    buildIndex(u"");
    // The empty text never asks the predicate, so the count is still 0 before the next build.
    PlainTextLineIndex::build(u"", [&] { return ++asked, true; });
    EXPECT_EQ(asked, 0);
    // The 65,537-unit text asks twice, and the count carries over from the empty build, which
    // added nothing.
    PlainTextLineIndex::build(std::u16string(65'537, u'x'), [&] { return ++asked, false; });
    EXPECT_EQ(asked, 2);
    // Even a one-unit text asks before finishing, so a predicate that always cancels throws.
    EXPECT_TRUE(test::thrownBy<CancellationError>([] { PlainTextLineIndex::build(u"x", [] { return true; }); }));
}

TEST(PlainTextViewingTest, FailureTextsAndSnapshots) {
    // 40,000,000 bytes is about 38.1 MiB (divided by 1,048,576), which the message shows as 38 MiB
    // beside the 32 MiB cap.
    EXPECT_EQ(PlainTextLoadingError::tooLarge(40'000'000).errorDescription(), "文本文件超过 32 MiB 阅读上限（当前约 38 MiB）");
    EXPECT_EQ(PlainTextLoadingError::unreadable("权限不足").errorDescription(), "无法读取文本文件：权限不足");
    EXPECT_EQ(PlainTextLoadingError::derivedStateTooLarge().errorDescription(), "文本展开后的内存需求超过 64 MiB 阅读上限");
    EXPECT_EQ(PlainTextLoadingError::undecodable().errorDescription(),
              "无法识别文本编码；当前支持 UTF-8、UTF-16 BOM 与安全检测到的本地编码");
    EXPECT_EQ(LogLoadingError(LogLoadingError::Kind::notRegularFile).errorDescription(), "日志路径不是普通文件");
    EXPECT_EQ(LogLoadingError(LogLoadingError::Kind::changedDuringRead).errorDescription(), "日志读取期间仍在变化，请稍后重试");

    // Snapshots compare all four fields: the identity (a missing identity is unequal to a present
    // one), the number 10, the byte list and the encoding metadata. Changing any one of them
    // breaks equality.
    const LogSourceSnapshot snapshot{LogFileIdentity{1, 2}, 10, {0xAB, 0xCD}, {}};
    EXPECT_EQ(snapshot, (LogSourceSnapshot{LogFileIdentity{1, 2}, 10, {0xAB, 0xCD}, {}}));
    EXPECT_NE(snapshot, (LogSourceSnapshot{std::nullopt, 10, {0xAB, 0xCD}, {}}));
    EXPECT_NE(snapshot, (LogSourceSnapshot{LogFileIdentity{1, 3}, 10, {0xAB, 0xCD}, {}}));
    EXPECT_NE(snapshot, (LogSourceSnapshot{LogFileIdentity{1, 2}, 10, {0xAB}, {}}));
    TextEncodingMetadata crlf;
    crlf.dominantNewline = TextEncodingMetadata::NewlineStyle::crlf;
    EXPECT_NE(snapshot, (LogSourceSnapshot{LogFileIdentity{1, 2}, 10, {0xAB, 0xCD}, crlf}));
}

// Keeps only the decorations and drops the truncation flag, for tests that stay under the limits.
std::vector<ReadOnlyTextDecoration> severities(std::u16string_view text, NSRange range) {
    return LogSeverityHighlighter::highlight(text, range, test::neverCancelled).decorations;
}
std::vector<ReadOnlyTextDecoration> severities(std::u16string_view text) {
    return severities(text, {0, static_cast<std::int64_t>(text.size())});
}

TEST(PlainTextViewingTest, SeverityWordsAreColouredWhole) {
    // The brackets are not part of the word, so only offsets 1 to 5 ("ERROR") are coloured.
    EXPECT_EQ(severities(u"[ERROR] disk full"), (std::vector<ReadOnlyTextDecoration>{{{1, 5}, DecorationStyle::logError}}));
    // Case is ignored. Both "warn" and "Warning" map to the warning style, and each word gets the
    // range of its own length.
    EXPECT_EQ(severities(u"trace Debug INFO warn Warning error FATAL"),
              (std::vector<ReadOnlyTextDecoration>{{{0, 5}, DecorationStyle::logTrace}, {{6, 5}, DecorationStyle::logDebug},
                                                   {{12, 4}, DecorationStyle::logInfo}, {{17, 4}, DecorationStyle::logWarning},
                                                   {{22, 7}, DecorationStyle::logWarning}, {{30, 5}, DecorationStyle::logError},
                                                   {{36, 5}, DecorationStyle::logFatal}}));
    // A word followed by more letters, an underscore or CJK text is not a severity word, so none
    // of these three lines is coloured.
    EXPECT_TRUE(severities(u"errors: 0").empty());
    EXPECT_TRUE(severities(u"error_code=1").empty());
    EXPECT_TRUE(severities(u"ERROR错误").empty());
    // A colour sequence is skipped: its final letter is not read as part of a word.
    EXPECT_EQ(severities(u"\x1B[31mWARN\x1B[0m ok"), (std::vector<ReadOnlyTextDecoration>{{{5, 4}, DecorationStyle::logWarning}}));
    // An ESC with no "[" after it starts no colour sequence, so "INFO" right after it is still
    // coloured at 1 to 4.
    EXPECT_EQ(severities(u"\x1BINFO"), (std::vector<ReadOnlyTextDecoration>{{{1, 4}, DecorationStyle::logInfo}}));
    // Words cut by the range's edges are left alone.
    const std::u16string line = u"a warning here";
    EXPECT_TRUE(severities(line, {4, 10}).empty());
    EXPECT_TRUE(severities(line, {2, 4}).empty());
    EXPECT_EQ(severities(line, {2, 7}), (std::vector<ReadOnlyTextDecoration>{{{2, 7}, DecorationStyle::logWarning}}));
    EXPECT_TRUE(severities(line, {40, 3}).empty());
}

TEST(PlainTextViewingTest, SeverityHighlightingIsBounded) {
    // 262,145 units is one over the highlighting limit. Such a range colours nothing and sets
    // wasTruncated, while 262,144 units is still accepted.
    const std::u16string longText(262'145, u'x');
    const LogHighlightResult tooLong = LogSeverityHighlighter::highlight(longText, {0, 262'145}, test::neverCancelled);
    EXPECT_TRUE(tooLong.decorations.empty());
    EXPECT_TRUE(tooLong.wasTruncated);
    EXPECT_FALSE(LogSeverityHighlighter::highlight(longText, {0, 262'144}, test::neverCancelled).wasTruncated);

    std::u16string many;
    // 10,001 words of "info " fill 50,005 units. Only the first 10,000 decorations are kept, and
    // the cut is flagged.
    for (int i = 0; i < 10'001; ++i) many += u"info ";
    const LogHighlightResult capped = LogSeverityHighlighter::highlight(many, {0, 50'005}, test::neverCancelled);
    EXPECT_EQ(capped.decorations.size(), 10'000u);
    EXPECT_TRUE(capped.wasTruncated);
    int asked = 0;
    // With a predicate that never cancels, the whole 50,005-unit range is walked, so the count
    // shows every check.
    LogSeverityHighlighter::highlight(many, {0, 50'005}, [&] { return ++asked, false; });
    EXPECT_EQ(asked, 4);  // offsets 0, 16,384, 32,768 and 49,152
    // Even a 10-unit range asks once, so a predicate that always cancels throws.
    EXPECT_TRUE(test::thrownBy<CancellationError>(
        [&] { LogSeverityHighlighter::highlight(many, {0, 10}, [] { return true; }); }));
}

TEST(ReadOnlyTextSearchTest, FindsNonOverlappingMatchesIgnoringCaseOnly) {
    // The maximum defaults to 100, well above every match count below.
    const auto search = [](std::u16string_view text, std::u16string_view query, std::int64_t maximum = 100) {
        return ReadOnlyTextSearch::search(text, query, maximum, test::neverCancelled);
    };
    EXPECT_EQ(search(u"xABCxabc", u"abc"), (ReadOnlyTextSearchResult{{{1, 3}, {5, 3}}, false}));
    // With a maximum of 1, the search stops after the first match and sets the flag. A maximum
    // equal to the real count, 2, leaves the flag clear.
    EXPECT_EQ(search(u"xABCxabc", u"abc", 1), (ReadOnlyTextSearchResult{{{1, 3}}, true}));
    EXPECT_EQ(search(u"xABCxabc", u"abc", 2), (ReadOnlyTextSearchResult{{{1, 3}, {5, 3}}, false}));
    // After a match, the search resumes at its end, so "aaaa" holds two matches of "aa", not
    // three.
    EXPECT_EQ(search(u"aaaa", u"aa"), (ReadOnlyTextSearchResult{{{0, 2}, {2, 2}}, false}));
    // An empty query or a zero maximum gives the default result: no ranges and no truncation flag.
    EXPECT_EQ(search(u"abc", u""), ReadOnlyTextSearchResult{});
    EXPECT_EQ(search(u"abc", u"a", 0), ReadOnlyTextSearchResult{});
    // Diacritics count: an accented query does not find the bare word, nor the bare query the
    // accented one, whether composed or decomposed.
    EXPECT_TRUE(search(u"resume", u"résumé").ranges.empty());
    EXPECT_TRUE(search(u"café cafe\u0301", u"cafe").ranges.empty());
    EXPECT_EQ(search(u"CAFÉ cafe\u0301", u"café").ranges, (std::vector<NSRange>{{0, 4}, {5, 5}}));
    // Full case folding: ß matches SS, and Greek final sigma its capital.
    EXPECT_EQ(search(u"STRASSE straße", u"straße").ranges, (std::vector<NSRange>{{0, 7}, {8, 6}}));
    EXPECT_EQ(search(u"ΣΟΦΟΣ", u"σοφος").ranges, (std::vector<NSRange>{{0, 5}}));
    // Offsets are UTF-16 units, and the emoji takes two of them. So the second 中文 starts at 6: two
    // for 中文, one for the space, two for the emoji and one more space.
    EXPECT_EQ(search(u"中文 😀 中文", u"中文").ranges, (std::vector<NSRange>{{0, 2}, {6, 2}}));
    EXPECT_TRUE(test::thrownBy<CancellationError>([] {
        ReadOnlyTextSearch::search(u"abc", u"a", 5, [] { return true; });
    }));
}

TEST(ReadOnlyTextSearchTest, CursorWrapsAtBothEnds) {
    using ReadOnlyTextSearchCursor::advance;
    // With nothing selected, moving forward picks 0 and moving backward picks the last index. From
    // either end the cursor wraps, and a count of 0 gives no selection.
    EXPECT_EQ(advance(std::nullopt, 5, false), 4);
    EXPECT_EQ(advance(std::nullopt, 5, true), 0);
    EXPECT_EQ(advance(4, 5, true), 0);
    EXPECT_EQ(advance(0, 5, false), 4);
    EXPECT_EQ(advance(2, 5, true), 3);
    EXPECT_EQ(advance(2, 5, false), 1);
    EXPECT_EQ(advance(std::nullopt, 0, true), std::nullopt);
    EXPECT_EQ(advance(3, 0, false), std::nullopt);
}

TEST(ReadOnlyTextSearchTest, VisibleRangesWidenToWholeLinesWithinTheBudget) {
    using ReadOnlyTextViewportRange::expandedToSourceLines;
    const Starts starts{0, 10, 20};
    // The arguments are the visible range, the line starts, the text length and the budget. {5, 2}
    // lies inside the first line, [0, 10), so the result is that whole line.
    EXPECT_EQ(expandedToSourceLines({5, 2}, starts, 30, 100), (NSRange{0, 10}));
    // 12 to 22 touches the second and third lines, so the result runs from 10 to the text's end at
    // 30.
    EXPECT_EQ(expandedToSourceLines({12, 10}, starts, 30, 100), (NSRange{10, 20}));
    // The only line is 30 units long, more than the budget of 4. So a 4-unit window that contains
    // the request, {7, 4}, is returned instead.
    EXPECT_EQ(expandedToSourceLines({8, 1}, {0}, 30, 4), (NSRange{7, 4}));
    EXPECT_EQ(expandedToSourceLines({28, 0}, {0}, 30, 8), (NSRange{22, 8}));  // never past the end
    // A negative location is treated as the first line, and a location past the end as the last
    // line.
    EXPECT_EQ(expandedToSourceLines({-5, 3}, starts, 30, 100), (NSRange{0, 10}));
    EXPECT_EQ(expandedToSourceLines({50, 3}, starts, 30, 100), (NSRange{20, 10}));
    // A zero text length, an empty set of starts or a zero budget each give {0, 0}.
    EXPECT_EQ(expandedToSourceLines({5, 2}, starts, 0, 100), (NSRange{0, 0}));
    EXPECT_EQ(expandedToSourceLines({5, 2}, {}, 30, 100), (NSRange{0, 0}));
    EXPECT_EQ(expandedToSourceLines({5, 2}, starts, 30, 0), (NSRange{0, 0}));
}

TEST(ReadOnlyTextSearchTest, PlanAddsOverlappingDiagnosticsAfterTheLexerTokens) {
    const std::u16string text = utf16(R"({"key": [1, true, "v"], "other": null, "broken": })");
    StructuredTextScanResult scan;
    // The diagnostics come from the artifact, not from the lexer. They are added out of offset
    // order (40 before 2), and the plan keeps that order.
    scan.diagnostics.push_back({StructuredTextDiagnosticSeverity::error, {40, 3}, 1, 41, "bad"});
    scan.diagnostics.push_back({StructuredTextDiagnosticSeverity::warning, {2, 1}, 1, 3, "odd"});
    const SemanticTextArtifact artifact{SemanticTextArtifact::Structured{StructuredTextProfile::json, scan}};

    const StructuredTextHighlightResult lexed =
        StructuredTextHighlighter::highlight(text, StructuredTextProfile::json, {0, 50}, test::neverCancelled);
    const StructuredTextHighlightResult planned = SemanticTextHighlightPlan::highlight(text, artifact, {0, 50}, test::neverCancelled);
    // The lexer's own tokens come first, unchanged. The diagnostics follow them, in the order the
    // scan lists them.
    std::vector<ReadOnlyTextDecoration> expected = lexed.decorations;
    expected.push_back({{40, 3}, DecorationStyle::error});
    expected.push_back({{2, 1}, DecorationStyle::warning});
    EXPECT_EQ(planned.decorations, expected);
    EXPECT_EQ(planned.range, (NSRange{0, 50}));

    // The range {0, 40} ends where the error starts, so only the warning is added after the
    // tokens.
    const StructuredTextHighlightResult before = SemanticTextHighlightPlan::highlight(text, artifact, {0, 40}, test::neverCancelled);
    EXPECT_EQ(before.decorations.back(), (ReadOnlyTextDecoration{{2, 1}, DecorationStyle::warning}));

    // A range too long for the lexers keeps only the diagnostics it overlaps.
    const std::u16string big(300'000, u' ');
    // The diagnostics are taken from the artifact, so they are still reported even though this
    // text holds only spaces.
    const StructuredTextHighlightResult tooLong =
        SemanticTextHighlightPlan::highlight(big, artifact, {0, 300'000}, test::neverCancelled);
    EXPECT_TRUE(tooLong.wasTruncated);
    EXPECT_EQ(tooLong.decorations,
              (std::vector<ReadOnlyTextDecoration>{{{40, 3}, DecorationStyle::error}, {{2, 1}, DecorationStyle::warning}}));
}

TEST(ReadOnlyTextSearchTest, DiffFailureTexts) {
    // Each kind of diff failure has its own fixed message. The derived-state message gives a cap
    // of 72 MiB.
    EXPECT_EQ(DiffLoadingError(DiffLoadingError::Kind::unsupportedFormat).errorDescription(), "当前文件不是 DIFF 或 PATCH");
    EXPECT_EQ(DiffLoadingError(DiffLoadingError::Kind::scanBudgetExceeded).errorDescription(), "差异结构扫描超过安全预算");
    EXPECT_EQ(DiffLoadingError(DiffLoadingError::Kind::derivedStateTooLarge).errorDescription(),
              "差异文本派生状态超过 72 MiB 阅读上限");
}

}  // namespace
}  // namespace lirvex
