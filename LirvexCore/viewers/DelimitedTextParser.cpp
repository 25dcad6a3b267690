#include "LirvexCore/viewers/DelimitedTextParser.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/HugePages.h"
#include "LirvexCore/platform/PagePrefaulter.h"
#include "LirvexCore/viewers/UTF8Blocks.h"
#include "LirvexCore/viewers/UnitSearch.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>

namespace lirvex {

// Writes a record's values into `DelimitedTextValues`, field after field: `start`, then for each
// field a view of the text or a decoded value, then `finish` with the count.
struct DelimitedTextValuesWriter {
    // The record's views, written from the first on; `capacity` is how many fit.
    static std::string_view* start(DelimitedTextValues& values, std::size_t& capacity) {
        values.size_ = 0;
        values.used_ = 0;
        capacity = values.values_.size();
        return values.values_.data();
    }
    // Room for more views than the `count` written so far.
    [[gnu::noinline]] static std::string_view* growViews(DelimitedTextValues& values, std::size_t count, std::size_t& capacity) {
        values.values_.resize(std::max<std::size_t>(16, count * 2));
        capacity = values.values_.size();
        return values.values_.data();
    }
    static void finish(DelimitedTextValues& values, std::size_t count) { values.size_ = count; }

    // Room for a decoded value of at most `count` bytes, to be written at the pointer returned; the
    // `written` views so far that show decoded values follow their bytes when the buffer moves.
    static char* startDecoded(DelimitedTextValues& values, std::size_t written, std::size_t count) {
        if (values.bytes_.size() - values.used_ < count) [[unlikely]] {
            std::vector<char> bytes(std::max(values.bytes_.size() * 2, values.used_ + count + 4'096));
            const char* old = values.bytes_.data();
            std::copy_n(old, values.used_, bytes.data());
            for (std::size_t field = 0; field < written; ++field) {
                std::string_view& value = values.values_[field];
                if (!value.empty() && value.data() >= old && value.data() < old + values.used_) {
                    value = {bytes.data() + (value.data() - old), value.size()};
                }
            }
            values.bytes_ = std::move(bytes);
        }
        return values.bytes_.data() + values.used_;
    }
    // The decoded value of `count` bytes just written.
    static std::string_view endDecoded(DelimitedTextValues& values, std::size_t count) {
        const std::string_view value(values.bytes_.data() + values.used_, count);
        values.used_ += count;
        return value;
    }
};

std::vector<std::string> DelimitedTextValues::strings() const {
    return {values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(size_)};
}

namespace {

constexpr std::int64_t pollStride = 65'536;
constexpr char16_t quote = u'"';
constexpr char16_t lineFeed = u'\n';
constexpr char16_t carriageReturn = u'\r';

std::string number(std::int64_t value) { return std::to_string(value); }

// Asks the caller's predicate once for every multiple of 65,536 units, before the unit there is
// handled. Runs of ordinary units are passed at once, so the predicate is asked for every boundary
// up to a unit before that unit decides anything: an outcome never comes before a question that
// precedes it in the text.
class StridePoller {
public:
    explicit StridePoller(const DelimitedTextCancellation& isCancelled, std::int64_t next = 0)
        : isCancelled_(isCancelled), next_(next) {}

    void upTo(std::int64_t unit) {
        if (unit >= next_) askUpTo(unit);
    }
    std::int64_t next() const { return next_; }

private:
    void askUpTo(std::int64_t unit) {
        for (; next_ <= unit; next_ += pollStride) {
            if (isCancelled_ && isCancelled_()) throw CancellationError();
        }
    }

    const DelimitedTextCancellation& isCancelled_;
    std::int64_t next_;
};

using utf8_blocks::Run;
using utf8_blocks::stopCarriageReturn;
using utf8_blocks::stopDelimiter;
using utf8_blocks::stopLineFeed;
using utf8_blocks::stopQuote;

// The text is read either as UTF-16 units or in place as UTF-8 bytes; every position kept or
// reported counts UTF-16 units all the same, so both forms of one text give the same results.
// The delimiter, quote and line breaks are ASCII, which in UTF-8 stand for themselves, so only the
// runs of other text between them need counting.
class UTF16Runs {
public:
    UTF16Runs(const char16_t* text, std::int64_t, char16_t delimiter) : text_(text), delimiter_(delimiter) {}

    static constexpr bool wellFormed() { return true; }

    template <unsigned Stops>
    Run runTo(std::int64_t from, std::int64_t to) const {
        std::int64_t end = to;
        if constexpr (Stops == (stopQuote | stopDelimiter | stopLineFeed | stopCarriageReturn)) {
            end = unit_search::findFirstOf(text_, from, to, delimiter_, lineFeed, carriageReturn, quote);
        } else if constexpr (Stops == (stopQuote | stopLineFeed)) {
            end = unit_search::findFirstOf(text_, from, to, quote, lineFeed);
        } else if constexpr (Stops == (stopQuote | stopDelimiter)) {
            end = unit_search::findFirstOf(text_, from, to, delimiter_, quote);
        } else {
            static_assert(Stops == stopQuote);
            end = unit_search::findFirstOf(text_, from, to, quote);
        }
        return {end, end - from};
    }

private:
    const char16_t* text_;
    char16_t delimiter_;
};

template <typename Unit>
using RunsOf = std::conditional_t<std::is_same_v<Unit, char16_t>, UTF16Runs, utf8_blocks::Scanner>;

// UTF-8 text found ill-formed part-way: it is read again as the UTF-16 the library decodes it to,
// with the cancellation questions already asked left out.
struct IllFormedUTF8 {
    std::int64_t nextPoll = 0;
};

// The first capacity of a small text's row list: the text's UTF-8 length ÷ 32, between 1 and
// 65,536. A text of 2 Mi units or more has at least 2 MiB of UTF-8 and reaches the ceiling without
// being measured.
constexpr std::int64_t rowEstimateCeiling = 65'536;

std::int64_t initialRowEstimate(std::u16string_view text) {
    if (static_cast<std::int64_t>(text.size()) >= rowEstimateCeiling * 32) return rowEstimateCeiling;
    std::int64_t bytes = 0;
    for (const char16_t unit : text) bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : (unit >= 0xD800 && unit < 0xE000) ? 2 : 3;
    return std::clamp<std::int64_t>(bytes / 32, 1, rowEstimateCeiling);
}

std::int64_t initialRowEstimate(std::string_view text) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(text.size()) / 32, 1, rowEstimateCeiling);
}

// The index's rows as they are found, within the row and index-size limits.
class RowList {
public:
    RowList(const DelimitedTextLimits& limits, std::int64_t textSize, std::int64_t estimate)
        : limits_(limits),
          room_(static_cast<std::size_t>(std::max<std::int64_t>(std::min(limits.maximumRows, limits.maximumIndexBytes / 24), 0))) {
        // A row takes at least its line break, so the text bounds the count. A text large enough
        // for a list of several MiB at a row per 32 units gets all of the bound at once, in memory
        // of its own that is backed only as rows are written: the list never moves, and no page is
        // touched before its rows are. A smaller text starts from the estimate and grows.
        const auto bound = static_cast<std::size_t>(std::min<std::int64_t>(
            {static_cast<std::int64_t>(room_), textSize + 1, reservationCeiling / static_cast<std::int64_t>(sizeof(DelimitedTextRow))}));
        const bool large = static_cast<std::size_t>(textSize / 32) * sizeof(DelimitedTextRow) >= HugePages::minimumBytes;
        rows_.reserve(large ? bound : std::min(bound, static_cast<std::size_t>(estimate)));
        // Fresh memory is cleared by the kernel on first touch, a cost as large as indexing the rows
        // that fill it: for a large text a second thread has the next pages backed while the
        // rows are found. Without a thread the rows fault their pages as they come.
        if (large) {
            try {
                prefaulter_.emplace(rows_.data(), rows_.capacity() * sizeof(DelimitedTextRow), prefaultedStretches);
                nextReport_ = std::min(prefaulter_->stretchEnd(0) / sizeof(DelimitedTextRow), rows_.capacity());
            } catch (const std::system_error&) {
            }
        }
    }

    // Whether one more row stays within the limits: the row count and 24 bytes a row.
    bool hasRoom() const { return rows_.size() < room_; }

    void append(const DelimitedTextRow& row) {
        if (!hasRoom()) {
            if (static_cast<std::int64_t>(rows_.size()) >= limits_.maximumRows) throw DelimitedTextParseError::tooManyRows(limits_.maximumRows);
            throw DelimitedTextParseError::indexTooLarge(limits_.maximumIndexBytes);
        }
        if (rows_.size() == nextReport_) enterNextStretch();
        rows_.push_back(row);
        maximumColumnCount_ = std::max(maximumColumnCount_, row.columnCount);
    }

    DelimitedTextParseOutcome table() {
        if (prefaulter_) prefaulter_->finish(rows_.size() * sizeof(DelimitedTextRow));
        return DelimitedTextParseOutcome::table(DelimitedTextIndex{std::move(rows_), maximumColumnCount_});
    }

private:
    // The next row is the first to reach into the next 2 MiB of the list, or the first past its
    // reservation (limits far above the grid's): the list then moves, and the thread stops before
    // its memory goes.
    void enterNextStretch() {
        if (rows_.size() == rows_.capacity()) {
            prefaulter_.reset();
            nextReport_ = std::numeric_limits<std::size_t>::max();
            return;
        }
        const std::size_t end = (rows_.size() + 1) * sizeof(DelimitedTextRow);
        prefaulter_->advance(end);
        nextReport_ = std::min(prefaulter_->stretchEnd(end - 1) / sizeof(DelimitedTextRow), rows_.capacity());
    }

    // Address space only; past it (limits far above the grid's) the list grows as any other.
    static constexpr std::int64_t reservationCeiling = std::int64_t{1} << 30;

    // How many 2 MiB stretches past the rows' are backed ahead of them.
    static constexpr std::size_t prefaultedStretches = 4;

    const DelimitedTextLimits& limits_;
    std::size_t room_;
    DelimitedTextRows rows_;
    std::int64_t maximumColumnCount_ = 0;
    std::size_t nextReport_ = std::numeric_limits<std::size_t>::max();  // never, without a prefaulter
    // After the rows, so that it stops before their memory goes.
    std::optional<PagePrefaulter> prefaulter_;
};

template <typename Unit>
class IndexBuilder {
public:
    IndexBuilder(std::basic_string_view<Unit> text, char16_t delimiter, const DelimitedTextLimits& limits,
                 const DelimitedTextCancellation& isCancelled, std::int64_t firstPoll = 0)
        : text_(text), n_(static_cast<std::int64_t>(text.size())), delimiter_(static_cast<Unit>(delimiter)), limits_(limits),
          poller_(isCancelled, firstPoll), runs_(text.data(), n_, delimiter_), rows_(limits, n_, initialRowEstimate(text)) {}

    DelimitedTextParseOutcome run() {
        enum class State { fieldStart, unquoted, quoted, quoteInQuoted };
        State state = State::fieldStart;
        const Unit* units = text_.data();
        const auto lf = static_cast<Unit>(lineFeed);
        const auto cr = static_cast<Unit>(carriageReturn);
        const auto q = static_cast<Unit>(quote);
        std::int64_t i = 0;      // into the text as given
        std::int64_t u = 0;      // the UTF-16 offset of i
        while (i < n_) {
            poller_.upTo(u);
            const Unit unit = units[i];
            if (afterCR_) {
                afterCR_ = false;
                if (unit == lf) {
                    recordStart_ = u + 1;
                    lineStart_ = u + 1;
                    ++i;
                    ++u;
                    continue;
                }
            }
            switch (state) {
                case State::fieldStart:
                    fieldLength_ = 0;
                    if (unit == q || unit == delimiter_ || unit == lf || unit == cr) {
                        if (unit == q) {
                            state = State::quoted;
                        } else if (unit == delimiter_) {
                            if (auto raw = endField()) return *raw;
                        } else {
                            endRecord(u, unit == cr);
                        }
                        ++i;
                        ++u;
                        break;
                    }
                    // Any other unit begins an unquoted field, read on at once.
                    state = State::unquoted;
                    [[fallthrough]];
                case State::unquoted: {
                    // The run of ordinary units is counted at once; the unit that ends it decides.
                    const std::int64_t end = std::min(n_, i + pollStride);
                    const Run ordinary = checked(runs_.template runTo<stopQuote | stopDelimiter | stopLineFeed | stopCarriageReturn>(i, end));
                    addToField(ordinary.units, u);
                    i = ordinary.end;
                    u += ordinary.units;
                    if (i == end) break;  // the field goes on past the stretch
                    poller_.upTo(u);
                    const Unit c = units[i];
                    if (c == q) throw DelimitedTextParseError::unexpectedQuote(line_, u - lineStart_ + 1);
                    if (c == delimiter_) {
                        if (auto raw = endField()) return *raw;
                    } else {
                        endRecord(u, c == cr);
                    }
                    state = State::fieldStart;
                    ++i;
                    ++u;
                    break;
                }
                case State::quoted: {
                    // Only a quote ends the run; line feeds inside it are counted as physical lines.
                    const std::int64_t end = std::min(n_, i + pollStride);
                    while (true) {
                        const Run content = checked(runs_.template runTo<stopQuote | stopLineFeed>(i, end));
                        addToField(content.units, u);
                        i = content.end;
                        u += content.units;
                        if (i == end || units[i] != lf) break;
                        addToField(1, u);
                        ++line_;
                        ++i;
                        ++u;
                        lineStart_ = u;
                    }
                    if (i < end) {
                        state = State::quoteInQuoted;
                        ++i;
                        ++u;
                    }
                    break;
                }
                case State::quoteInQuoted:
                    if (unit == q) {
                        addToField(1, u);
                        state = State::quoted;
                    } else if (unit == delimiter_) {
                        if (auto raw = endField()) return *raw;
                        state = State::fieldStart;
                    } else if (unit == lf || unit == cr) {
                        endRecord(u, unit == cr);
                        state = State::fieldStart;
                    } else {
                        throw DelimitedTextParseError::unexpectedCharacterAfterQuote(line_, u - lineStart_ + 1);
                    }
                    ++i;
                    ++u;
                    break;
            }
        }
        const std::int64_t length = u;
        poller_.upTo(length - 1);
        if (state == State::quoted) throw DelimitedTextParseError::unclosedQuotedField(recordLine_, field_);
        const bool endedRecord = state == State::fieldStart && field_ == 1 && recordStart_ == length;
        if (length > 0 && !endedRecord) appendRow(length);
        return rows_.table();
    }

private:
    Run checked(Run run) const {
        if (!runs_.wellFormed()) throw IllFormedUTF8{poller_.next()};
        return run;
    }

    // `units` more of the field, the first of them at offset `at`.
    void addToField(std::int64_t units, std::int64_t at) {
        fieldLength_ += units;
        if (fieldLength_ > limits_.maximumFieldUTF16Length) {
            // The unit that passes the limit is where the error stands.
            poller_.upTo(at + limits_.maximumFieldUTF16Length - (fieldLength_ - units));
            throw DelimitedTextParseError::fieldTooLong(recordLine_, field_, limits_.maximumFieldUTF16Length);
        }
    }

    std::optional<DelimitedTextParseOutcome> endField() {
        ++field_;
        if (field_ > limits_.maximumColumns) return DelimitedTextParseOutcome::requiresRawText(field_);
        return std::nullopt;
    }

    // `terminator` is a UTF-16 offset.
    void appendRow(std::int64_t terminator) {
        rows_.append({recordStart_, std::max<std::int64_t>(terminator - recordStart_, 0), field_});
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

    std::basic_string_view<Unit> text_;
    std::int64_t n_;
    Unit delimiter_;
    const DelimitedTextLimits& limits_;
    StridePoller poller_;
    RunsOf<Unit> runs_;
    RowList rows_;
    // UTF-16 offsets and counts from here on.
    std::int64_t line_ = 1;
    std::int64_t lineStart_ = 0;
    std::int64_t recordLine_ = 1;
    std::int64_t recordStart_ = 0;
    std::int64_t field_ = 1;
    std::int64_t fieldLength_ = 0;
    bool afterCR_ = false;
};

// Bit k set where an odd number of the bits at or below k are set: over a block's quotes, the
// bytes that lie inside quotes (an opening quote counts as inside, a closing one as outside).
inline std::uint64_t prefixXor(std::uint64_t bits) {
    bits ^= bits << 1;
    bits ^= bits << 2;
    bits ^= bits << 4;
    bits ^= bits << 8;
    bits ^= bits << 16;
    bits ^= bits << 32;
    return bits;
}

// Which bytes of each block lie inside quotes, carried from block to block.
class QuotedBytes {
public:
    // An opening quote counts as inside, a closing one as outside.
    std::uint64_t next(std::uint64_t quotes) {
        const std::uint64_t quoted = prefixXor(quotes) ^ inside_;
        inside_ = quoted >> 63 ? ~std::uint64_t{0} : 0;
        return quoted;
    }
    bool open() const { return inside_ != 0; }

private:
    std::uint64_t inside_ = 0;
};

// Whether the quotes of a block stand where a field allows them, as the blocks come: a quote
// opens a field only at its start or right after a closing quote (the pair is an escaped quote),
// and a closing quote is followed by the end of the text, a delimiter, a line break or another
// quote.
class QuotePlacement {
public:
    // `fieldStarts`: bit 0 when the text (or the record) starts at the first block's first byte.
    explicit QuotePlacement(std::uint64_t fieldStarts) : afterSeparator_(fieldStarts) {}

    // Only the bytes in `range` are checked; `separators` are the block's delimiters and line
    // breaks.
    bool check(std::uint64_t quotes, std::uint64_t quoted, std::uint64_t separators, std::uint64_t range) {
        const std::uint64_t opening = quotes & quoted & range;
        const std::uint64_t closing = quotes & ~quoted & range;
        const std::uint64_t afterClosing = (closing << 1) | afterClosingQuote_;
        const bool placed = (opening & ~((separators << 1) | afterSeparator_ | afterClosing)) == 0 &&
                            (afterClosing & range & ~(separators | opening)) == 0;
        afterSeparator_ = separators >> 63;
        afterClosingQuote_ = closing >> 63;
        return placed;
    }

private:
    std::uint64_t afterSeparator_;
    std::uint64_t afterClosingQuote_ = 0;
};

using utf8_blocks::countBits;

// A block's masks, classified inline in code compiled for AVX2 (`AVX2`, on a scanner made for it)
// or by the scanner's own choice.
template <bool AVX2>
[[gnu::always_inline]] inline const utf8_blocks::Masks& masksOf(utf8_blocks::Scanner& blocks, std::int64_t block) {
#if defined(__x86_64__)
    if constexpr (AVX2) return blocks.masksAVX2(block);
#endif
    return blocks.masks(block);
}

// UTF-16 units of the bytes in `bits` of a block.
template <bool Popcount>
[[gnu::always_inline]] inline std::int64_t unitsOf(const utf8_blocks::Masks& m, std::uint64_t bits) {
    return countBits<Popcount>(bits) - countBits<Popcount>(m.continuation & bits) + countBits<Popcount>(m.fourByteLead & bits);
}

// The common case of well-formed UTF-8, read 64 bytes at a time from the blocks' masks rather than
// field by field: quotes pair off by a prefix XOR, the delimiters and line breaks outside them are
// counted, and UTF-16 offsets are worked out only where a record ends. Whatever has an outcome of
// its own (a quoting error, a field that may pass its limit, too many columns or rows, ill-formed
// UTF-8) sends the text to the exact reading, which starts over and gives that outcome with its
// position; the cancellation questions asked so far, only for blocks that had no outcome, are not
// asked again.
class BlockIndexer {
public:
    BlockIndexer(std::string_view text, char delimiter, const DelimitedTextLimits& limits, const DelimitedTextCancellation& isCancelled)
        : text_(text), limits_(limits), poller_(isCancelled),
          blocks_(text.data(), static_cast<std::int64_t>(text.size()), delimiter),
          rows_(limits, static_cast<std::int64_t>(text.size()), initialRowEstimate(text)) {}

    // The outcome, or nothing when the exact reading must decide.
    std::optional<DelimitedTextParseOutcome> run() {
#if defined(__x86_64__)
        if (blocks_.instructions() == utf8_blocks::Instructions::avx2) return runWithAVX2();
        if (utf8_blocks::hasPopcountInstruction()) return runCountingByInstruction();
#endif
        return runBlocks<false, false>();
    }

    // Where the exact reading takes over: the first cancellation question not yet asked, and
    // whether the UTF-8 was found ill-formed.
    std::int64_t nextPoll() const { return poller_.next(); }
    bool illFormed() const { return illFormed_; }

private:
#if defined(__x86_64__)
    [[gnu::target("popcnt")]] std::optional<DelimitedTextParseOutcome> runCountingByInstruction() { return runBlocks<true, false>(); }
    // Flattened, so that the scanner's blocks are classified inline.
    [[gnu::target("avx2,popcnt"), gnu::flatten]] std::optional<DelimitedTextParseOutcome> runWithAVX2() { return runBlocks<true, true>(); }
#endif

    template <bool Popcount, bool AVX2>
    [[gnu::always_inline]] std::optional<DelimitedTextParseOutcome> runBlocks() {
        using utf8_blocks::bitRange;
        using utf8_blocks::blockBytes;
        // A field shorter than a block is never measured; such limits are for the exact reading.
        if (limits_.maximumFieldUTF16Length < blockBytes) return std::nullopt;
        const auto n = static_cast<std::int64_t>(text_.size());
        std::int64_t unitBase = 0;     // UTF-16 offset of the block's first byte
        QuotedBytes inQuotes;
        QuotePlacement placement(1);
        std::uint64_t afterCR = 0;     // bit 0: the byte before is a carriage return outside quotes
        std::int64_t fieldStart = 0;   // byte where the open field starts
        std::int64_t recordStart = 0;  // UTF-16 offset
        std::int64_t fields = 1;
        // A copy, which can stay in registers: the rows written meanwhile could otherwise be taken
        // to change it.
        utf8_blocks::Scanner blocks = blocks_;
        for (std::int64_t block = 0; block * blockBytes < n; ++block) {
            const utf8_blocks::Masks& m = masksOf<AVX2>(blocks, block);
            if (!blocks.wellFormed()) {
                illFormed_ = true;
                return std::nullopt;
            }
            const std::int64_t base = block * blockBytes;
            const std::int64_t count = std::min(n - base, blockBytes);
            const std::uint64_t inText = bitRange(0, count);
            const std::uint64_t quoted = inQuotes.next(m.quote);
            if (!placement.check(m.quote, quoted, m.delimiter | m.lineFeed | m.carriageReturn, inText)) return std::nullopt;
            const std::uint64_t lineFeeds = m.lineFeed & ~quoted;
            const std::uint64_t carriageReturns = m.carriageReturn & ~quoted;
            const std::uint64_t lineFeedsAfterCR = lineFeeds & ((carriageReturns << 1) | afterCR);
            afterCR = carriageReturns >> 63;
            std::uint64_t delimiters = m.delimiter & ~quoted;
            std::uint64_t breaks = lineFeeds | carriageReturns;
            // Bytes bound the UTF-16 units of a field from above.
            if (const std::uint64_t bounds = delimiters | breaks; bounds != 0) {
                if (base + __builtin_ctzll(bounds) - fieldStart > limits_.maximumFieldUTF16Length) return std::nullopt;
                fieldStart = base + 64 - __builtin_clzll(bounds);
            }
            if (base + count - fieldStart > limits_.maximumFieldUTF16Length) return std::nullopt;
            while (breaks != 0) {
                const int k = __builtin_ctzll(breaks);
                const std::uint64_t before = bitRange(0, k);
                fields += countBits<Popcount>(delimiters & before);
                delimiters &= ~before;
                const std::int64_t unit = unitBase + unitsOf<Popcount>(m, before);
                if ((lineFeedsAfterCR >> k & 1) == 0) {
                    if (fields > limits_.maximumColumns || !rows_.hasRoom()) return std::nullopt;
                    rows_.append({recordStart, unit - recordStart, fields});
                    fields = 1;
                }
                recordStart = unit + 1;
                breaks &= breaks - 1;
            }
            fields += countBits<Popcount>(delimiters);
            if (fields > limits_.maximumColumns) return std::nullopt;
            unitBase += unitsOf<Popcount>(m, inText);
            poller_.upTo(unitBase - 1);
        }
        if (inQuotes.open()) return std::nullopt;  // a quoted field left open
        if (unitBase > 0 && recordStart != unitBase) {
            if (!rows_.hasRoom()) return std::nullopt;
            rows_.append({recordStart, unitBase - recordStart, fields});
        }
        return rows_.table();
    }

    std::string_view text_;
    const DelimitedTextLimits& limits_;
    StridePoller poller_;
    utf8_blocks::Scanner blocks_;
    RowList rows_;
    bool illFormed_ = false;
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
template <typename Unit>
struct RawField {
    std::basic_string_view<Unit> content;
    bool doubledQuotes = false;
};

// Hands the decoded value of `field` to `append` in runs, each ending at most at one kept quote;
// UTF-16 runs are repaired one by one, so a surrogate cut by an escaped quote becomes U+FFFD.
template <typename Unit, typename Append>
void forEachDecodedRun(RawField<Unit> field, Append&& append) {
    std::basic_string_view<Unit> rest = field.content;
    if (field.doubledQuotes) {
        for (std::size_t q = rest.find(static_cast<Unit>(quote)); q != rest.npos; q = rest.find(static_cast<Unit>(quote))) {
            append(rest.substr(0, q + 1));
            rest.remove_prefix(q + 2);
        }
    }
    append(rest);
}

void assignUTF8(std::string& value, RawField<char16_t> field) {
    value.clear();
    forEachDecodedRun(field, [&](std::u16string_view run) { Unicode::appendUTF8(value, run); });
}

// Well-formed UTF-8 content is the value itself.
void assignUTF8(std::string& value, RawField<char> field) {
    value.clear();
    forEachDecodedRun(field, [&](std::string_view run) { value.append(run); });
}

std::u16string decodedUTF16(RawField<char16_t> field) {
    std::u16string value;
    forEachDecodedRun(field, [&](std::u16string_view run) { appendRepaired(value, run); });
    return value;
}

// Where a scan over a record stopped: its end in the text as given and in UTF-16 units.
struct RecordEnd {
    std::int64_t end = 0;
    std::int64_t units = 0;
};

// One scan over a whole record text; `emit(column, field)` is called for each selected field.
// Throws `IllFormedUTF8` for UTF-8 that is not well-formed, possibly after some fields were
// emitted: the caller then starts over.
template <typename Unit, typename Emit>
void decodeRecordFields(std::basic_string_view<Unit> record, DelimitedTextDelimiter delimiter, std::int64_t lower,
                        std::int64_t upper, const DelimitedTextCancellation& isCancelled, std::int64_t firstPoll, Emit&& emit) {
    const auto delimiterUnit = static_cast<Unit>(rawValue(delimiter));
    const auto q = static_cast<Unit>(quote);
    RunsOf<Unit> runs(record.data(), static_cast<std::int64_t>(record.size()), delimiterUnit);
    StridePoller poller(isCancelled, firstPoll);
    const Unit* units = record.data();
    const auto n = static_cast<std::int64_t>(record.size());
    const auto slice = [&](std::int64_t from, std::int64_t to) {
        return record.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
    std::int64_t column = 0;
    std::int64_t i = 0;  // into the record as given
    std::int64_t u = 0;  // the UTF-16 offset of i
    const auto passTo = [&](Run run) {
        if (!runs.wellFormed()) throw IllFormedUTF8{poller.next()};
        i = run.end;
        u += run.units;
    };
    while (true) {
        RawField<Unit> field;
        if (i < n && units[i] == q) {
            poller.upTo(u);
            const std::int64_t contentStart = i + 1;
            ++u;  // the opening quote
            passTo(runs.template runTo<stopQuote>(contentStart, n));
            while (i < n) {
                poller.upTo(u);
                if (i + 1 >= n || units[i + 1] != q) break;
                poller.upTo(u + 1);
                field.doubledQuotes = true;
                u += 2;  // the doubled quote
                passTo(runs.template runTo<stopQuote>(i + 2, n));
            }
            if (i >= n) {
                poller.upTo(u - 1);
                throw DelimitedTextParseError::unclosedQuotedField(1, column + 1);
            }
            field.content = slice(contentStart, i);
            ++i;
            ++u;
            if (i < n) {
                poller.upTo(u);
                if (units[i] != delimiterUnit) {
                    throw DelimitedTextParseError::unexpectedCharacterAfterQuote(1, u + 1);
                }
            }
        } else {
            const std::int64_t start = i;
            passTo(runs.template runTo<stopQuote | stopDelimiter>(i, n));
            if (i < n) {
                poller.upTo(u);
                if (units[i] == q) throw DelimitedTextParseError::unexpectedQuote(1, u + 1);
            }
            field.content = slice(start, i);
        }
        if (column >= lower && column < upper) emit(column, field);
        if (i >= n) break;
        ++i;  // the delimiter
        ++u;
        ++column;
        if (i == n) {
            // A delimiter at the very end opens one more, empty, field.
            if (column >= lower && column < upper) emit(column, RawField<Unit>{});
            break;
        }
    }
    poller.upTo(u - 1);
}

// Writes each field's value over `values` in turn; `values` is left empty when `decode` fails.
template <typename Decode>
void assignValues(std::vector<std::string>& values, Decode&& decode) {
    std::size_t count = 0;
    try {
        decode([&](std::int64_t, auto field) {
            if (count == values.size()) values.emplace_back();
            assignUTF8(values[count++], field);
        });
    } catch (...) {
        values.clear();
        throw;
    }
    values.resize(count);
}

// Runs `decode(record, firstPoll)` on UTF-8 text, and again on its UTF-16 decoding when the text
// turns out ill-formed part-way; UTF-16 text goes straight through.
template <typename Decode>
auto withUTF16Fallback(std::u16string_view record, std::int64_t firstPoll, Decode&& decode) {
    return decode(record, firstPoll);
}

template <typename Decode>
auto withUTF16Fallback(std::string_view record, std::int64_t firstPoll, Decode&& decode) {
    try {
        return decode(record, firstPoll);
    } catch (const IllFormedUTF8& illFormed) {
        return decode(std::u16string_view(Unicode::toUTF16(record)), illFormed.nextPoll);
    }
}

template <typename Text>
void decodeRecordInto(Text record, DelimitedTextDelimiter delimiter, const DelimitedTextCancellation& isCancelled,
                      std::vector<std::string>& values, std::int64_t firstPoll = 0) {
    withUTF16Fallback(record, firstPoll, [&](auto text, std::int64_t poll) {
        assignValues(values, [&](auto&& emit) {
            decodeRecordFields(text, delimiter, 0, std::numeric_limits<std::int64_t>::max(), isCancelled, poll, emit);
        });
    });
}

// The exact reading into a values buffer, by way of a list of strings.
void decodeRecordInto(std::string_view record, DelimitedTextDelimiter delimiter, const DelimitedTextCancellation& isCancelled,
                      DelimitedTextValues& values, std::int64_t firstPoll) {
    using Writer = DelimitedTextValuesWriter;
    std::size_t capacity = 0;
    std::string_view* views = Writer::start(values, capacity);  // empty, should the decoding fail
    std::vector<std::string> strings;
    decodeRecordInto(record, delimiter, isCancelled, strings, firstPoll);
    if (strings.size() > capacity) views = Writer::growViews(values, strings.size(), capacity);
    for (std::size_t field = 0; field < strings.size(); ++field) {
        const std::string& value = strings[field];
        std::copy(value.begin(), value.end(), Writer::startDecoded(values, field, value.size()));
        views[field] = Writer::endDecoded(values, value.size());
    }
    Writer::finish(values, strings.size());
}

template <typename Text>
std::vector<DelimitedTextDecodedCell> decodeSelectedCells(Text record, DelimitedTextDelimiter delimiter, std::int64_t lower,
                                                          std::int64_t upper, const DelimitedTextCancellation& isCancelled) {
    return withUTF16Fallback(record, 0, [&](auto text, std::int64_t firstPoll) {
        std::vector<DelimitedTextDecodedCell> cells;
        decodeRecordFields(text, delimiter, lower, upper, isCancelled, firstPoll, [&](std::int64_t column, auto field) {
            cells.push_back({column, {}});
            assignUTF8(cells.back().value, field);
        });
        return cells;
    });
}

// Hands the value of the field between bytes `start` and `end` of `text` to `append` in pieces;
// `quotes` is how many quotes the field holds: none, the two around it, or more, which come in
// escaped pairs between those two.
template <typename Append>
[[gnu::always_inline]] inline void forEachValuePiece(std::string_view text, std::int64_t start, std::int64_t end, std::int64_t quotes,
                                                     Append&& append) {
    if (quotes == 0 || quotes == 2) {
        const std::int64_t skip = quotes / 2;
        append(text.substr(static_cast<std::size_t>(start + skip), static_cast<std::size_t>(end - start - 2 * skip)));
    } else {
        forEachDecodedRun(RawField<char>{text.substr(static_cast<std::size_t>(start + 1), static_cast<std::size_t>(end - start - 2)), true},
                          append);
    }
}

// Where the block reader below writes a record's values: over a list of strings, whose strings keep
// their memory, or into a values buffer.
class StringSink {
public:
    explicit StringSink(std::vector<std::string>& values) : values_(values) {}

    void field(std::string_view text, std::int64_t start, std::int64_t end, std::int64_t quotes) {
        if (count_ == values_.size()) values_.emplace_back();
        std::string& value = values_[count_++];
        // Cleared and appended to rather than assigned: the same within the string's capacity,
        // without the checks for an overlapping source that assigning makes.
        value.clear();
        forEachValuePiece(text, start, end, quotes, [&](std::string_view piece) { value.append(piece.data(), piece.size()); });
    }
    void finish() {
        if (count_ != values_.size()) values_.resize(count_);
    }

private:
    std::vector<std::string>& values_;
    std::size_t count_ = 0;
};

class BufferSink {
    using Writer = DelimitedTextValuesWriter;

public:
    explicit BufferSink(DelimitedTextValues& values) : values_(values), views_(Writer::start(values, capacity_)) {}

    [[gnu::always_inline]] void field(std::string_view text, std::int64_t start, std::int64_t end, std::int64_t quotes) {
        if (quotes == 0 || quotes == 2) {
            put({text.data() + start + quotes / 2, static_cast<std::size_t>(end - start - quotes)});
            return;
        }
        // Doubled quotes: the value is shorter than the field between its quotes.
        char* to = Writer::startDecoded(values_, count_, static_cast<std::size_t>(end - start - 2));
        std::size_t length = 0;
        forEachValuePiece(text, start, end, quotes, [&](std::string_view piece) {
            std::memcpy(to + length, piece.data(), piece.size());
            length += piece.size();
        });
        put(Writer::endDecoded(values_, length));
    }
    void finish() { Writer::finish(values_, count_); }

private:
    [[gnu::always_inline]] void put(std::string_view value) {
        if (count_ == capacity_) [[unlikely]] views_ = Writer::growViews(values_, count_, capacity_);
        views_[count_++] = value;
    }

    DelimitedTextValues& values_;
    std::size_t capacity_ = 0;
    std::string_view* views_;
    std::size_t count_ = 0;
};

// One record of well-formed UTF-8 read from a block scanner over `text`, from byte `from` (a
// record's start) up to the first line break outside quotes or the end of the text: the values of
// its fields are written over `values` and where it ends is returned. Nothing comes back for a
// record the exact reading must decide (a quoting fault, a quoted field left open, ill-formed
// UTF-8); `values` then holds some of its fields.
template <bool Popcount, bool AVX2, typename Sink, typename Values>
[[gnu::always_inline]] inline std::optional<RecordEnd> readRecordInBlocksCounting(utf8_blocks::Scanner& blocks, std::string_view text,
                                                                               std::int64_t from, StridePoller& poller,
                                                                               Values& values) {
    using utf8_blocks::blockBytes;
    const auto n = static_cast<std::int64_t>(text.size());
    Sink sink(values);
    QuotedBytes inQuotes;
    QuotePlacement placement(std::uint64_t{1} << (from % blockBytes));
    std::int64_t fieldStart = from;
    std::int64_t fieldQuotes = 0;
    // Bytes that stand for no UTF-16 unit of their own, less the surrogate pairs' second units:
    // the record's units are its bytes less these.
    std::int64_t unitless = 0;
    std::uint64_t live = ~std::uint64_t{0} << (from % blockBytes);
    for (std::int64_t base = from - from % blockBytes; base < n; base += blockBytes, live = ~std::uint64_t{0}) {
        const utf8_blocks::Masks& m = masksOf<AVX2>(blocks, base / blockBytes);
        if (!blocks.wellFormed()) return std::nullopt;
        // Past the end of the text the bytes read as NUL, which is in no mask.
        if (n - base < blockBytes) live &= (std::uint64_t{1} << (n - base)) - 1;
        const std::uint64_t quotes = m.quote & live;
        const std::uint64_t quoted = inQuotes.next(quotes);
        const std::uint64_t breaks = (m.lineFeed | m.carriageReturn) & live & ~quoted;
        // The record's bytes in this block, with the line break that ends it.
        const std::uint64_t inRecord = breaks ? live & (breaks ^ (breaks - 1)) : live;
        const std::uint64_t separators = (m.delimiter | m.lineFeed | m.carriageReturn) & inRecord;
        if (!placement.check(quotes, quoted, separators, inRecord)) return std::nullopt;
        unitless += countBits<Popcount>(m.continuation & inRecord) - countBits<Popcount>(m.fourByteLead & inRecord);
        // The quotes not yet counted into a field.
        std::uint64_t uncounted = quotes;
        for (std::uint64_t bounds = separators & ~quoted; bounds != 0; bounds &= bounds - 1) {
            const std::uint64_t before = uncounted & ((bounds & -bounds) - 1);
            fieldQuotes += countBits<Popcount>(before);
            uncounted ^= before;
            const std::int64_t end = base + __builtin_ctzll(bounds);
            sink.field(text, fieldStart, end, fieldQuotes);
            fieldStart = end + 1;
            fieldQuotes = 0;
        }
        if (breaks != 0) {
            const std::int64_t end = base + __builtin_ctzll(breaks);
            const std::int64_t units = end - from - unitless;
            poller.upTo(units - 1);
            sink.finish();
            return RecordEnd{end, units};
        }
        fieldQuotes += countBits<Popcount>(uncounted);
        poller.upTo(std::min(base + blockBytes, n) - from - unitless - 1);
    }
    // The text ends inside the record.
    if (inQuotes.open()) return std::nullopt;
    sink.field(text, fieldStart, n, fieldQuotes);
    sink.finish();
    return RecordEnd{n, n - from - unitless};
}

// The same, read through a copy of the scanner, which can stay in registers: the values written
// meanwhile could otherwise be taken to change it. A call that throws leaves the scanner as it
// was, which reads on from there all the same.
template <bool Popcount, bool AVX2, typename Sink, typename Values>
[[gnu::always_inline]] inline std::optional<RecordEnd> readRecordThroughCopy(utf8_blocks::Scanner& blocks, std::string_view text,
                                                                          std::int64_t from, StridePoller& poller, Values& values) {
    utf8_blocks::Scanner scanner = blocks;
    const std::optional<RecordEnd> end = readRecordInBlocksCounting<Popcount, AVX2, Sink>(scanner, text, from, poller, values);
    blocks = scanner;
    return end;
}

#if defined(__x86_64__)
template <typename Sink, typename Values>
[[gnu::target("popcnt")]] std::optional<RecordEnd> readRecordInBlocksCountingByInstruction(
    utf8_blocks::Scanner& blocks, std::string_view text, std::int64_t from, StridePoller& poller, Values& values) {
    return readRecordThroughCopy<true, false, Sink>(blocks, text, from, poller, values);
}

// Flattened, so that the scanner's blocks are classified inline.
template <typename Sink, typename Values>
[[gnu::target("avx2,popcnt"), gnu::flatten]] std::optional<RecordEnd> readRecordInBlocksWithAVX2(
    utf8_blocks::Scanner& blocks, std::string_view text, std::int64_t from, StridePoller& poller, Values& values) {
    return readRecordThroughCopy<true, true, Sink>(blocks, text, from, poller, values);
}
#endif

template <typename Sink, typename Values>
std::optional<RecordEnd> readRecordInBlocks(utf8_blocks::Scanner& blocks, std::string_view text, std::int64_t from,
                                            StridePoller& poller, Values& values) {
#if defined(__x86_64__)
    if (blocks.instructions() == utf8_blocks::Instructions::avx2) {
        return readRecordInBlocksWithAVX2<Sink>(blocks, text, from, poller, values);
    }
    if (utf8_blocks::hasPopcountInstruction()) {
        return readRecordInBlocksCountingByInstruction<Sink>(blocks, text, from, poller, values);
    }
#endif
    return readRecordThroughCopy<false, false, Sink>(blocks, text, from, poller, values);
}

std::optional<RecordEnd> readRecordInBlocks(utf8_blocks::Scanner& blocks, std::string_view text, std::int64_t from,
                                            StridePoller& poller, std::vector<std::string>& values) {
    return readRecordInBlocks<StringSink>(blocks, text, from, poller, values);
}

std::optional<RecordEnd> readRecordInBlocks(utf8_blocks::Scanner& blocks, std::string_view text, std::int64_t from,
                                            StridePoller& poller, DelimitedTextValues& values) {
    return readRecordInBlocks<BufferSink>(blocks, text, from, poller, values);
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
    return IndexBuilder<char16_t>(text, rawValue(delimiter), limits, isCancelled).run();
}

DelimitedTextParseOutcome DelimitedTextParser::parse(std::string_view utf8, DelimitedTextDelimiter delimiter,
                                                     const DelimitedTextLimits& limits,
                                                     const DelimitedTextCancellation& isCancelled) {
    std::int64_t nextPoll = 0;
    {
        BlockIndexer quick(utf8, static_cast<char>(rawValue(delimiter)), limits, isCancelled);
        if (auto outcome = quick.run()) return std::move(*outcome);
        nextPoll = quick.nextPoll();
        if (quick.illFormed()) {
            return IndexBuilder<char16_t>(Unicode::toUTF16(utf8), rawValue(delimiter), limits, isCancelled, nextPoll).run();
        }
    }
    try {
        return IndexBuilder<char>(utf8, rawValue(delimiter), limits, isCancelled, nextPoll).run();
    } catch (const IllFormedUTF8& illFormed) {
        return IndexBuilder<char16_t>(Unicode::toUTF16(utf8), rawValue(delimiter), limits, isCancelled, illFormed.nextPoll).run();
    }
}

std::vector<std::string> DelimitedTextParser::decodeRecord(std::u16string_view record, DelimitedTextDelimiter delimiter,
                                                           const DelimitedTextCancellation& isCancelled) {
    std::vector<std::string> values;
    decodeRecordInto(record, delimiter, isCancelled, values);
    return values;
}

std::vector<std::string> DelimitedTextParser::decodeRecord(std::string_view utf8Record, DelimitedTextDelimiter delimiter,
                                                           const DelimitedTextCancellation& isCancelled) {
    std::vector<std::string> values;
    decodeRecordInto(utf8Record, delimiter, isCancelled, values);
    return values;
}

void DelimitedTextParser::decodeRecord(std::u16string_view record, DelimitedTextDelimiter delimiter,
                                       const DelimitedTextCancellation& isCancelled, std::vector<std::string>& values) {
    decodeRecordInto(record, delimiter, isCancelled, values);
}

void DelimitedTextParser::decodeRecord(std::string_view utf8Record, DelimitedTextDelimiter delimiter,
                                       const DelimitedTextCancellation& isCancelled, std::vector<std::string>& values) {
    decodeRecordInto(utf8Record, delimiter, isCancelled, values);
}

std::vector<DelimitedTextDecodedCell> DelimitedTextParser::decodeCells(std::u16string_view record,
                                                                       DelimitedTextDelimiter delimiter, std::int64_t lower,
                                                                       std::int64_t upper,
                                                                       const DelimitedTextCancellation& isCancelled) {
    return decodeSelectedCells(record, delimiter, lower, upper, isCancelled);
}

std::vector<DelimitedTextDecodedCell> DelimitedTextParser::decodeCells(std::string_view utf8Record,
                                                                       DelimitedTextDelimiter delimiter, std::int64_t lower,
                                                                       std::int64_t upper,
                                                                       const DelimitedTextCancellation& isCancelled) {
    return decodeSelectedCells(utf8Record, delimiter, lower, upper, isCancelled);
}

std::vector<DelimitedTextDecodedUTF16Cell> DelimitedTextParser::decodeUTF16Cells(std::u16string_view record,
                                                                                 DelimitedTextDelimiter delimiter,
                                                                                 std::int64_t lower, std::int64_t upper,
                                                                                 const DelimitedTextCancellation& isCancelled) {
    std::vector<DelimitedTextDecodedUTF16Cell> cells;
    decodeRecordFields(record, delimiter, lower, upper, isCancelled, 0,
                       [&](std::int64_t column, RawField<char16_t> field) { cells.push_back({column, decodedUTF16(field)}); });
    return cells;
}

DelimitedUTF8Records::DelimitedUTF8Records(std::string_view utf8, DelimitedTextDelimiter delimiter)
    : text_(utf8), delimiter_(delimiter) {}

DelimitedUTF8Records::~DelimitedUTF8Records() = default;

utf8_blocks::Scanner& DelimitedUTF8Records::scanner() {
    if (!scanner_) {
        // Started where the walk stands, always at the start of a sequence.
        scannerBase_ = byte_;
        scanner_ = std::make_unique<utf8_blocks::Scanner>(text_.data() + byte_, static_cast<std::int64_t>(text_.size() - byte_),
                                                          static_cast<char>(rawValue(delimiter_)));
    }
    return *scanner_;
}

bool DelimitedUTF8Records::passLineBreakTo(std::int64_t unit) {
    // The line break between one record and the next is passed byte by byte.
    while (unit_ < unit && unit - unit_ <= 2 && byte_ < text_.size() && static_cast<unsigned char>(text_[byte_]) < 0x80) {
        ++byte_;
        ++unit_;
    }
    return unit_ == unit;
}

std::size_t DelimitedUTF8Records::byteAt(std::int64_t unit) {
    unit = std::max<std::int64_t>(unit, 0);
    if (unit < unit_) {
        byte_ = 0;
        unit_ = 0;
        scanner_.reset();
    }
    if (passLineBreakTo(unit)) return byte_;
    if (!illFormed_) {
        utf8_blocks::Scanner& blocks = scanner();
        const Run run = blocks.advance(static_cast<std::int64_t>(byte_ - scannerBase_), unit - unit_);
        if (blocks.wellFormed()) {
            byte_ = scannerBase_ + static_cast<std::size_t>(run.end);
            unit_ += run.units;
            return byte_;
        }
        illFormed_ = true;
    }
    // Ill-formed bytes count as the library decodes them.
    const Unicode::UTF8Prefix step = Unicode::utf8Prefix(text_.substr(byte_), static_cast<std::size_t>(unit - unit_));
    byte_ += step.bytes;
    unit_ += static_cast<std::int64_t>(step.units);
    return byte_;
}

std::string_view DelimitedUTF8Records::record(const DelimitedTextRow& row) {
    const std::size_t start = byteAt(row.utf16Location);
    const std::size_t end = byteAt(row.utf16Location + std::max<std::int64_t>(row.utf16Length, 0));
    return text_.substr(start, end - start);
}

template <typename Values>
void DelimitedUTF8Records::decodeRecordInto(const DelimitedTextRow& row, const DelimitedTextCancellation& isCancelled,
                                            Values& values) {
    // Rows read in order take the first branch.
    const std::size_t start =
        scanner_ && unit_ <= row.utf16Location && passLineBreakTo(row.utf16Location) ? byte_ : byteAt(row.utf16Location);
    StridePoller poller(isCancelled);
    if (!illFormed_ && unit_ == row.utf16Location) {
        // The record is read from the text itself, up to the line break that ends it; the row's
        // length confirms the end, and anything unexpected is left to the exact reading below.
        utf8_blocks::Scanner& blocks = scanner_ ? *scanner_ : scanner();
        std::optional<RecordEnd> end;
        try {
            end = readRecordInBlocks(blocks, text_.substr(scannerBase_), static_cast<std::int64_t>(start - scannerBase_), poller, values);
        } catch (...) {
            // Cancelled part-way: nothing of the record stays behind (a values buffer counts its
            // values only once the record is read).
            if constexpr (std::is_same_v<Values, std::vector<std::string>>) values.clear();
            throw;
        }
        if (end && end->units == std::max<std::int64_t>(row.utf16Length, 0)) {
            byte_ = scannerBase_ + static_cast<std::size_t>(end->end);
            unit_ += end->units;
            return;
        }
        if (!blocks.wellFormed()) illFormed_ = true;
        scanner_.reset();
    }
    lirvex::decodeRecordInto(record(row), delimiter_, isCancelled, values, poller.next());
}

void DelimitedUTF8Records::decodeRecord(const DelimitedTextRow& row, const DelimitedTextCancellation& isCancelled,
                                        std::vector<std::string>& values) {
    decodeRecordInto(row, isCancelled, values);
}

void DelimitedUTF8Records::decodeRecord(const DelimitedTextRow& row, const DelimitedTextCancellation& isCancelled,
                                        DelimitedTextValues& values) {
    decodeRecordInto(row, isCancelled, values);
}

}  // namespace lirvex
