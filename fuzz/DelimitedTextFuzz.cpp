// Random texts through the delimited-text parser and the table reader: an index that lies in the
// text in order, records that decode to exactly their field count, selections that agree with
// the whole record, reader operations that stay within the table, and the same index, values and
// errors from the UTF-8 bytes read in place as from their UTF-16 decoding, along the processor's
// best path and along SSE2.
//
// Input: byte 0 chooses the delimiter and the limits; the rest is the text.
// Links: lirvex_viewers
#include "fuzz/StructuredScanFuzzSupport.h"
#include "LirvexCore/viewers/UTF8Blocks.h"

#include <algorithm>
#include <optional>
#include <string>

namespace {

// Runs `read` with the parser's scanners on SSE2 even where the processor has AVX2.
template <typename Read>
auto alongSSE2(Read&& read) {
    // Setting the flag in the constructor and clearing it in the destructor keeps it cleared even
    // when `read` throws, as the SSE2 parse below may with a DelimitedTextParseError.
    struct Chosen {
        Chosen() { lirvex::utf8_blocks::sse2Chosen() = true; }
        ~Chosen() { lirvex::utf8_blocks::sse2Chosen() = false; }
    } chosen;
    return read();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lirvex;
    using fuzz::require;
    if (size < 1) return 0;
    // Bit 0 picks the delimiter, and the same byte's other bits also feed the limits, so one byte
    // covers every combination.
    const auto delimiter = (data[0] & 1) ? DelimitedTextDelimiter::tab : DelimitedTextDelimiter::comma;
    // Field limits of 64 units and more let the text be read a block at a time.
    const std::int64_t fieldLimit = (data[0] & 0x20) ? 64 + (data[0] & 0x1F) * 4 : 1 + (data[0] & 0x1F);
    // The first two limits come from bits 1 to 3 (1 to 8) and bits 4 to 7 (1 to 121); for 0x25
    // they are 3 and 17.
    const DelimitedTextLimits limits{1 + (data[0] >> 1 & 7), 1 + (data[0] >> 4) * 8, fieldLimit, 24 * 64};
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::u16string text = Unicode::toUTF16(bytes);
    const auto never = [] { return false; };
    // Declared outside the try so that it outlives it; the UTF-16 parse below assigns it.
    DelimitedTextParseOutcome outcome = DelimitedTextParseOutcome::requiresRawText(0);
    std::optional<DelimitedTextParseOutcome> fromBytes;
    std::optional<DelimitedTextParseError> bytesError;
    // The bytes' outcome or their error is kept, so that the SSE2 and UTF-16 runs can be held to
    // the same result either way.
    try {
        fromBytes = DelimitedTextParser::parse(std::string_view(bytes), delimiter, limits, never);
    } catch (const DelimitedTextParseError& error) {
        bytesError = error;
    }
    try {
        const DelimitedTextParseOutcome sse2 =
            alongSSE2([&] { return DelimitedTextParser::parse(std::string_view(bytes), delimiter, limits, never); });
        // If the first bytes parse threw but the SSE2 one succeeds, `fromBytes` is empty and this
        // fails too.
        require(fromBytes && *fromBytes == sse2, "the bytes give the same index along SSE2");
    } catch (const DelimitedTextParseError& error) {
        require(bytesError && *bytesError == error, "the bytes fail the same way along SSE2");
    }
    try {
        // A UTF-16 failure must match the bytes' failure exactly; after it there is no index to
        // check.
        outcome = DelimitedTextParser::parse(text, delimiter, limits, never);
    } catch (const DelimitedTextParseError& error) {
        require(bytesError && *bytesError == error, "the UTF-8 bytes fail as their decoding does");
        return 0;
    }
    // A UTF-16 success must equal the bytes' success; a bytes failure leaves `fromBytes` empty and
    // fails here.
    require(fromBytes && *fromBytes == outcome, "the UTF-8 bytes give the index of their decoding");
    const DelimitedTextIndex* index = outcome.index();
    // A null index means the outcome asks for the raw text, which must report one column more than
    // the limit.
    if (index == nullptr) {
        require(std::get<DelimitedTextParseOutcome::RequiresRawText>(outcome.value).observedColumns == limits.maximumColumns + 1,
                "a table too wide names the first field count past the limit");
        return 0;
    }
    require(static_cast<std::int64_t>(index->rows.size()) <= limits.maximumRows, "no more rows than the limit");
    std::int64_t widest = 0;
    std::int64_t previousEnd = 0;
    DelimitedUTF8Records records(bytes, delimiter);
    DelimitedUTF8Records buffered(bytes, delimiter);
    DelimitedUTF8Records bufferedAlongSSE2(bytes, delimiter);
    std::vector<std::string> bytesValues;
    DelimitedTextValues buffer;
    DelimitedTextValues sse2Buffer;
    // `previousEnd` carries the end of the last row, so rows must come in order and never overlap.
    for (const DelimitedTextRow& row : index->rows) {
        require(row.utf16Location >= previousEnd && row.utf16Length >= 0 &&
                    row.utf16Location + row.utf16Length <= static_cast<std::int64_t>(text.size()),
                "rows lie in the text, in order, apart");
        require(row.columnCount >= 1 && row.columnCount <= limits.maximumColumns, "field counts within the limit");
        previousEnd = row.utf16Location + row.utf16Length;
        widest = std::max(widest, row.columnCount);
        const std::u16string_view record = std::u16string_view(text).substr(static_cast<std::size_t>(row.utf16Location),
                                                                             static_cast<std::size_t>(row.utf16Length));
        const auto values = DelimitedTextParser::decodeRecord(record, delimiter, never);
        require(static_cast<std::int64_t>(values.size()) == row.columnCount, "a record decodes to its field count");
        // Each reading path has its own records object and buffer, so each one's result is
        // compared with the UTF-16 decoding on its own.
        records.decodeRecord(row, never, bytesValues);
        require(bytesValues == values, "a record read from the UTF-8 bytes decodes to the same values");
        buffered.decodeRecord(row, never, buffer);
        require(buffer.strings() == values, "a record decoded into a values buffer holds the same values");
        alongSSE2([&] {
            bufferedAlongSSE2.decodeRecord(row, never, sse2Buffer);
            return 0;
        });
        require(sse2Buffer.strings() == values, "a record decoded along SSE2 holds the same values");
        // Fields are measured in UTF-16 units, the unit the limit is counted in.
        for (const auto& value : values) {
            require(static_cast<std::int64_t>(Unicode::toUTF16(value).size()) <= limits.maximumFieldUTF16Length,
                    "no field longer than the limit");
        }
        // Asking for columns 1 up to 3 must return only columns 1 and 2, each equal to the whole
        // record's value at that column.
        const auto cells = DelimitedTextParser::decodeCells(record, delimiter, 1, 3, never);
        for (const auto& cell : cells) {
            require(cell.column >= 1 && cell.column < 3 && cell.value == values[static_cast<std::size_t>(cell.column)],
                    "a selection agrees with the whole record");
        }
    }
    require(widest == index->maximumColumnCount, "the widest row is the column count");

    const DelimitedTableReader reader(text, *index, delimiter);
    // The window starts at row -1 and covers columns 0 to 3, so the reader must clamp it; only its
    // upper row bound is checked.
    const auto window = reader.materialize({-1, 4}, {0, 3}, never);
    require(window.rows.upper <= static_cast<std::int64_t>(index->rows.size()), "a window stays within the rows");
    try {
        // A 3 by 3 copy is clamped to the table. With 2 rows and a widest row of 5 it counts 2 * 3
        // = 6 cells, and throwing on so small a copy fails the run.
        const auto copy = reader.copyPayload({{0, 3}, {0, 3}}, never);
        const auto rows = std::min<std::int64_t>(3, static_cast<std::int64_t>(index->rows.size()));
        require(copy.cellCount == rows * std::min<std::int64_t>(3, index->maximumColumnCount), "a copy counts the clamped cells");
    } catch (const DelimitedTableModelError&) {
        require(false, "a small copy fits its budgets");
    }
    // The query is the text's first two units, or fewer when the text is shorter, down to the
    // empty string.
    const std::u16string query = text.substr(0, std::min<std::size_t>(text.size(), 2));
    for (const auto& match : reader.search(query, never).matches) {
        require(match.row >= 0 && match.row < static_cast<std::int64_t>(index->rows.size()) && match.column >= 0 &&
                    match.column < index->maximumColumnCount,
                "search matches lie in the table");
    }
    // `after` holds the end of the last raw match, so each match must be non-empty, lie in the
    // text and start no earlier than where the previous one ended.
    std::int64_t after = 0;
    for (const NSRange& range : DelimitedTableReader::rawTextSearch(text, query, never).matches) {
        require(range.location >= after && range.length > 0 && range.upperBound() <= static_cast<std::int64_t>(text.size()),
                "raw matches lie in the text, in order, apart");
        after = range.upperBound();
    }
    return 0;
}
