// The table reader on a parsed index: the materialized window and its budgets, cell and raw-text
// search (case- and diacritic-insensitive), the clipboard text, and the fetch window.
#include "tests/support/Thrown.h"
#include "tests/viewers-tables/TablesTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::utf16;

// Parses with the reader budget's own parser limits and hands the reader the same units the index
// was built from. After a failed parse the expectation has already failed, and an empty index lets
// the test go on.
DelimitedTableReader tableReader(std::string_view text, DelimitedTextDelimiter delimiter = DelimitedTextDelimiter::comma) {
    std::u16string source = utf16(text);
    const DelimitedTextParseOutcome outcome =
        DelimitedTextParser::parse(source, delimiter, DelimitedTableBudget::parserLimits, test::neverCancelled);
    EXPECT_NE(outcome.index(), nullptr);
    return DelimitedTableReader(std::move(source), outcome.index() ? *outcome.index() : DelimitedTextIndex{}, delimiter);
}

TEST(DelimitedTableReaderTest, MaterializesTheClampedWindowWithDisplayValues) {
    const DelimitedTableReader reader = tableReader("a,b,c,d\ne,f\n");
    // Rows -5..3 clamp to the two rows there are, and columns 1..3 fit inside the widest row's
    // four.
    const DelimitedMaterializedValues window = reader.materialize({-5, 3}, {1, 3}, test::neverCancelled);
    EXPECT_EQ(window.rows, (DelimitedIndexRange{0, 2}));
    EXPECT_EQ(window.columns, (DelimitedIndexRange{1, 3}));
    // The short second row holds only the cell it has.
    const std::map<std::int64_t, std::map<std::int64_t, std::string>> expected{{0, {{1, "b"}, {2, "c"}}}, {1, {{1, "f"}}}};
    EXPECT_EQ(window.values, expected);
    // Three one-unit values (b, c and f) at two bytes a unit give 6.
    EXPECT_EQ(window.retainedBytes, 6);

    const DelimitedMaterializedValues outside = reader.materialize({0, 2}, {10, 20}, test::neverCancelled);
    // Columns 10..20 lie past the fourth column and collapse to the empty range at 4, while each
    // requested row still gets an empty map.
    EXPECT_EQ(outside.columns, (DelimitedIndexRange{4, 4}));
    EXPECT_EQ(outside.values, (std::map<std::int64_t, std::map<std::int64_t, std::string>>{{0, {}}, {1, {}}}));

    // 5,000 characters, each two code units of a combining sequence, show as 4,096 and "…".
    std::string long_;
    for (int i = 0; i < 5'000; ++i) long_ += "e\xCC\x81";
    const DelimitedMaterializedValues cut = tableReader(long_ + ",x").materialize({0, 1}, {0, 1}, test::neverCancelled);
    std::string shown;
    for (int i = 0; i < 4'096; ++i) shown += "e\xCC\x81";
    shown += "…";
    EXPECT_EQ(cut.values.at(0).at(0), shown);
    // The cut keeps whole characters: 4,096 of them are 8,192 units, and with the ellipsis that
    // makes 8,193 units at two bytes each.
    EXPECT_EQ(cut.retainedBytes, 2 * (2 * 4'096 + 1));
}

TEST(DelimitedTableReaderTest, AWindowOverTheCacheBudgetFailsWhole) {
    // 3 rows × 400 columns of 4,000-unit cells: 9.6 MB at two bytes a unit.
    std::string row;
    for (int column = 0; column < 400; ++column) row += (column ? "," : "") + std::string(4'000, 'z');
    const DelimitedTableReader reader = tableReader(row + "\n" + row + "\n" + row + "\n");
    const auto error = test::thrownOr<DelimitedTableModelError>(
        [&] { reader.materialize({0, 3}, {0, 400}, test::neverCancelled); },
        DelimitedTableModelError(DelimitedTableModelError::Kind::copyCellLimit));
    EXPECT_EQ(error.kind(), DelimitedTableModelError::Kind::cacheTooLarge);
    EXPECT_EQ(error.errorDescription(), "当前可见表格内容超过 8 MiB 缓存上限");
    // Two of the three rows, 6.4 MB, fit under the budget and are materialized in full.
    EXPECT_EQ(reader.materialize({0, 2}, {0, 400}, test::neverCancelled).retainedBytes, 2 * 2 * 400 * 4'000);
}

TEST(DelimitedTableReaderTest, SearchesCellsIgnoringCaseAndDiacritics) {
    const DelimitedTableReader reader = tableReader("id,name\n1,xabcx\n2,Crème Brûlée\n3,\"multi\nline ABC\"\n4,ÅNGSTRÖM\n");
    // Matches are cell coordinates of row then column, with row 0 the header. ABC finds xabcx as a
    // substring and also the second line of a quoted multiline cell.
    EXPECT_EQ(reader.search(u"ABC", test::neverCancelled).matches,
              (std::vector<DelimitedCellCoordinate>{{1, 1}, {3, 1}}));
    EXPECT_EQ(reader.search(u"creme brulee", test::neverCancelled).matches, (std::vector<DelimitedCellCoordinate>{{2, 1}}));
    // Folding works both ways: an unaccented query finds accented text, and angström finds
    // ÅNGSTRÖM.
    EXPECT_EQ(reader.search(u"angström", test::neverCancelled).matches, (std::vector<DelimitedCellCoordinate>{{4, 1}}));
    EXPECT_TRUE(reader.search(u"", test::neverCancelled).matches.empty());

    const auto many = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "hit,miss,HIT\n";
        return text;
    };
    const DelimitedSearchResult exact = tableReader(many(5'000)).search(u"hit", test::neverCancelled);
    // 5,000 rows hold exactly 10,000 hits, the cap, and that is not a truncation. One row more
    // finds 10,002, keeps the first 10,000 in row order (ending at row 4,999, column 2) and sets
    // the flag.
    EXPECT_EQ(exact.matches.size(), 10'000u);
    EXPECT_FALSE(exact.wasTruncated);
    const DelimitedSearchResult over = tableReader(many(5'001)).search(u"hit", test::neverCancelled);
    EXPECT_EQ(over.matches.size(), 10'000u);
    EXPECT_TRUE(over.wasTruncated);
    EXPECT_EQ(over.matches.back(), (DelimitedCellCoordinate{4'999, 2}));
}

TEST(DelimitedTableReaderTest, RawTextSearchGivesUTF16RangesOfTheOriginalText) {
    const std::u16string text = utf16("Café,cafe\nCAFÉ😀cafe\u0301");
    // Offsets count UTF-16 units of the text as given. CAFÉ starts at 10, after "Café,cafe\n", and
    // the emoji takes 14 and 15, so the last cafe starts at 16 and, with its accent, spans 5.
    const DelimitedRawTextSearchResult found = DelimitedTableReader::rawTextSearch(text, u"cafe", test::neverCancelled);
    // The decomposed é at the end is matched with its combining accent.
    EXPECT_EQ(found.matches, (std::vector<NSRange>{{0, 4}, {5, 4}, {10, 4}, {16, 5}}));
    EXPECT_FALSE(found.wasTruncated);
    EXPECT_TRUE(DelimitedTableReader::rawTextSearch(text, u"", test::neverCancelled).matches.empty());
    std::u16string repeated;
    for (int i = 0; i < 10'001; ++i) repeated += u"ab ";
    // 10,001 lower-case matches for AB: 10,000 are kept and the flag is set, as for cell search.
    const DelimitedRawTextSearchResult capped = DelimitedTableReader::rawTextSearch(repeated, u"AB", test::neverCancelled);
    EXPECT_EQ(capped.matches.size(), 10'000u);
    EXPECT_TRUE(capped.wasTruncated);
}

TEST(DelimitedTableReaderTest, CopiesASelectionAsTabSeparatedText) {
    const DelimitedTableReader reader = tableReader("\"a\tb\",x,\"q\"\"uote\"\n\"line\nbreak\",\"1,2\"\nshort\n");
    // Values holding a tab, a line break or a quote are quoted, with inner quotes doubled, while
    // "1,2" has none of these and stays bare. Cells join with tabs and rows with a line feed, none
    // after the last row, and the count is of cells in the clamped selection.
    EXPECT_EQ(reader.copyPayload({{0, 2}, {0, 2}}, test::neverCancelled),
              (DelimitedCopyPayload{"\"a\tb\"\tx\n\"line\nbreak\"\t1,2", 4}));
    // A short row gives empty values; a doubled quote comes back doubled inside quotes.
    EXPECT_EQ(reader.copyPayload({{1, 3}, {1, 3}}, test::neverCancelled), (DelimitedCopyPayload{"1,2\t\n\t", 4}));
    EXPECT_EQ(reader.copyPayload({{0, 1}, {2, 3}}, test::neverCancelled), (DelimitedCopyPayload{"\"q\"\"uote\"", 1}));
    // A selection below the last row clamps to nothing, giving empty text and zero cells.
    EXPECT_EQ(reader.copyPayload({{5, 9}, {0, 3}}, test::neverCancelled), (DelimitedCopyPayload{"", 0}));
    // TSV copies the same way.
    EXPECT_EQ(tableReader("a\tb\n", DelimitedTextDelimiter::tab).copyPayload({{0, 1}, {0, 2}}, test::neverCancelled).text, "a\tb");
}

TEST(DelimitedTableReaderTest, CopyBudgetsFailBeforeOrWithoutPartialText) {
    // 400 rows × 251 columns clamp to 100,400 cells: refused before any record is decoded, which
    // a cancellation predicate that would fail every decode proves.
    std::string row;
    for (int column = 0; column < 251; ++column) row += (column ? "," : "") + std::string("v");
    std::string text;
    for (int i = 0; i < 400; ++i) text += row + "\n";
    const DelimitedTableReader reader = tableReader(text);
    const auto refused = test::thrownOr<DelimitedTableModelError>(
        [&] { reader.copyPayload({{0, 1'000}, {0, 1'000}}, [] { return true; }); },
        DelimitedTableModelError(DelimitedTableModelError::Kind::cacheTooLarge));
    // The limit is applied to the clamped size, 400 × 251 = 100,400, and the refusal comes before
    // any question to the predicate, since an answer would have thrown CancellationError instead.
    EXPECT_EQ(refused.kind(), DelimitedTableModelError::Kind::copyCellLimit);
    EXPECT_EQ(refused.errorDescription(), "所选区域超过 100,000 个单元格，未复制任何内容");
    // 398 × 251 = 99,898 cells is within 100,000, so the selection copies.
    EXPECT_EQ(reader.copyPayload({{0, 398}, {0, 251}}, test::neverCancelled).cellCount, 99'898);
    // A row count whose product with the columns overflows int64 gives no count at all rather than
    // a wrapped one.
    EXPECT_EQ(DelimitedSelection({{0, std::numeric_limits<std::int64_t>::max()}, {0, 3}}).cellCount(), std::nullopt);

    // Two rows of 4.5 MB (of UTF-8: Chinese text takes three bytes a unit) pass the byte ceiling
    // only together.
    std::string half;
    for (int i = 0; i < 750'000; ++i) half += "表";
    const std::string big = half + "," + half;
    const DelimitedTableReader wide = tableReader(big + "\n" + big + "\n");
    // One row is 2 × 750,000 × 3 = 4,500,000 bytes plus a tab, under 8 MiB. Two rows pass
    // 9,000,000 and fail with nothing copied.
    EXPECT_EQ(wide.copyPayload({{0, 1}, {0, 2}}, test::neverCancelled).text, half + "\t" + half);
    const auto tooBig = test::thrownOr<DelimitedTableModelError>(
        [&] { wide.copyPayload({{0, 2}, {0, 2}}, test::neverCancelled); },
        DelimitedTableModelError(DelimitedTableModelError::Kind::cacheTooLarge));
    EXPECT_EQ(tooBig.kind(), DelimitedTableModelError::Kind::copyByteLimit);
    EXPECT_EQ(tooBig.errorDescription(), "所选区域超过 8 MiB 复制上限，未复制任何内容");
}

TEST(DelimitedTableReaderTest, CancellationIsAskedPerRow) {
    const DelimitedTableReader reader = tableReader("a\nb\nc\n");
    int calls = 0;
    // With three rows the predicate is asked at least three times before materialize can finish.
    EXPECT_TRUE(test::thrownBy<CancellationError>(
        [&] { reader.materialize({0, 3}, {0, 1}, [&] { return ++calls == 3; }); }));
    calls = 0;
    EXPECT_TRUE(test::thrownBy<CancellationError>(
        [&] { reader.copyPayload({{0, 3}, {0, 1}}, [&] { return ++calls == 2; }); }));
    EXPECT_TRUE(test::thrownBy<CancellationError>([&] { reader.search(u"a", [] { return true; }); }));
}

TEST(DelimitedTableReaderTest, RequestsOnlyTheWindowThatIsNotCovered) {
    using DelimitedTableViewport::requestedWindow;
    // The request reaches past the visible range on both sides: rows 100..130 ask for 93..139, and
    // columns 1..5 for 0..6.
    const auto window = requestedWindow({100, 130}, {1, 5}, 1'000, 20, 1, std::nullopt, std::nullopt);
    EXPECT_EQ(window, (DelimitedTableViewport::Window{{93, 139}, {0, 6}}));
    // Cached ranges that already hold the visible rows and columns need no request. Rows cached
    // only to 120 leave visible rows out, so the full window is asked for again.
    EXPECT_EQ(requestedWindow({100, 130}, {1, 5}, 1'000, 20, 1, DelimitedIndexRange{0, 200}, DelimitedIndexRange{0, 10}),
              std::nullopt);
    EXPECT_EQ(requestedWindow({100, 130}, {1, 5}, 1'000, 20, 1, DelimitedIndexRange{0, 120}, DelimitedIndexRange{0, 10}),
              window);
    // An empty visible row range, an empty column range or a table of no columns asks for nothing.
    EXPECT_EQ(requestedWindow({0, 0}, {1, 5}, 1'000, 20, 0, std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(requestedWindow({0, 10}, {3, 3}, 1'000, 20, 0, std::nullopt, std::nullopt), std::nullopt);
    // Columns are kept within the table, rows within what is displayed.
    EXPECT_EQ(requestedWindow({995, 1'000}, {18, 30}, 1'000, 20, 0, std::nullopt, std::nullopt),
              (DelimitedTableViewport::Window{{987, 1'000}, {15, 20}}));
    EXPECT_EQ(requestedWindow({0, 5}, {0, 1}, 10, 0, 0, std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace lirvex
