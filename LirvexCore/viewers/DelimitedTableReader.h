#pragma once

// The model behind the CSV/TSV grid, on top of a parsed index: it decodes the visible window of
// cells, searches the cells (or the raw text), turns a rectangular selection into clipboard text
// and decides which window to fetch as the visible area moves, each within a fixed budget.

#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/viewers/DelimitedTextParser.h"
#include "LirvexCore/viewers/ViewerCaseError.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

namespace DelimitedTableBudget {
inline constexpr std::int64_t maximumColumns = 512;
inline constexpr std::int64_t maximumRows = 2'000'000;
inline constexpr std::int64_t maximumFieldUTF16Length = 1'048'576;
inline constexpr std::int64_t maximumIndexBytes = 50'331'648;
inline constexpr std::int64_t maximumCacheBytes = 8'388'608;
inline constexpr std::int64_t maximumDisplayedCellCharacters = 4'096;
inline constexpr std::int64_t maximumSearchMatches = 10'000;
inline constexpr std::int64_t maximumCopyCells = 100'000;
inline constexpr std::int64_t maximumCopyBytes = 8'388'608;
inline constexpr std::int64_t initialRows = 64;
inline constexpr std::int64_t initialColumns = 8;
inline constexpr std::int64_t visibleRowPrefetch = 8;
inline constexpr std::int64_t visibleColumnPrefetch = 2;
inline constexpr DelimitedTextLimits parserLimits{maximumColumns, maximumRows, maximumFieldUTF16Length, maximumIndexBytes};
}  // namespace DelimitedTableBudget

// A half-open range of row or column indexes.
struct DelimitedIndexRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;

    std::int64_t count() const { return upper - lower; }
    friend bool operator==(const DelimitedIndexRange&, const DelimitedIndexRange&) = default;
};

struct DelimitedCellCoordinate {
    std::int64_t row = 0;
    std::int64_t column = 0;

    friend bool operator==(const DelimitedCellCoordinate&, const DelimitedCellCoordinate&) = default;
};

struct DelimitedSelection {
    DelimitedIndexRange rows;
    DelimitedIndexRange columns;

    // Absent when the product overflows.
    std::optional<std::int64_t> cellCount() const;
    friend bool operator==(const DelimitedSelection&, const DelimitedSelection&) = default;
};

struct DelimitedSearchResult {
    std::vector<DelimitedCellCoordinate> matches;
    bool wasTruncated = false;

    friend bool operator==(const DelimitedSearchResult&, const DelimitedSearchResult&) = default;
};

struct DelimitedRawTextSearchResult {
    std::vector<NSRange> matches;
    bool wasTruncated = false;

    friend bool operator==(const DelimitedRawTextSearchResult&, const DelimitedRawTextSearchResult&) = default;
};

struct DelimitedCopyPayload {
    std::string text;
    std::int64_t cellCount = 0;

    friend bool operator==(const DelimitedCopyPayload&, const DelimitedCopyPayload&) = default;
};

struct DelimitedMaterializedValues {
    std::map<std::int64_t, std::map<std::int64_t, std::string>> values;
    DelimitedIndexRange rows;
    DelimitedIndexRange columns;
    std::int64_t retainedBytes = 0;

    friend bool operator==(const DelimitedMaterializedValues&, const DelimitedMaterializedValues&) = default;
};

enum class DelimitedTableModelErrorKind { cacheTooLarge, copyCellLimit, copyByteLimit };

class DelimitedTableModelError : public ViewerCaseError<DelimitedTableModelErrorKind> {
public:
    explicit DelimitedTableModelError(Kind kind);
};

// Immutable once made, so any number of its operations may run at once on any threads. The
// caller passes the text and delimiter that produced the index; the reader does not check.
class DelimitedTableReader final {
public:
    DelimitedTableReader(std::u16string source, DelimitedTextIndex index, DelimitedTextDelimiter delimiter);

    const std::u16string& source() const { return source_; }
    const DelimitedTextIndex& index() const { return index_; }
    DelimitedTextDelimiter delimiter() const { return delimiter_; }

    // Throws `DelimitedTableModelError` (cacheTooLarge), `DelimitedTextParseError` or `CancellationError`.
    DelimitedMaterializedValues materialize(DelimitedIndexRange rows, DelimitedIndexRange columns,
                                            const DelimitedTextCancellation& isCancelled) const;
    // Cells holding the query, ignoring case and diacritics.
    DelimitedSearchResult search(std::u16string_view query, const DelimitedTextCancellation& isCancelled) const;
    static DelimitedRawTextSearchResult rawTextSearch(std::u16string_view text, std::u16string_view query,
                                                      const DelimitedTextCancellation& isCancelled);
    // Tab-separated, whatever the file's delimiter. Throws `DelimitedTableModelError`
    // (copyCellLimit, copyByteLimit), `DelimitedTextParseError` or `CancellationError`.
    DelimitedCopyPayload copyPayload(const DelimitedSelection& selection, const DelimitedTextCancellation& isCancelled) const;

private:
    std::u16string_view recordText(std::int64_t row) const;
    DelimitedIndexRange clampRows(DelimitedIndexRange rows) const;
    DelimitedIndexRange clampColumns(DelimitedIndexRange columns) const;

    // One string serves both as the text and as the store that records are cut from.
    std::u16string source_;
    DelimitedTextIndex index_;
    DelimitedTextDelimiter delimiter_;
};

namespace DelimitedTableViewport {
struct Window {
    DelimitedIndexRange rows;
    DelimitedIndexRange columns;
    friend bool operator==(const Window&, const Window&) = default;
};

// The window of data to fetch for what is visible, or absent when there is nothing to fetch or
// the covered window already holds it. Visible columns count the grid's leading row-number column.
std::optional<Window> requestedWindow(DelimitedIndexRange visibleRows, DelimitedIndexRange visibleColumns,
                                      std::int64_t displayedRowCount, std::int64_t maximumColumnCount,
                                      std::int64_t dataRowOffset, std::optional<DelimitedIndexRange> coveredRows,
                                      std::optional<DelimitedIndexRange> coveredColumns);
}  // namespace DelimitedTableViewport

}  // namespace lirvex

template <>
struct std::hash<lirvex::DelimitedCellCoordinate> {
    std::size_t operator()(const lirvex::DelimitedCellCoordinate& c) const noexcept {
        return std::hash<std::int64_t>()(c.row) * 0x9e3779b97f4a7c15ULL ^ std::hash<std::int64_t>()(c.column);
    }
};
