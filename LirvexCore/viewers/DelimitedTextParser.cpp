#include "LirvexCore/viewers/DelimitedTextParser.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/HugePages.h"
#include "LirvexCore/viewers/UnitSearch.h"

#include <algorithm>
#include <limits>

namespace lirvex {

namespace {

constexpr std::int64_t pollStride = 65'536;
constexpr char16_t quote = u'"';
constexpr char16_t lineFeed = u'\n';
constexpr char16_t carriageReturn = u'\r';

std::string number(std::int64_t value) { return std::to_string(value); }

void poll(const DelimitedTextCancellation& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

// The row list's first capacity: the text's UTF-8 length ÷ 32, between 1 and 65,536. A text of
// 2 Mi units or more has at least 2 MiB of UTF-8 and reaches the ceiling without being measured.
std::int64_t initialRowEstimate(std::u16string_view text) {
    constexpr std::int64_t ceiling = 65'536;
    if (static_cast<std::int64_t>(text.size()) >= ceiling * 32) return ceiling;
    std::int64_t bytes = 0;
    for (const char16_t unit : text) bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : (unit >= 0xD800 && unit < 0xE000) ? 2 : 3;
    return std::clamp<std::int64_t>(bytes / 32, 1, ceiling);
}

class IndexBuilder {
public:
    IndexBuilder(std::u16string_view text, char16_t delimiter, const DelimitedTextLimits& limits,
                 const DelimitedTextCancellation& isCancelled)
        : text_(text), n_(static_cast<std::int64_t>(text.size())), delimiter_(delimiter), limits_(limits),
          isCancelled_(isCancelled) {}

    DelimitedTextParseOutcome run() {
        rows_.reserve(static_cast<std::size_t>(initialRowEstimate(text_)));
        enum class State { fieldStart, unquoted, quoted, quoteInQuoted };
        State state = State::fieldStart;
        std::int64_t nextPoll = 0;
        const char16_t* units = text_.data();
        std::int64_t i = 0;
        while (i < n_) {
            if (i == nextPoll) {
                poll(isCancelled_);
                nextPoll += pollStride;
            }
            const std::int64_t limit = std::min(n_, nextPoll);
            const char16_t unit = units[i];
            if (afterCR_) {
                afterCR_ = false;
                if (unit == lineFeed) {
                    recordStart_ = i + 1;
                    lineStart_ = i + 1;
                    ++i;
                    continue;
                }
            }
            switch (state) {
                case State::fieldStart:
                    fieldLength_ = 0;
                    if (unit == quote) {
                        state = State::quoted;
                        ++i;
                    } else if (unit == delimiter_) {
                        if (auto raw = endField()) return *raw;
                        ++i;
                    } else if (unit == lineFeed || unit == carriageReturn) {
                        endRecord(i, unit == carriageReturn);
                        ++i;
                    } else {
                        state = State::unquoted;
                    }
                    break;
                case State::unquoted: {
                    // The run of ordinary units is counted at once; the unit that ends it decides.
                    const std::int64_t j =
                        unit_search::findFirstOf(units, i, limit, delimiter_, lineFeed, carriageReturn, quote);
                    addToField(j - i);
                    i = j;
                    if (i == limit) break;
                    const char16_t c = units[i];
                    if (c == quote) {
                        throw DelimitedTextParseError::unexpectedQuote(line_, i - lineStart_ + 1);
                    }
                    if (c == delimiter_) {
                        if (auto raw = endField()) return *raw;
                    } else {
                        endRecord(i, c == carriageReturn);
                    }
                    state = State::fieldStart;
                    ++i;
                    break;
                }
                case State::quoted: {
                    // Only a quote ends the run; line feeds inside it are counted as physical lines.
                    std::int64_t j = unit_search::findFirstOf(units, i, limit, quote, lineFeed);
                    while (j < limit && units[j] == lineFeed) {
                        ++line_;
                        lineStart_ = j + 1;
                        j = unit_search::findFirstOf(units, j + 1, limit, quote, lineFeed);
                    }
                    addToField(j - i);
                    i = j;
                    if (i < limit) {
                        state = State::quoteInQuoted;
                        ++i;
                    }
                    break;
                }
                case State::quoteInQuoted:
                    if (unit == quote) {
                        addToField(1);
                        state = State::quoted;
                    } else if (unit == delimiter_) {
                        if (auto raw = endField()) return *raw;
                        state = State::fieldStart;
                    } else if (unit == lineFeed || unit == carriageReturn) {
                        endRecord(i, unit == carriageReturn);
                        state = State::fieldStart;
                    } else {
                        throw DelimitedTextParseError::unexpectedCharacterAfterQuote(line_, i - lineStart_ + 1);
                    }
                    ++i;
                    break;
            }
        }
        if (state == State::quoted) throw DelimitedTextParseError::unclosedQuotedField(recordLine_, field_);
        const bool endedRecord = state == State::fieldStart && field_ == 1 && recordStart_ == n_;
        if (n_ > 0 && !endedRecord) appendRow(n_);
        return DelimitedTextParseOutcome::table(DelimitedTextIndex{std::move(rows_), maximumColumnCount_});
    }

private:
    void addToField(std::int64_t units) {
        fieldLength_ += units;
        if (fieldLength_ > limits_.maximumFieldUTF16Length) {
            throw DelimitedTextParseError::fieldTooLong(recordLine_, field_, limits_.maximumFieldUTF16Length);
        }
    }

    std::optional<DelimitedTextParseOutcome> endField() {
        ++field_;
        if (field_ > limits_.maximumColumns) return DelimitedTextParseOutcome::requiresRawText(field_);
        return std::nullopt;
    }

    void appendRow(std::int64_t terminator) {
        const auto count = static_cast<std::int64_t>(rows_.size());
        if (count >= limits_.maximumRows) throw DelimitedTextParseError::tooManyRows(limits_.maximumRows);
        std::int64_t bytes = 0;
        if (__builtin_mul_overflow(count + 1, std::int64_t{24}, &bytes) || bytes > limits_.maximumIndexBytes) {
            throw DelimitedTextParseError::indexTooLarge(limits_.maximumIndexBytes);
        }
        if (rows_.size() == rows_.capacity() && terminator > 0) {
            // Past the first estimate, project the final count from the share of the text read so
            // far rather than doubling: each doubling would copy the whole list once more.
            const double projected = static_cast<double>(count + 1) * static_cast<double>(n_) / static_cast<double>(terminator);
            const double ceiling = static_cast<double>(std::min(limits_.maximumRows, limits_.maximumIndexBytes / 24));
            const auto wanted = static_cast<std::size_t>(std::min(projected * 1.05 + 1'024, ceiling));
            // The new list is advised into huge pages before the rows are copied into it.
            std::vector<DelimitedTextRow> grown;
            grown.reserve(std::max(wanted, rows_.size() + rows_.size() / 2 + 1));
            HugePages::advise(grown.data(), grown.capacity() * sizeof(DelimitedTextRow));
            grown.insert(grown.end(), rows_.begin(), rows_.end());
            rows_.swap(grown);
        }
        rows_.push_back({recordStart_, std::max<std::int64_t>(terminator - recordStart_, 0), field_});
        maximumColumnCount_ = std::max(maximumColumnCount_, field_);
    }

    void endRecord(std::int64_t terminator, bool isCR) {
        appendRow(terminator);
        ++line_;
        lineStart_ = terminator + 1;
        recordStart_ = terminator + 1;
        recordLine_ = line_;
        field_ = 1;
        fieldLength_ = 0;
        afterCR_ = isCR;
    }

    std::u16string_view text_;
    std::int64_t n_;
    char16_t delimiter_;
    const DelimitedTextLimits& limits_;
    const DelimitedTextCancellation& isCancelled_;
    std::vector<DelimitedTextRow> rows_;
    std::int64_t maximumColumnCount_ = 0;
    std::int64_t line_ = 1;
    std::int64_t lineStart_ = 0;
    std::int64_t recordLine_ = 1;
    std::int64_t recordStart_ = 0;
    std::int64_t field_ = 1;
    std::int64_t fieldLength_ = 0;
    bool afterCR_ = false;
};

// A selected field's units as a string that is always well-formed: unpaired surrogates become
// U+FFFD, so decoding never fails on a malformed text.
void appendRepaired(std::u16string& out, std::u16string_view units) {
    const auto isSurrogate = [](char16_t unit) { return unit >= 0xD800 && unit < 0xE000; };
    std::size_t k = 0;
    while (k < units.size()) {
        const std::size_t run = static_cast<std::size_t>(std::find_if(units.begin() + static_cast<std::ptrdiff_t>(k), units.end(), isSurrogate) - units.begin());
        out.append(units.substr(k, run - k));
        if (run == units.size()) break;
        const char16_t unit = units[run];
        if (unit < 0xDC00 && run + 1 < units.size() && units[run + 1] >= 0xDC00 && units[run + 1] < 0xE000) {
            out.append(units.substr(run, 2));
            k = run + 2;
        } else {
            out.push_back(u'\uFFFD');
            k = run + 1;
        }
    }
}

// A field as it stands in the record: the units between its quotes (or all of an unquoted one),
// where, if `doubledQuotes`, each pair of quotes stands for one.
struct RawField {
    std::u16string_view content;
    bool doubledQuotes = false;
};

// Hands the decoded value of `field` to `append` in runs, each ending at most at one kept quote;
// the runs are repaired one by one, so a surrogate cut by an escaped quote becomes U+FFFD.
template <typename Append>
void forEachDecodedRun(RawField field, Append&& append) {
    std::u16string_view rest = field.content;
    if (field.doubledQuotes) {
        for (std::size_t q = rest.find(quote); q != std::u16string_view::npos; q = rest.find(quote)) {
            append(rest.substr(0, q + 1));
            rest.remove_prefix(q + 2);
        }
    }
    append(rest);
}

void assignUTF8(std::string& value, RawField field) {
    value.clear();
    forEachDecodedRun(field, [&](std::u16string_view run) { Unicode::appendUTF8(value, run); });
}

std::u16string decodedUTF16(RawField field) {
    std::u16string value;
    forEachDecodedRun(field, [&](std::u16string_view run) { appendRepaired(value, run); });
    return value;
}

// One scan over a record; `emit(column, field)` is called for each selected field. Runs of ordinary
// units are passed at once; the predicate is asked for every stride boundary up to a unit before
// that unit decides anything, so an error never comes before a poll that precedes it.
template <typename Emit>
void decodeFields(std::u16string_view record, DelimitedTextDelimiter delimiter, std::int64_t lower, std::int64_t upper,
                  const DelimitedTextCancellation& isCancelled, Emit&& emit) {
    const char16_t delimiterUnit = rawValue(delimiter);
    const char16_t* units = record.data();
    const auto n = static_cast<std::int64_t>(record.size());
    std::int64_t nextPoll = 0;
    auto pollUpTo = [&](std::int64_t position) {
        while (nextPoll <= position && nextPoll < n) {
            poll(isCancelled);
            nextPoll += pollStride;
        }
    };
    const auto slice = [&](std::int64_t from, std::int64_t to) {
        return record.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
    std::int64_t column = 0;
    std::int64_t i = 0;
    while (true) {
        RawField field;
        if (i < n && units[i] == quote) {
            pollUpTo(i);
            const std::int64_t contentStart = i + 1;
            std::int64_t at = unit_search::findFirstOf(units, contentStart, n, quote);
            while (at < n) {
                pollUpTo(at);
                if (at + 1 >= n || units[at + 1] != quote) break;
                pollUpTo(at + 1);
                field.doubledQuotes = true;
                at = unit_search::findFirstOf(units, at + 2, n, quote);
            }
            if (at >= n) {
                pollUpTo(n - 1);
                throw DelimitedTextParseError::unclosedQuotedField(1, column + 1);
            }
            field.content = slice(contentStart, at);
            i = at + 1;
            if (i < n) {
                pollUpTo(i);
                if (units[i] != delimiterUnit) throw DelimitedTextParseError::unexpectedCharacterAfterQuote(1, i + 1);
            }
        } else {
            const std::int64_t start = i;
            i = unit_search::findFirstOf(units, i, n, delimiterUnit, quote);
            if (i < n) {
                pollUpTo(i);
                if (units[i] == quote) throw DelimitedTextParseError::unexpectedQuote(1, i + 1);
            }
            field.content = slice(start, i);
        }
        if (column >= lower && column < upper) emit(column, field);
        if (i >= n) break;
        ++i;  // the delimiter
        ++column;
        if (i == n) {
            // A delimiter at the very end opens one more, empty, field.
            if (column >= lower && column < upper) emit(column, RawField{});
            break;
        }
    }
    pollUpTo(n - 1);
}

}  // namespace

DelimitedTextParseError DelimitedTextParseError::unclosedQuotedField(std::int64_t line, std::int64_t column) {
    return {Kind::unclosedQuotedField, line, column, 0, "第 " + number(line) + " 行第 " + number(column) + " 列的引号字段未闭合"};
}
DelimitedTextParseError DelimitedTextParseError::unexpectedQuote(std::int64_t line, std::int64_t column) {
    return {Kind::unexpectedQuote, line, column, 0, "第 " + number(line) + " 行第 " + number(column) + " 列包含位置不合法的引号"};
}
DelimitedTextParseError DelimitedTextParseError::unexpectedCharacterAfterQuote(std::int64_t line, std::int64_t column) {
    return {Kind::unexpectedCharacterAfterQuote, line, column, 0,
            "第 " + number(line) + " 行第 " + number(column) + " 列的闭合引号后存在非法字符"};
}
DelimitedTextParseError DelimitedTextParseError::fieldTooLong(std::int64_t line, std::int64_t column, std::int64_t limit) {
    return {Kind::fieldTooLong, line, column, limit,
            "第 " + number(line) + " 行第 " + number(column) + " 列超过 " + number(limit) + " 个 UTF-16 单元的字段上限"};
}
DelimitedTextParseError DelimitedTextParseError::tooManyRows(std::int64_t limit) {
    return {Kind::tooManyRows, 0, 0, limit, "表格超过 " + number(limit) + " 行阅读上限"};
}
DelimitedTextParseError DelimitedTextParseError::indexTooLarge(std::int64_t limitBytes) {
    return {Kind::indexTooLarge, 0, 0, limitBytes, "表格行索引超过 " + number(limitBytes) + " 字节派生内存上限"};
}

DelimitedTextParseOutcome DelimitedTextParser::parse(std::u16string_view text, DelimitedTextDelimiter delimiter,
                                                     const DelimitedTextLimits& limits,
                                                     const DelimitedTextCancellation& isCancelled) {
    return IndexBuilder(text, rawValue(delimiter), limits, isCancelled).run();
}

std::vector<std::string> DelimitedTextParser::decodeRecord(std::u16string_view record, DelimitedTextDelimiter delimiter,
                                                           const DelimitedTextCancellation& isCancelled) {
    std::vector<std::string> values;
    decodeRecord(record, delimiter, isCancelled, values);
    return values;
}

void DelimitedTextParser::decodeRecord(std::u16string_view record, DelimitedTextDelimiter delimiter,
                                       const DelimitedTextCancellation& isCancelled, std::vector<std::string>& values) {
    std::size_t count = 0;
    try {
        decodeFields(record, delimiter, 0, std::numeric_limits<std::int64_t>::max(), isCancelled,
                     [&](std::int64_t, RawField field) {
                         if (count == values.size()) values.emplace_back();
                         assignUTF8(values[count++], field);
                     });
    } catch (...) {
        values.clear();
        throw;
    }
    values.resize(count);
}

std::vector<DelimitedTextDecodedCell> DelimitedTextParser::decodeCells(std::u16string_view record,
                                                                       DelimitedTextDelimiter delimiter, std::int64_t lower,
                                                                       std::int64_t upper,
                                                                       const DelimitedTextCancellation& isCancelled) {
    std::vector<DelimitedTextDecodedCell> cells;
    decodeFields(record, delimiter, lower, upper, isCancelled, [&](std::int64_t column, RawField field) {
        cells.push_back({column, {}});
        assignUTF8(cells.back().value, field);
    });
    return cells;
}

std::vector<DelimitedTextDecodedUTF16Cell> DelimitedTextParser::decodeUTF16Cells(std::u16string_view record,
                                                                                 DelimitedTextDelimiter delimiter,
                                                                                 std::int64_t lower, std::int64_t upper,
                                                                                 const DelimitedTextCancellation& isCancelled) {
    std::vector<DelimitedTextDecodedUTF16Cell> cells;
    decodeFields(record, delimiter, lower, upper, isCancelled,
                 [&](std::int64_t column, RawField field) { cells.push_back({column, decodedUTF16(field)}); });
    return cells;
}

}  // namespace lirvex
