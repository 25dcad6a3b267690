// The unified-diff scanner on real git output (data/*.diff: a rename and a new file from this
// repository's history; a scratch repository's binary change, new, deleted and mode-changed files
// and a missing final newline) and on small texts for each rule, limit and fallback; then the
// styles of requested ranges and the diff highlighter.
#include "tests/support/Thrown.h"
#include "tests/viewers-tables/TablesTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::utf16;
using DiffStyle = UnifiedDiffStyle;

// Reads the fixture's bytes from LIRVEX_TEST_DATA_DIR and converts them to UTF-16, so the expected
// offsets use the scanner's units.
std::u16string diffFixture(const char* name) {
    return utf16(test::fileContents(std::string(LIRVEX_TEST_DATA_DIR) + "/" + name));
}

UnifiedDiffScanResult scanDiff(std::u16string_view text) { return UnifiedDiffScanner::scan(text, test::neverCancelled); }

UnifiedDiffRecognition recognitionOf(std::string_view text) { return scanDiff(utf16(text)).recognition; }

// Offset of 1-based line `line`.
std::int64_t offsetOfLine(std::u16string_view text, std::int64_t line) {
    return StructuredTextLocation::lineStarts(text)[static_cast<std::size_t>(line - 1)];
}

// An outline entry of kind file holds a title, a 1-based line, a UTF-16 offset and its hunk
// children. hunkItem builds the same shape with no children.
UnifiedDiffOutlineItem fileItem(std::string title, std::int64_t line, std::int64_t location,
                                std::vector<UnifiedDiffOutlineItem> hunks = {}) {
    return {UnifiedDiffOutlineKind::file, std::move(title), line, location, std::move(hunks)};
}
UnifiedDiffOutlineItem hunkItem(std::string title, std::int64_t line, std::int64_t location) {
    return {UnifiedDiffOutlineKind::hunk, std::move(title), line, location, {}};
}

// Fallbacks carry a reason, so a malformed diff, text that is not a diff and a scan over budget
// are told apart.
const auto recognized = UnifiedDiffRecognition::recognized();
const auto unrecognized = UnifiedDiffRecognition::fallback(UnifiedDiffFallbackReason::unrecognized);
const auto malformed = UnifiedDiffRecognition::fallback(UnifiedDiffFallbackReason::malformed);
const auto overBudget = UnifiedDiffRecognition::fallback(UnifiedDiffFallbackReason::scanBudgetExceeded);

TEST(UnifiedDiffScannerTest, OutlinesARenameAndANewFileFromThisRepository) {
    const std::u16string text = diffFixture("repository.diff");
    const UnifiedDiffScanResult scan = scanDiff(text);
    // The remaining checks read the outline and the hunks, which a fallback does not keep, so the
    // test stops here if the scan fails.
    ASSERT_EQ(scan.recognition, recognized);
    const auto at = [&](std::int64_t line) { return offsetOfLine(text, line); };
    const std::vector<UnifiedDiffOutlineItem> expected{
        fileItem("tests/page-theme/TypeTokensTest.cpp", 1, 0, {hunkItem("@@ -0,0 +1,162 @@", 6, at(6))}),
        fileItem("tests/quicklook/PageCheckTest.cpp", 169, at(169),
                 {hunkItem("@@ -13,17 +13,19 @@ namespace {", 176, at(176)),
                  hunkItem("@@ -33,7 +35,7 @@ NodeRun runNode(const std::vector<std::string>& arguments) {", 199, at(199)),
                  hunkItem("@@ -64,7 +66,7 @@ TEST(BrowserPages, SpecimenAndPreviewOpenCleanlyInChromium) {", 208, at(208)),
                  hunkItem("@@ -108,5 +110,27 @@ TEST(BrowserPages, SpecimenAndPreviewOpenCleanlyInChromium) {", 217, at(217))}),
        fileItem("tests/markdown-render/commonmark-examples/.gitignore", 245, at(245)),
    };
    EXPECT_EQ(scan.outline, expected);
    EXPECT_FALSE(scan.outlineWasTruncated);
    EXPECT_EQ(scan.utf16Length, static_cast<std::int64_t>(text.size()));
    ASSERT_EQ(scan.hunks.size(), 5u);
    EXPECT_EQ(scan.hunks[0].headerRange, (NSRange{at(6), at(7) - at(6)}));
    EXPECT_EQ(scan.hunks[0].bodyRange, (NSRange{at(7), at(169) - at(7)}));
    // The last hunk's body ends where the .gitignore entry starts. That entry adds no hunk, so
    // there are five hunks: one plus four.
    EXPECT_EQ(scan.hunks[4].bodyRange, (NSRange{at(218), at(245) - at(218)}));
}

TEST(UnifiedDiffScannerTest, OutlinesBinaryNewDeletedAndModeChangedFiles) {
    const std::u16string text = diffFixture("scratch.diff");
    const UnifiedDiffScanResult scan = scanDiff(text);
    ASSERT_EQ(scan.recognition, recognized);
    const auto at = [&](std::int64_t line) { return offsetOfLine(text, line); };
    EXPECT_EQ(scan.outline, (std::vector<UnifiedDiffOutlineItem>{
                                fileItem("icon.png", 1, 0),
                                fileItem("new.txt", 4, at(4), {hunkItem("@@ -0,0 +1 @@", 9, at(9))}),
                                fileItem("notes.txt", 11, at(11), {hunkItem("@@ -1,3 +1,3 @@", 15, at(15))}),
                                // "+++ /dev/null" names the file by its old path.
                                fileItem("old.txt", 22, at(22), {hunkItem("@@ -1 +0,0 @@", 27, at(27))}),
                                fileItem("run.sh", 29, at(29)),
                            }));
    // 2 × (title length) + 96 per outline entry, plus 32 per hunk region.
    const std::int64_t titles = 8 + 7 + 13 + 9 + 15 + 7 + 13 + 6;
    // The 8 entries are 5 files and 3 hunks, and the titles add up to 78. So the estimate is 2 ×
    // 78 + 96 × 8 + 32 × 3 = 1,020.
    EXPECT_EQ(scan.retainedByteEstimate(), 2 * titles + 96 * 8 + 32 * 3);

    // A binary patch's lines are opaque until the next file.
    const UnifiedDiffScanResult binary = scanDiff(diffFixture("binary-patch.diff"));
    EXPECT_EQ(binary.recognition, recognized);
    EXPECT_EQ(binary.outline, (std::vector<UnifiedDiffOutlineItem>{fileItem("icon.png", 1, 0)}));
}

TEST(UnifiedDiffScannerTest, RecognizesPlainAndGitDiffsByTheirRules) {
    const std::u16string git = u"diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n";
    const UnifiedDiffScanResult scan = scanDiff(git);
    EXPECT_EQ(scan.outline, (std::vector<UnifiedDiffOutlineItem>{fileItem("x", 1, 0, {hunkItem("@@ -1 +1 @@", 4, 35)})}));
    EXPECT_EQ(scan.hunks, (std::vector<UnifiedDiffHunkRegion>{{{35, 12}, {47, 6}}}));

    const UnifiedDiffScanResult plain =
        scanDiff(u"intro text\n--- old/f.txt\t2024-01-01 10:00:00\n+++ new/f.txt\t2024-01-02 10:00:00\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n");
    EXPECT_EQ(plain.recognition, recognized);
    EXPECT_EQ(plain.outline, (std::vector<UnifiedDiffOutlineItem>{
                                 fileItem("new/f.txt", 2, 11, {hunkItem("@@ -1,2 +1,2 @@", 4, 79)})}));
    // Every pair of a plain diff starts a file; CR LF and lone CR end lines too.
    EXPECT_EQ(scanDiff(u"--- a\r\n+++ b\r\n@@ -1 +1 @@\r-x\r+y\r--- c\n+++ /dev/null\n").outline.size(), 2u);

    struct Case {
        const char* name;
        const char* text;
        UnifiedDiffRecognition expected;
    };
    // A hunk's counts must be met exactly. An empty line, a second addition or an unfinished hunk
    // at the end is malformed. So is a diff header that arrives while a line is still owed,
    // because it is read as a body line.
    const Case cases[] = {
        {"empty", "", UnifiedDiffRecognition::empty()},
        {"hunks without a file", "@@ -1 +1 @@\n-a\n+b\n", unrecognized},
        {"prose", "just some text\n", unrecognized},
        {"diff header read as a body line", "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,2 +1 @@\n-a\ndiff --git a/y b/y\n", malformed},
        {"short at the end", "diff --git a/x b/x\n@@ -1,2 +1,2 @@\n-a\n+b\n", malformed},
        {"empty body line", "diff --git a/x b/x\n@@ -1 +1 @@\n\n", malformed},
        {"too many additions", "diff --git a/x b/x\n@@ -1 +1 @@\n+a\n+b\n", malformed},
        {"marker keeps the hunk open", "diff --git a/x b/x\n@@ -1 +1 @@\n-a\n+b\n\\ No newline at end of file\n", recognized},
        {"stray @@ after recognition", "diff --git a/x b/x\n@@ -1 +1@@\n", malformed},
        {"@@ header with junk", "diff --git a/x b/x\n@@ -1,2 +1,2 @@x\n", malformed},
        {"@@ with a function", "diff --git a/x b/x\n@@ -1,2 +1,2 @@ func()\n a\n b\n", recognized},
        {"comma without digits", "diff --git a/x b/x\n@@ -1, +1 @@\n-a\n+b\n", malformed},
        {"overflowing start", "diff --git a/x b/x\n@@ -99999999999999999999 +1 @@\n", malformed},
        {"opaque section", "diff --git a/x b/x\nGIT binary patch\n@@ -5 +5 @@\nliteral 3\ndiff --git a/y b/y\n", recognized},
        {"combined diff", "diff --cc f\n@@@ -1,1 -1,1 +1,1 @@@\n- a\n", recognized},
        {"binary marker before any file", "GIT binary patch\n", unrecognized},
        {"binary marker after a file closed", "--- a\n+++ b\nGIT binary patch\n@@ -1 +1 @@\n", recognized},
    };
    // After "GIT binary patch", lines such as "@@ -5 +5 @@" are not parsed until the next file.
    // Before any file, the marker alone is unrecognized. Once a file is recognized, a badly formed
    // @@ line or an overflowing start is malformed rather than ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recognitionOf(c.text), c.expected);
    }
    // A fallback keeps nothing but the length.
    const UnifiedDiffScanResult fallback = scanDiff(u"@@ -1 +1 @@\n");
    EXPECT_TRUE(fallback.outline.empty() && fallback.hunks.empty() && !fallback.outlineWasTruncated);
    // 12 is the length of "@@ -1 +1 @@\n".
    EXPECT_EQ(fallback.utf16Length, 12);
}

TEST(UnifiedDiffScannerTest, TitlesAreDerivedAndCut) {
    const auto title = [](std::u16string text) { return scanDiff(text).outline.at(0).title; };
    // A diff --git title is taken after the last space with its "b/" removed. An empty path gives
    // the placeholder title instead.
    EXPECT_EQ(title(u"diff --git a/dir/file b/dir/file\n"), "dir/file");
    EXPECT_EQ(title(u"diff --cc merged.txt\n"), "merged.txt");
    EXPECT_EQ(title(u"diff --git \n"), "差异文件");
    EXPECT_EQ(title(u"diff --git a/x b/\n"), "");  // after the last space: "b/", which loses its prefix
    // A --- and +++ pair whose names are empty after their prefixes also falls back to the
    // placeholder, unlike the diff --git case just above, which gives "".
    EXPECT_EQ(title(u"--- a/\n+++ b/\n"), "差异文件");
    EXPECT_EQ(title(u"--- a/gone\n+++ /dev/null\n"), "gone");

    const std::u16string longHeader = u"@@ -1 +1 @@ " + std::u16string(288, u'h');
    ASSERT_EQ(longHeader.size(), 300u);
    // The 300-unit hunk header becomes a title of its first 255 units followed by "…".
    const UnifiedDiffScanResult scan = scanDiff(u"diff --git a/x b/x\n" + longHeader + u"\n-a\n+b\n");
    EXPECT_EQ(scan.outline.at(0).children.at(0).title, Unicode::toUTF8(longHeader.substr(0, 255)) + "…");
    // A header pair's title replaces the diff header's uncut.
    const std::u16string path(300, u'p');
    EXPECT_EQ(scanDiff(u"diff --git a/x b/x\n--- a/" + path + u"\n+++ b/" + path + u"\n").outline.at(0).title,
              Unicode::toUTF8(path));
    // A 300-unit path read from the diff --git line is cut to 255 units plus "…", unlike the same
    // path taken from a header pair.
    EXPECT_EQ(scanDiff(u"diff --git a/" + path + u" b/" + path + u"\n").outline.at(0).title,
              Unicode::toUTF8(path.substr(0, 255)) + "…");
}

TEST(UnifiedDiffScannerTest, LimitsGiveTruncationOrTheBudgetFallback) {
    std::u16string files;
    // 4,097 file headers are still recognized. The outline keeps 4,096 entries and flags the cut.
    for (int i = 0; i < 4'097; ++i) files += u"diff --git a/f b/f\n";
    const UnifiedDiffScanResult truncated = scanDiff(files);
    EXPECT_EQ(truncated.recognition, recognized);
    EXPECT_EQ(truncated.outline.size(), 4'096u);
    EXPECT_TRUE(truncated.outlineWasTruncated);

    std::u16string withHunks = u"diff --git a/f b/f\n";
    for (int i = 0; i < 4'096; ++i) withHunks += u"@@ -1 +1 @@\n-a\n+b\n";
    const UnifiedDiffScanResult cut = scanDiff(withHunks);
    // The file entry and its 4,095 hunk children make 4,096 outline entries, the same count the
    // files alone stopped at. The hunk regions are still kept in full.
    EXPECT_EQ(cut.outline.at(0).children.size(), 4'095u);
    EXPECT_TRUE(cut.outlineWasTruncated);
    EXPECT_EQ(cut.hunks.size(), 4'096u);

    // 2,000,000 breaks stay within the scan budget, and the result is simply unrecognized. Adding
    // an "x" after them tips the scan over the budget.
    std::u16string lines(2'000'000, u'\n');
    EXPECT_EQ(scanDiff(lines).recognition, unrecognized);
    lines += u"x";
    EXPECT_EQ(scanDiff(lines).recognition, overBudget);

    // A single body line of 1,048,576 units after the 19-unit header is accepted, and one more
    // unit exceeds the budget.
    EXPECT_EQ(scanDiff(u"diff --git a/x b/x\n" + std::u16string(1'048'576, u'x')).recognition, recognized);
    EXPECT_EQ(scanDiff(u"diff --git a/x b/x\n" + std::u16string(1'048'577, u'x')).recognition, overBudget);
}

TEST(UnifiedDiffScannerTest, StylesTheLinesOfARequestedRange) {
    const std::u16string text = diffFixture("scratch.diff");
    const UnifiedDiffScanResult scan = scanDiff(text);
    // The lambda returns a line with its break. It needs a start for line number + 1, which exists
    // for the last line when the text ends with a break.
    const auto line = [&](std::int64_t number) {
        const std::int64_t start = offsetOfLine(text, number);
        return NSRange{start, offsetOfLine(text, number + 1) - start};
    };
    const std::vector<UnifiedDiffStyledRange> all =
        UnifiedDiffScanner::styledRanges({0, static_cast<std::int64_t>(text.size())}, text, scan, test::neverCancelled);
    const std::vector<UnifiedDiffStyledRange> notes(all.begin() + 10, all.begin() + 19);
    EXPECT_EQ(notes, (std::vector<UnifiedDiffStyledRange>{
                         {line(11), DiffStyle::header}, {line(12), DiffStyle::header}, {line(13), DiffStyle::header},
                         {line(14), DiffStyle::header}, {line(15), DiffStyle::hunk}, {line(16), DiffStyle::context},
                         {line(17), DiffStyle::deletion}, {line(18), DiffStyle::deletion}, {line(19), DiffStyle::noNewlineMarker}}));
    EXPECT_EQ(all.front(), (UnifiedDiffStyledRange{line(1), DiffStyle::header}));
    // The fixture has 31 lines, so there are 31 ranges.
    EXPECT_EQ(all.size(), 31u);
    EXPECT_EQ(all[9], (UnifiedDiffStyledRange{line(10), DiffStyle::addition}));
    EXPECT_EQ(all[20], (UnifiedDiffStyledRange{line(21), DiffStyle::addition}));
    EXPECT_EQ(all.back(), (UnifiedDiffStyledRange{line(31), DiffStyle::header}));  // "new mode 100755"

    // A range in the middle of a line styles it from the range's start; an LF of a CR LF belongs
    // to the line before it.
    const NSRange middle{line(18).location + 2, 3};
    EXPECT_EQ(UnifiedDiffScanner::styledRanges(middle, text, scan, test::neverCancelled),
              (std::vector<UnifiedDiffStyledRange>{{middle, DiffStyle::deletion}}));
    const std::u16string crlf = u"--- a\r\n+++ b\r\n@@ -1 +1 @@\r\n-x\r\n+y\r\n";
    // The hunk line runs from 14 to 27, with its LF at 26. So 26 is styled as hunk, and 27 to 28
    // ("-x") as deletion.
    EXPECT_EQ(UnifiedDiffScanner::styledRanges({26, 3}, crlf, scanDiff(crlf), test::neverCancelled),
              (std::vector<UnifiedDiffStyledRange>{{{26, 1}, DiffStyle::hunk}, {{27, 2}, DiffStyle::deletion}}));

    // A stale or unrecognized scan colours nothing.
    EXPECT_TRUE(UnifiedDiffScanner::styledRanges({0, 5}, text + u"x", scan, test::neverCancelled).empty());
    EXPECT_TRUE(UnifiedDiffScanner::styledRanges({0, 5}, u"prose", scanDiff(u"prose"), test::neverCancelled).empty());
    // The same length but a line too long for any scan is the scanner's internal error.
    const std::u16string header = u"diff --git a/x b/x\n";
    // Both texts are 19 + 1,048,600 units long, so the blank-line scan is not stale for the z
    // text. But the z text's one line is longer than any line a recognized scan allows.
    const UnifiedDiffScanResult blankLines = scanDiff(header + std::u16string(1'048'600, u'\n'));
    ASSERT_EQ(blankLines.recognition, recognized);
    const std::u16string oneLongLine = header + std::u16string(1'048'600, u'z');
    EXPECT_TRUE(test::thrownBy<UnifiedDiffInternalError>(
        [&] { UnifiedDiffScanner::styledRanges({0, 30}, oneLongLine, blankLines, test::neverCancelled); }));
    // More than a line's budget before the start within its line gives nothing.
    EXPECT_TRUE(UnifiedDiffScanner::styledRanges({1'048'610, 5}, oneLongLine, blankLines, test::neverCancelled).empty());
}

TEST(UnifiedDiffScannerTest, HighlighterMapsStylesAndCapsTheRanges) {
    const std::u16string text = diffFixture("scratch.diff");
    const UnifiedDiffScanResult scan = scanDiff(text);
    // The range reaches 100 units past the end. The result echoes it unchanged and is not flagged
    // as truncated.
    const NSRange beyond{0, static_cast<std::int64_t>(text.size()) + 100};
    const StructuredTextHighlightResult result = DiffHighlighter::highlight(text, scan, beyond, test::neverCancelled);
    EXPECT_EQ(result.range, beyond);
    EXPECT_FALSE(result.wasTruncated);
    const auto styled = UnifiedDiffScanner::styledRanges(beyond, text, scan, test::neverCancelled);
    ASSERT_EQ(result.decorations.size(), styled.size());
    // The table is indexed by each style's integer value, so its order must follow the enumerators
    // of UnifiedDiffStyle.
    const ReadOnlyTextDecorationStyle mapped[] = {
        ReadOnlyTextDecorationStyle::diffHeader,   ReadOnlyTextDecorationStyle::diffHunk,
        ReadOnlyTextDecorationStyle::diffContext,  ReadOnlyTextDecorationStyle::diffAddition,
        ReadOnlyTextDecorationStyle::diffDeletion, ReadOnlyTextDecorationStyle::diffNoNewline};
    for (std::size_t i = 0; i < styled.size(); ++i) {
        EXPECT_EQ(result.decorations[i], (ReadOnlyTextDecoration{styled[i].range, mapped[static_cast<int>(styled[i].style)]}));
    }
    // The plan's diff branch is the same call.
    EXPECT_EQ(SemanticTextHighlightPlan::highlight(text, {SemanticTextArtifact::Diff{scan}}, beyond, test::neverCancelled), result);

    // The old count 20,001 matches the 20,001 deletion lines, so the scan is recognized. Only
    // 20,000 of the 20,003 styled lines become decorations, and the cut is flagged.
    std::u16string many = u"diff --git a/f b/f\n@@ -1,20001 +1,0 @@\n";
    for (int i = 0; i < 20'001; ++i) many += u"-x\n";
    const StructuredTextHighlightResult capped = DiffHighlighter::highlight(
        many, scanDiff(many), {0, static_cast<std::int64_t>(many.size())}, test::neverCancelled);
    EXPECT_EQ(capped.decorations.size(), 20'000u);
    EXPECT_TRUE(capped.wasTruncated);
}

TEST(UnifiedDiffScannerTest, CancellationIsAskedPerLineAndWithinLongLines) {
    // Any non-empty text asks at least once and throws. The empty text returns empty without
    // asking.
    EXPECT_TRUE(test::thrownBy<CancellationError>([] { UnifiedDiffScanner::scan(u"x", [] { return true; }); }));
    EXPECT_EQ(UnifiedDiffScanner::scan(u"", [] { return true; }).recognition, UnifiedDiffRecognition::empty());
    int asked = 0;
    UnifiedDiffScanner::scan(u"a\nb\n", [&] { return ++asked, false; });
    EXPECT_EQ(asked, 3);  // each line, then once at the end
    asked = 0;
    // One line of 32,768 units asks once for the line and once at the end. The other two asks come
    // from inside the line.
    UnifiedDiffScanner::scan(std::u16string(16'384 * 2, u'x'), [&] { return ++asked, false; });
    EXPECT_EQ(asked, 1 + 2 + 1);
}

}  // namespace
}  // namespace lirvex
