#pragma once

// The one-pass parser behind the CSV/TSV grid. It validates the quoting (double quotes around a
// field, a doubled quote inside, strictly) and indexes where each record lies and how many fields
// it has, without building a single cell; cells are decoded later, one record at a time and only
// for the columns asked for. Positions and lengths count UTF-16 code units, also where the text is
// read in place as UTF-8: a file is then never widened into a UTF-16 copy, and both forms of a
// text give the same index, the same values and the same errors.

#include "LirvexCore/foundation/CancellationError.h"
#include "LirvexCore/platform/HugePages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

enum class DelimitedTextDelimiter : char16_t { comma = 44, tab = 9 };

inline constexpr char16_t rawValue(DelimitedTextDelimiter delimiter) { return static_cast<char16_t>(delimiter); }
inline constexpr std::optional<DelimitedTextDelimiter> delimitedTextDelimiter(char16_t raw) {
    if (raw == 44) return DelimitedTextDelimiter::comma;
    if (raw == 9) return DelimitedTextDelimiter::tab;
    return std::nullopt;
}

struct DelimitedTextLimits {
    std::int64_t maximumColumns = 0;
    std::int64_t maximumRows = 0;
    std::int64_t maximumFieldUTF16Length = 0;
    std::int64_t maximumIndexBytes = 0;

    friend bool operator==(const DelimitedTextLimits&, const DelimitedTextLimits&) = default;
};

struct DelimitedTextRow {
    std::int64_t utf16Location = 0;
    std::int64_t utf16Length = 0;
    std::int64_t columnCount = 1;

    friend bool operator==(const DelimitedTextRow&, const DelimitedTextRow&) = default;
};

// A large file has a million rows and more: their list lies in memory of its own, in huge pages.
using DelimitedTextRows = std::vector<DelimitedTextRow, HugePages::Allocator<DelimitedTextRow>>;

struct DelimitedTextIndex {
    DelimitedTextRows rows;
    std::int64_t maximumColumnCount = 0;

    friend bool operator==(const DelimitedTextIndex&, const DelimitedTextIndex&) = default;
};

struct DelimitedTextDecodedCell {
    std::int64_t column = 0;
    std::string value;

    friend bool operator==(const DelimitedTextDecodedCell&, const DelimitedTextDecodedCell&) = default;
};

// The same cell with its value as UTF-16, for callers that measure or search it.
struct DelimitedTextDecodedUTF16Cell {
    std::int64_t column = 0;
    std::u16string value;

    friend bool operator==(const DelimitedTextDecodedUTF16Cell&, const DelimitedTextDecodedUTF16Cell&) = default;
};

struct DelimitedTextParseOutcome {
    struct Table {
        DelimitedTextIndex index;
        friend bool operator==(const Table&, const Table&) = default;
    };
    // A record has more fields than the grid shows; the text is to be shown as it is.
    struct RequiresRawText {
        std::int64_t observedColumns = 0;
        friend bool operator==(const RequiresRawText&, const RequiresRawText&) = default;
    };

    std::variant<Table, RequiresRawText> value;

    static DelimitedTextParseOutcome table(DelimitedTextIndex index) { return {Table{std::move(index)}}; }
    static DelimitedTextParseOutcome requiresRawText(std::int64_t observedColumns) {
        return {RequiresRawText{observedColumns}};
    }
    const DelimitedTextIndex* index() const {
        const Table* table = std::get_if<Table>(&value);
        return table ? &table->index : nullptr;
    }

    friend bool operator==(const DelimitedTextParseOutcome&, const DelimitedTextParseOutcome&) = default;
};

class DelimitedTextParseError : public std::runtime_error {
public:
    enum class Kind { unclosedQuotedField, unexpectedQuote, unexpectedCharacterAfterQuote, fieldTooLong, tooManyRows, indexTooLarge };

    static DelimitedTextParseError unclosedQuotedField(std::int64_t line, std::int64_t column);
    static DelimitedTextParseError unexpectedQuote(std::int64_t line, std::int64_t column);
    static DelimitedTextParseError unexpectedCharacterAfterQuote(std::int64_t line, std::int64_t column);
    static DelimitedTextParseError fieldTooLong(std::int64_t line, std::int64_t column, std::int64_t limit);
    static DelimitedTextParseError tooManyRows(std::int64_t limit);
    static DelimitedTextParseError indexTooLarge(std::int64_t limitBytes);

    Kind kind() const { return kind_; }
    // Zero where the case carries no such field.
    std::int64_t line() const { return line_; }
    std::int64_t column() const { return column_; }
    // `limit`, or `limitBytes` for `indexTooLarge`.
    std::int64_t limit() const { return limit_; }
    std::string errorDescription() const { return what(); }
    std::string userMessage() const { return what(); }

    friend bool operator==(const DelimitedTextParseError& a, const DelimitedTextParseError& b) {
        return a.kind_ == b.kind_ && a.line_ == b.line_ && a.column_ == b.column_ && a.limit_ == b.limit_;
    }

private:
    DelimitedTextParseError(Kind kind, std::int64_t line, std::int64_t column, std::int64_t limit, const std::string& message)
        : std::runtime_error(message), kind_(kind), line_(line), column_(column), limit_(limit) {}

    Kind kind_;
    std::int64_t line_;
    std::int64_t column_;
    std::int64_t limit_;
};

// The caller's "should I stop?" question, asked once per 65,536 code units.
using DelimitedTextCancellation = std::function<bool()>;

// Every operation takes the text as UTF-16 units or as UTF-8 bytes; UTF-8 is read as
// `Unicode::toUTF16` would decode it, ill-formed bytes as U+FFFD.
namespace DelimitedTextParser {
// Throws `DelimitedTextParseError` or `CancellationError`; no partial index ever comes back.
DelimitedTextParseOutcome parse(std::u16string_view text, DelimitedTextDelimiter delimiter,
                                const DelimitedTextLimits& limits, const DelimitedTextCancellation& isCancelled);
DelimitedTextParseOutcome parse(std::string_view utf8, DelimitedTextDelimiter delimiter, const DelimitedTextLimits& limits,
                                const DelimitedTextCancellation& isCancelled);
// `record` is the text of one row, without its terminator. The whole record is always checked,
// also outside the selection.
std::vector<std::string> decodeRecord(std::u16string_view record, DelimitedTextDelimiter delimiter,
                                      const DelimitedTextCancellation& isCancelled);
std::vector<std::string> decodeRecord(std::string_view utf8Record, DelimitedTextDelimiter delimiter,
                                      const DelimitedTextCancellation& isCancelled);
// The same values written over `values`, whose strings keep their memory: a caller reading record
// after record into one list allocates only when a value outgrows every earlier one in its place.
// `values` is left empty when the call fails.
void decodeRecord(std::u16string_view record, DelimitedTextDelimiter delimiter, const DelimitedTextCancellation& isCancelled,
                  std::vector<std::string>& values);
void decodeRecord(std::string_view utf8Record, DelimitedTextDelimiter delimiter, const DelimitedTextCancellation& isCancelled,
                  std::vector<std::string>& values);
// The fields whose index i satisfies lower <= i < upper.
std::vector<DelimitedTextDecodedCell> decodeCells(std::u16string_view record, DelimitedTextDelimiter delimiter,
                                                  std::int64_t lower, std::int64_t upper,
                                                  const DelimitedTextCancellation& isCancelled);
std::vector<DelimitedTextDecodedCell> decodeCells(std::string_view utf8Record, DelimitedTextDelimiter delimiter,
                                                  std::int64_t lower, std::int64_t upper,
                                                  const DelimitedTextCancellation& isCancelled);
std::vector<DelimitedTextDecodedUTF16Cell> decodeUTF16Cells(std::u16string_view record, DelimitedTextDelimiter delimiter,
                                                            std::int64_t lower, std::int64_t upper,
                                                            const DelimitedTextCancellation& isCancelled);
}  // namespace DelimitedTextParser

// The values of one record's fields, written over by the next record: a value that stands in the
// text as it is (unquoted, or quoted without a doubled quote) is a view of the text itself, and
// only the others are decoded into a buffer of its own. A reader going through record after
// record copies no value the text already holds, and allocates only when a record outgrows every
// earlier one.
class DelimitedTextValues {
public:
    std::size_t size() const { return size_; }
    // Valid until the next record is decoded into the same values, and no longer than the text.
    std::string_view operator[](std::size_t field) const { return values_[field]; }
    std::vector<std::string> strings() const;

private:
    friend struct DelimitedTextValuesWriter;

    std::vector<std::string_view> values_;  // the first `size_` are the record's
    std::size_t size_ = 0;
    std::vector<char> bytes_;  // the values that differ from their text
    std::size_t used_ = 0;
};

namespace utf8_blocks {
class Scanner;
}

// Reads the records of an index out of the UTF-8 text it was made from (the same text, as with
// `DelimitedTableReader`), whose offsets count UTF-16 units. It walks on from the record read
// last, so going through the rows in order reads the text once; a row before the last one starts
// the walk again from the beginning.
class DelimitedUTF8Records {
public:
    DelimitedUTF8Records(std::string_view utf8, DelimitedTextDelimiter delimiter);
    ~DelimitedUTF8Records();
    DelimitedUTF8Records(const DelimitedUTF8Records&) = delete;
    DelimitedUTF8Records& operator=(const DelimitedUTF8Records&) = delete;

    // The text of `row`, as `DelimitedTextParser` takes it.
    std::string_view record(const DelimitedTextRow& row);
    // `DelimitedTextParser::decodeRecord` of that text, written over `values` the same way, in
    // one pass that finds the record's end as it decodes.
    void decodeRecord(const DelimitedTextRow& row, const DelimitedTextCancellation& isCancelled,
                      std::vector<std::string>& values);
    // The same values, written over `values` (left empty when the call fails).
    void decodeRecord(const DelimitedTextRow& row, const DelimitedTextCancellation& isCancelled, DelimitedTextValues& values);

private:
    template <typename Values>
    void decodeRecordInto(const DelimitedTextRow& row, const DelimitedTextCancellation& isCancelled, Values& values);
    // The byte where UTF-16 offset `unit` lies.
    std::size_t byteAt(std::int64_t unit);
    // Walks on over ASCII bytes to `unit`, when it lies at most two units (a line break) ahead;
    // whether it got there.
    bool passLineBreakTo(std::int64_t unit);
    utf8_blocks::Scanner& scanner();

    std::string_view text_;
    DelimitedTextDelimiter delimiter_;
    // Reads on from `scannerBase_`; only ever forward.
    std::unique_ptr<utf8_blocks::Scanner> scanner_;
    std::size_t scannerBase_ = 0;
    bool illFormed_ = false;
    std::size_t byte_ = 0;
    std::int64_t unit_ = 0;
};

}  // namespace lirvex
