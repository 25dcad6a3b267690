/*
 * Holds the whole source text, the parsed row index and the delimiter; recordText cuts one row's
 * text out of the source by the index, and materialize, search and copyPayload hand such slices to
 * DelimitedTextParser to decode only the columns they need. They clamp requested ranges to the
 * index first, poll the caller's cancellation predicate as they go, and throw rather than return a
 * partial result when a budget is exceeded. rawTextSearch works on any text without a reader, and
 * requestedWindow turns the grid's visible area into the window of rows and columns to fetch.
 */
#include "LirvexCore/viewers/DelimitedTableReader.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/viewers/FoldedTextMatcher.h"

#include <algorithm>
#include <unordered_map>

namespace lirvex {

namespace {

// Search polls once per 256 rows, or for raw text whenever the match count is a multiple of 256,
// keeping the predicate's cost off every step.
constexpr std::int64_t searchPollStride = 256;

// An empty predicate means the work cannot be cancelled.
void pollTable(const DelimitedTextCancellation& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

DelimitedIndexRange clampTo(DelimitedIndexRange range, std::int64_t count) {
    // Lower is clamped into [0, count] and upper into [lower, count], so the result is never
    // inverted: {-5, 10} with count 4 gives {0, 4}, and {7, 3} with count 10 gives {7, 7}.
    const std::int64_t lower = std::min(std::max<std::int64_t>(range.lower, 0), count);
    return {lower, std::min(std::max(range.upper, lower), count)};
}

const char* modelMessage(DelimitedTableModelError::Kind kind) {
    switch (kind) {
        case DelimitedTableModelError::Kind::cacheTooLarge: return "当前可见表格内容超过 8 MiB 缓存上限";
        case DelimitedTableModelError::Kind::copyCellLimit: return "所选区域超过 100,000 个单元格，未复制任何内容";
        case DelimitedTableModelError::Kind::copyByteLimit: return "所选区域超过 8 MiB 复制上限，未复制任何内容";
    }
    // Reached only for a value outside the enumerated kinds, which gets an empty message.
    return "";
}

// A cell value cut to the characters the grid shows.
std::u16string displayed(std::u16string value) {
    constexpr auto limit = static_cast<std::size_t>(DelimitedTableBudget::maximumDisplayedCellCharacters);
    if (value.size() <= limit) return value;  // never more characters than code units
    const std::vector<std::size_t> boundaries = Unicode::graphemeBoundaries(value);
    // The boundary list has one more entry than the value has graphemes, so a value of at most
    // 4,096 graphemes stays whole; a longer one is cut at the end of its 4,096th grapheme, never
    // inside one, and ends with an ellipsis.
    if (boundaries.size() <= limit + 1) return value;
    value.resize(boundaries[limit]);
    value += u"…";
    return value;
}

}  // namespace

std::optional<std::int64_t> DelimitedSelection::cellCount() const {
    std::int64_t product = 0;
    // The builtin returns true when the product does not fit in int64, which is when none is
    // returned.
    if (__builtin_mul_overflow(rows.count(), columns.count(), &product)) return std::nullopt;
    return product;
}

DelimitedTableModelError::DelimitedTableModelError(Kind kind) : ViewerCaseError(kind, modelMessage(kind)) {}

DelimitedTableReader::DelimitedTableReader(std::u16string source, DelimitedTextIndex index, DelimitedTextDelimiter delimiter)
    : source_(std::move(source)), index_(std::move(index)), delimiter_(delimiter) {}

std::u16string_view DelimitedTableReader::recordText(std::int64_t row) const {
    // Row is not checked: callers pass rows already clamped to the index. The location is clamped
    // into the source and substr shortens the length to what remains, so a stale entry gives a
    // short or empty slice instead of throwing.
    const DelimitedTextRow& entry = index_.rows[static_cast<std::size_t>(row)];
    const std::u16string_view all(source_);
    const auto location = std::min(static_cast<std::size_t>(std::max<std::int64_t>(entry.utf16Location, 0)), all.size());
    return all.substr(location, static_cast<std::size_t>(std::max<std::int64_t>(entry.utf16Length, 0)));
}

DelimitedIndexRange DelimitedTableReader::clampRows(DelimitedIndexRange rows) const {
    return clampTo(rows, static_cast<std::int64_t>(index_.rows.size()));
}

DelimitedIndexRange DelimitedTableReader::clampColumns(DelimitedIndexRange columns) const {
    return clampTo(columns, index_.maximumColumnCount);
}

DelimitedMaterializedValues DelimitedTableReader::materialize(DelimitedIndexRange rows, DelimitedIndexRange columns,
                                                              const DelimitedTextCancellation& isCancelled) const {
    DelimitedMaterializedValues result;
    // Clamped ranges are stored in the result, so the caller learns which window the values
    // actually cover.
    result.rows = clampRows(rows);
    result.columns = clampColumns(columns);
    for (std::int64_t row = result.rows.lower; row < result.rows.upper; ++row) {
        pollTable(isCancelled);
        std::map<std::int64_t, std::string> cells;
        for (auto& cell : DelimitedTextParser::decodeUTF16Cells(recordText(row), delimiter_, result.columns.lower,
                                                                result.columns.upper, isCancelled)) {
            const std::u16string value = displayed(std::move(cell.value));
            // The budget counts two bytes per UTF-16 code unit of the cut value, not the stored
            // UTF-8; crossing 8 MiB abandons the whole window.
            result.retainedBytes += 2 * static_cast<std::int64_t>(value.size());
            if (result.retainedBytes > DelimitedTableBudget::maximumCacheBytes) {
                throw DelimitedTableModelError(DelimitedTableModelError::Kind::cacheTooLarge);
            }
            cells.emplace(cell.column, Unicode::toUTF8(value));
        }
        // Each row in range gets an entry, even one with no cells in the requested columns.
        result.values.emplace(row, std::move(cells));
    }
    return result;
}

DelimitedSearchResult DelimitedTableReader::search(std::u16string_view query, const DelimitedTextCancellation& isCancelled) const {
    DelimitedSearchResult result;
    const FoldedTextMatcher matcher(query, true);
    // An empty query, or one the matcher reduces to nothing, matches no cell.
    if (query.empty() || matcher.isEmpty()) return result;
    const auto rowCount = static_cast<std::int64_t>(index_.rows.size());
    for (std::int64_t row = 0; row < rowCount; ++row) {
        if (row % searchPollStride == 0) pollTable(isCancelled);
        for (const auto& cell : DelimitedTextParser::decodeUTF16Cells(recordText(row), delimiter_, 0,
                                                                      index_.maximumColumnCount, isCancelled)) {
            if (!matcher.occursIn(cell.value)) continue;
            // The check follows a found match: 10,000 matches fit, and finding the 10,001st sets
            // wasTruncated and stops at once.
            if (static_cast<std::int64_t>(result.matches.size()) >= DelimitedTableBudget::maximumSearchMatches) {
                result.wasTruncated = true;
                return result;
            }
            result.matches.push_back({row, cell.column});
        }
    }
    return result;
}

DelimitedRawTextSearchResult DelimitedTableReader::rawTextSearch(std::u16string_view text, std::u16string_view query,
                                                                 const DelimitedTextCancellation& isCancelled) {
    DelimitedRawTextSearchResult result;
    const FoldedTextMatcher matcher(query, true);
    std::int64_t position = 0;
    const auto length = static_cast<std::int64_t>(text.size());
    while (position < length) {
        // While there are no matches the count is 0, a multiple of 256, so cancellation is polled
        // at each step until the first match.
        if (result.matches.size() % searchPollStride == 0) pollTable(isCancelled);
        const std::optional<NSRange> match = matcher.find(text, position);
        if (!match) break;
        if (static_cast<std::int64_t>(result.matches.size()) >= DelimitedTableBudget::maximumSearchMatches) {
            result.wasTruncated = true;
            return result;
        }
        result.matches.push_back(*match);
        // Searching resumes at the match's end, or one unit further for an empty match, so the
        // loop always advances and matches never overlap.
        position = std::max(match->upperBound(), position + 1);
    }
    return result;
}

DelimitedCopyPayload DelimitedTableReader::copyPayload(const DelimitedSelection& selection,
                                                       const DelimitedTextCancellation& isCancelled) const {
    // Clamping first means an oversized selection is counted and copied only over cells the index
    // has.
    const DelimitedSelection clamped{clampRows(selection.rows), clampColumns(selection.columns)};
    const std::optional<std::int64_t> cells = clamped.cellCount();
    // The cell limit is checked before any decoding, so an over-large selection copies nothing.
    if (!cells || *cells > DelimitedTableBudget::maximumCopyCells) {
        throw DelimitedTableModelError(DelimitedTableModelError::Kind::copyCellLimit);
    }
    DelimitedCopyPayload payload{{}, *cells};
    payload.text.reserve(65'536);
    // Cells are looked up by column because a short row yields none for missing columns, which
    // then stay empty between their tabs.
    std::unordered_map<std::int64_t, std::string> byColumn;
    std::string line;
    for (std::int64_t row = clamped.rows.lower; row < clamped.rows.upper; ++row) {
        pollTable(isCancelled);
        byColumn.clear();
        for (auto& cell : DelimitedTextParser::decodeCells(recordText(row), delimiter_, clamped.columns.lower,
                                                           clamped.columns.upper, isCancelled)) {
            byColumn.emplace(cell.column, std::move(cell.value));
        }
        line.clear();
        for (std::int64_t column = clamped.columns.lower; column < clamped.columns.upper; ++column) {
            if (column > clamped.columns.lower) line.push_back('\t');
            const auto found = byColumn.find(column);
            if (found == byColumn.end()) continue;
            const std::string& value = found->second;
            // Values holding a tab, line break or quote are wrapped in quotes with inner quotes
            // doubled, so a"b becomes "a""b"; others are copied as they are.
            if (value.find_first_of("\t\n\r\"") == std::string::npos) {
                line += value;
                continue;
            }
            line.push_back('"');
            for (const char c : value) {
                if (c == '"') line.push_back('"');
                line.push_back(c);
            }
            line.push_back('"');
        }
        // The cost includes the newline separating this line from the previous one; checking
        // before appending keeps the payload within 8 MiB, and exceeding it throws rather than
        // returning a cut copy.
        const std::size_t cost = line.size() + (row > clamped.rows.lower ? 1 : 0);
        if (payload.text.size() + cost > static_cast<std::size_t>(DelimitedTableBudget::maximumCopyBytes)) {
            throw DelimitedTableModelError(DelimitedTableModelError::Kind::copyByteLimit);
        }
        if (row > clamped.rows.lower) payload.text.push_back('\n');
        payload.text += line;
    }
    return payload;
}

std::optional<DelimitedTableViewport::Window> DelimitedTableViewport::requestedWindow(
    DelimitedIndexRange visibleRows, DelimitedIndexRange visibleColumns, std::int64_t displayedRowCount,
    std::int64_t maximumColumnCount, std::int64_t dataRowOffset, std::optional<DelimitedIndexRange> coveredRows,
    std::optional<DelimitedIndexRange> coveredColumns) {
    using namespace DelimitedTableBudget;
    // Nothing visible needs nothing fetched, however much the prefetch margins would add.
    if (visibleRows.lower >= visibleRows.upper || visibleColumns.lower >= visibleColumns.upper) return std::nullopt;
    // Rows widen by eight on each side, clipped to [0, displayedRowCount].
    DelimitedIndexRange rows{std::max<std::int64_t>(visibleRows.lower - visibleRowPrefetch, 0),
                             std::min(visibleRows.upper + visibleRowPrefetch, displayedRowCount)};
    const auto keep = [&](std::int64_t value) { return std::clamp<std::int64_t>(value, 0, std::max<std::int64_t>(maximumColumnCount, 0)); };
    // Grid column 0 is the row-number column, so one is subtracted to reach data columns before
    // widening by two; visible columns {0, 5} with 20 data columns give keep(-3) = 0 and keep(6) =
    // 6, so {0, 6}.
    DelimitedIndexRange columns{keep(visibleColumns.lower - 1 - visibleColumnPrefetch),
                                keep(visibleColumns.upper - 1 + visibleColumnPrefetch)};
    if (rows.lower >= rows.upper || columns.lower >= columns.upper) return std::nullopt;
    // The offset is added only after the empty check, turning displayed rows into index rows:
    // visible rows {10, 30} with 100 displayed rows give {2, 38}, and offset 1 makes it {3, 39}.
    rows.lower += dataRowOffset;
    rows.upper += dataRowOffset;
    const Window window{rows, columns};
    // Without a covered window the request always stands; otherwise it is dropped only when it
    // lies wholly inside both covered ranges.
    if (!coveredRows || !coveredColumns) return window;
    if (rows.lower >= coveredRows->lower && rows.upper <= coveredRows->upper && columns.lower >= coveredColumns->lower &&
        columns.upper <= coveredColumns->upper) {
        return std::nullopt;
    }
    return window;
}

}  // namespace lirvex
