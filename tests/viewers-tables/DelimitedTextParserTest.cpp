// The delimited-text parser: the index it builds, its errors with their positions and messages,
// the limits and their order, record decoding, cancellation, and agreement with Python's `csv`
// module on a corpus of well-formed files. Every text goes through both forms the parser reads,
// UTF-16 units and UTF-8 bytes in place, and both must give the same answer.
#include "tests/support/TempDir.h"
#include "tests/support/Thrown.h"
#include "tests/viewers-tables/TablesTestSupport.h"
#include "LirvexCore/platform/PagePrefaulter.h"
#include "LirvexCore/viewers/UTF8Blocks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <limits>
#include <random>
#include <tuple>

namespace lirvex {
namespace {

using test::utf16;
using Kind = DelimitedTextParseError::Kind;

constexpr DelimitedTextLimits roomyLimits{512, 2'000'000, 1'048'576, 50'331'648};

// The answer for the UTF-16 form of `bytes`, an outcome or a parse error, after checking that the
// UTF-8 bytes read in place give the same.
template <typename Operation>
auto sameFromBothForms(std::string_view bytes, Operation&& operation) {
    using Answer = decltype(operation(std::u16string_view{}));
    std::optional<Answer> bytesAnswer;
    std::optional<DelimitedTextParseError> bytesError;
    try {
        bytesAnswer = operation(bytes);
    } catch (const DelimitedTextParseError& error) {
        bytesError = error;
    }
    const std::u16string units = utf16(bytes);
    try {
        Answer answer = operation(std::u16string_view(units));
        EXPECT_FALSE(bytesError) << "only the UTF-8 form failed: " << bytesError->what();
        EXPECT_TRUE(bytesAnswer && *bytesAnswer == answer) << "the UTF-8 form answered differently";
        return answer;
    } catch (const DelimitedTextParseError& error) {
        EXPECT_TRUE(bytesError && *bytesError == error) << "the UTF-8 form failed differently";
        throw;
    }
}

DelimitedTextParseOutcome parseCSV(std::string_view text, DelimitedTextLimits limits = roomyLimits,
                                   DelimitedTextDelimiter delimiter = DelimitedTextDelimiter::comma) {
    return sameFromBothForms(text, [&](auto form) { return DelimitedTextParser::parse(form, delimiter, limits, test::neverCancelled); });
}

std::vector<std::string> decodeCSVRecord(std::string_view record,
                                         DelimitedTextDelimiter delimiter = DelimitedTextDelimiter::comma) {
    return sameFromBothForms(record, [&](auto form) { return DelimitedTextParser::decodeRecord(form, delimiter, test::neverCancelled); });
}

DelimitedTextIndex indexOf(std::string_view text, DelimitedTextLimits limits = roomyLimits) {
    const DelimitedTextParseOutcome outcome = parseCSV(text, limits);
    EXPECT_NE(outcome.index(), nullptr);
    return outcome.index() ? *outcome.index() : DelimitedTextIndex{};
}

DelimitedTextParseError parseError(std::string_view text, DelimitedTextLimits limits = roomyLimits) {
    return test::thrownOr<DelimitedTextParseError>([&] { parseCSV(text, limits); },
                                                   DelimitedTextParseError::tooManyRows(-1));
}

// While it lives, the parser's scanners use SSE2 even where the processor has AVX2 (`sse2`), so
// that a text goes along that path of the index pass and the record reader too.
class ChosenInstructions {
public:
    explicit ChosenInstructions(bool sse2) { utf8_blocks::sse2Chosen() = sse2; }
    ~ChosenInstructions() { utf8_blocks::sse2Chosen() = false; }
    ChosenInstructions(const ChosenInstructions&) = delete;
    ChosenInstructions& operator=(const ChosenInstructions&) = delete;
};

TEST(DelimitedTextParserTest, IndexesRecordsWithTheirSpansAndFieldCounts) {
    struct Case {
        const char* name;
        std::string text;
        DelimitedTextRows rows;
        std::int64_t maximumColumnCount;
    };
    const Case cases[] = {
        {"empty text", "", {}, 0},
        {"LF", "a,b\n", {{0, 3, 2}}, 2},
        {"no terminator", "a,b", {{0, 3, 2}}, 2},
        {"CR LF", "a,b\r\n", {{0, 3, 2}}, 2},
        {"two empty lines", "\n\n", {{0, 0, 1}, {1, 0, 1}}, 1},
        {"lone CR", "a\rb", {{0, 1, 1}, {2, 1, 1}}, 1},
        {"CR LF between records", "a\r\nb,c\r\n", {{0, 1, 1}, {3, 3, 2}}, 2},
        {"escaped quote", "\"x\"\"y\",z\n", {{0, 8, 2}}, 2},
        {"line break inside quotes", "\"a\nb\",c\r\nd", {{0, 7, 2}, {9, 1, 1}}, 2},
        {"trailing delimiter", "a,\n", {{0, 2, 2}}, 2},
        {"ragged rows", "a\nb,c,d\ne,f", {{0, 1, 1}, {2, 5, 3}, {8, 3, 2}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(indexOf(c.text), (DelimitedTextIndex{c.rows, c.maximumColumnCount}));
    }
    // Offsets count UTF-16 units: a character outside the BMP takes two.
    EXPECT_EQ(indexOf("😀,é\nx"), (DelimitedTextIndex{{{0, 4, 2}, {5, 1, 1}}, 2}));
    // The tab delimiter leaves commas alone.
    EXPECT_EQ(*parseCSV("a,b\tc\n", roomyLimits, DelimitedTextDelimiter::tab).index(),
              (DelimitedTextIndex{{{0, 5, 2}}, 2}));
}

TEST(DelimitedTextParserTest, QuotingErrorsStopAtTheFirstOffendingUnitWithItsPosition) {
    struct Case {
        const char* name;
        std::string text;
        DelimitedTextParseError expected;
        std::string message;
    };
    const Case cases[] = {
        {"quote inside an unquoted field", "ab\"c", DelimitedTextParseError::unexpectedQuote(1, 3),
         "第 1 行第 3 列包含位置不合法的引号"},
        {"character after the closing quote", "\"ab\"c", DelimitedTextParseError::unexpectedCharacterAfterQuote(1, 5),
         "第 1 行第 5 列的闭合引号后存在非法字符"},
        {"unclosed second field", "x,\"ab", DelimitedTextParseError::unclosedQuotedField(1, 2),
         "第 1 行第 2 列的引号字段未闭合"},
        // A quoted line break moves the line count on, so the next record's error is on line 3.
        {"after a quoted line break", "\"a\nb\"\nxy\"", DelimitedTextParseError::unexpectedQuote(3, 3),
         "第 3 行第 3 列包含位置不合法的引号"},
        {"after CR LF", "a\r\nb\"", DelimitedTextParseError::unexpectedQuote(2, 2), "第 2 行第 2 列包含位置不合法的引号"},
        {"unclosed names the record's first line", "a\n\"b\nc\nd", DelimitedTextParseError::unclosedQuotedField(2, 1),
         "第 2 行第 1 列的引号字段未闭合"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DelimitedTextParseError error = parseError(c.text);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(error.errorDescription(), c.message);
    }
}

TEST(DelimitedTextParserTest, LimitsApplyInTheOrderTheTextReachesThem) {
    DelimitedTextLimits columns = roomyLimits;
    columns.maximumColumns = 2;
    EXPECT_EQ(parseCSV("a,b,c", columns), DelimitedTextParseOutcome::requiresRawText(3));
    // Too wide wins over a malformed record further on.
    EXPECT_EQ(parseCSV("a,b,c\n\"unclosed", columns), DelimitedTextParseOutcome::requiresRawText(3));
    EXPECT_EQ(indexOf("a,b\n", columns).maximumColumnCount, 2);

    DelimitedTextLimits rows = roomyLimits;
    rows.maximumRows = 1;
    EXPECT_EQ(parseError("a\nb", rows), DelimitedTextParseError::tooManyRows(1));
    EXPECT_EQ(parseError("a\nb\n", rows), DelimitedTextParseError::tooManyRows(1));
    EXPECT_EQ(parseError("a\nb\n", rows).errorDescription(), "表格超过 1 行阅读上限");
    EXPECT_EQ(indexOf("a\n", rows).rows.size(), 1u);

    DelimitedTextLimits field = roomyLimits;
    field.maximumFieldUTF16Length = 3;
    EXPECT_EQ(indexOf("\"a\"\"b\"", field).rows.size(), 1u);  // decoded a"b is 3 units
    EXPECT_EQ(parseError("abcd", field), DelimitedTextParseError::fieldTooLong(1, 1, 3));
    EXPECT_EQ(parseError("x,abcd", field), DelimitedTextParseError::fieldTooLong(1, 2, 3));
    EXPECT_EQ(parseError("x,abcd", field).errorDescription(), "第 1 行第 2 列超过 3 个 UTF-16 单元的字段上限");
    EXPECT_EQ(parseError("ok\n\"ab\ncd\"", field), DelimitedTextParseError::fieldTooLong(2, 1, 3));

    DelimitedTextLimits index = roomyLimits;
    index.maximumIndexBytes = 48;
    EXPECT_EQ(indexOf("a\nb\n", index).rows.size(), 2u);
    EXPECT_EQ(parseError("a\nb\nc", index), DelimitedTextParseError::indexTooLarge(48));
    EXPECT_EQ(parseError("a\nb\nc", index).errorDescription(), "表格行索引超过 48 字节派生内存上限");
    // A ceiling whose product would overflow still answers with the error, never wraps around.
    DelimitedTextLimits huge = roomyLimits;
    huge.maximumRows = std::numeric_limits<std::int64_t>::max();
    huge.maximumIndexBytes = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(indexOf("a\n", huge).rows.size(), 1u);
}

// Many rows whose list passes a few MiB: grown there from a text far shorter than its row count
// suggests, or given its room at once for a text long enough. Either way it holds every row, and
// the row limit still stops at the row that passes it.
TEST(DelimitedTextParserTest, IndexesLongListsOfRowsWhole) {
    struct Case {
        const char* name;
        std::int64_t count;
        std::size_t padding;  // added to every second row
    };
    for (const Case& c : {Case{"a million rows in 2.5 MB", 1'000'000, 0}, Case{"400,000 rows in 7.2 MB", 400'000, 30}}) {
        const std::string second = "b,c" + std::string(c.padding, 'p') + "\n";
        std::string text;
        for (std::int64_t row = 0; row < c.count; ++row) text += row % 2 ? second : "a\n";
        const auto pair = static_cast<std::int64_t>(2 + second.size());
        const auto secondLength = static_cast<std::int64_t>(second.size() - 1);
        for (const bool asUTF16 : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (asUTF16 ? ", UTF-16" : ", UTF-8"));
            const std::u16string units = asUTF16 ? utf16(text) : std::u16string();
            const auto parse = [&](const DelimitedTextLimits& limits) {
                return asUTF16 ? DelimitedTextParser::parse(units, DelimitedTextDelimiter::comma, limits, test::neverCancelled)
                               : DelimitedTextParser::parse(text, DelimitedTextDelimiter::comma, limits, test::neverCancelled);
            };
            const DelimitedTextParseOutcome outcome = parse(roomyLimits);
            ASSERT_NE(outcome.index(), nullptr);
            const DelimitedTextRows& rows = outcome.index()->rows;
            ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.count));
            EXPECT_EQ(rows.front(), (DelimitedTextRow{0, 1, 1}));
            EXPECT_EQ(rows[1], (DelimitedTextRow{2, secondLength, 2}));
            EXPECT_EQ(rows.back(), (DelimitedTextRow{(c.count / 2 - 1) * pair + 2, secondLength, 2}));
            EXPECT_EQ(outcome.index()->maximumColumnCount, 2);

            DelimitedTextLimits fewer = roomyLimits;
            fewer.maximumRows = c.count - 1;
            EXPECT_EQ(test::thrownOr<DelimitedTextParseError>([&] { parse(fewer); }, DelimitedTextParseError::tooManyRows(-1)),
                      DelimitedTextParseError::tooManyRows(c.count - 1));
        }
    }
}

std::size_t threadsOfThisProcess() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// A text large enough for its row list to have its memory backed ahead on a second thread: every
// row is where it lies, in both forms, and the thread has ended by the time the parse returns,
// whether it gives an index, an error or stops on cancellation.
TEST(DelimitedTextParserTest, ALargeTextsRowsAreAllThereAndNoThreadOutlivesTheParse) {
    std::string text;
    std::vector<DelimitedTextRow> expected;
    for (std::int64_t row = 0; text.size() < 12'000'000; ++row) {
        const std::string record = row % 3 == 0 ? "\"x\ny\",z" : row % 3 == 1 ? std::string(static_cast<std::size_t>(row % 17), 'a') : "1,2,3";
        expected.push_back({static_cast<std::int64_t>(text.size()), static_cast<std::int64_t>(record.size()), row % 3 == 0 ? 2 : row % 3 == 1 ? 1 : 3});
        text += record + "\n";
    }
    const std::size_t threadsBefore = threadsOfThisProcess();
    const std::u16string units = utf16(text);
    for (const bool asUTF16 : {false, true}) {
        SCOPED_TRACE(asUTF16 ? "UTF-16" : "UTF-8");
        std::size_t mostThreads = 0;
        const auto parse = [&](const DelimitedTextLimits& limits, std::int64_t cancelAfterQuestions) {
            std::int64_t questions = 0;
            const DelimitedTextCancellation isCancelled = [&] {
                mostThreads = std::max(mostThreads, threadsOfThisProcess());
                return ++questions > cancelAfterQuestions;
            };
            return asUTF16 ? DelimitedTextParser::parse(units, DelimitedTextDelimiter::comma, limits, isCancelled)
                           : DelimitedTextParser::parse(text, DelimitedTextDelimiter::comma, limits, isCancelled);
        };
        const DelimitedTextParseOutcome outcome = parse(roomyLimits, std::numeric_limits<std::int64_t>::max());
        EXPECT_EQ(threadsOfThisProcess(), threadsBefore);
        if (PagePrefaulter::available()) {
            EXPECT_GT(mostThreads, threadsBefore);
        }
        ASSERT_NE(outcome.index(), nullptr);
        const DelimitedTextRows& rows = outcome.index()->rows;
        ASSERT_EQ(rows.size(), expected.size());
        std::size_t misplaced = 0;
        for (std::size_t row = 0; row < rows.size(); ++row) misplaced += !(rows[row] == expected[row]);
        EXPECT_EQ(misplaced, 0u);
        EXPECT_EQ(outcome.index()->maximumColumnCount, 3);

        DelimitedTextLimits fewer = roomyLimits;
        fewer.maximumRows = static_cast<std::int64_t>(expected.size()) - 1;
        EXPECT_THROW(parse(fewer, std::numeric_limits<std::int64_t>::max()), DelimitedTextParseError);
        EXPECT_EQ(threadsOfThisProcess(), threadsBefore);
        EXPECT_THROW(parse(roomyLimits, 50), CancellationError);
        EXPECT_EQ(threadsOfThisProcess(), threadsBefore);
    }
}

TEST(DelimitedTextParserTest, DecodesRecordsAndSelectedCells) {
    const auto decode = [](std::string_view record) { return decodeCSVRecord(record); };
    EXPECT_EQ(decode("\"x\"\"y\",z"), (std::vector<std::string>{"x\"y", "z"}));
    EXPECT_EQ(decode(""), (std::vector<std::string>{""}));
    EXPECT_EQ(decode("a,"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(decode(",,"), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(decode("\"a,b\nc\",\"\""), (std::vector<std::string>{"a,b\nc", ""}));
    // A record never holds a bare line break, but one handed over is content.
    EXPECT_EQ(decode("a\rb"), (std::vector<std::string>{"a\rb"}));
    // An unpaired surrogate becomes U+FFFD instead of failing the decode.
    const std::u16string broken{u'a', char16_t(0xD800), u',', u'b'};
    EXPECT_EQ(DelimitedTextParser::decodeRecord(broken, DelimitedTextDelimiter::comma, test::neverCancelled),
              (std::vector<std::string>{"a\xEF\xBF\xBD", "b"}));

    EXPECT_EQ(DelimitedTextParser::decodeCells(u"a,b,c", DelimitedTextDelimiter::comma, 1, 2, test::neverCancelled),
              (std::vector<DelimitedTextDecodedCell>{{1, "b"}}));
    EXPECT_EQ(DelimitedTextParser::decodeCells(u"a\tb,c\t", DelimitedTextDelimiter::tab, 0, 10, test::neverCancelled),
              (std::vector<DelimitedTextDecodedCell>{{0, "a"}, {1, "b,c"}, {2, ""}}));

    // Errors are relative to the record, and a field outside the selection still fails the call.
    struct Case {
        std::u16string record;
        DelimitedTextParseError expected;
    };
    const Case cases[] = {
        {u"a,\"b", DelimitedTextParseError::unclosedQuotedField(1, 2)},
        {u"ab\"", DelimitedTextParseError::unexpectedQuote(1, 3)},
        {u"x,\"a\"b", DelimitedTextParseError::unexpectedCharacterAfterQuote(1, 6)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::thrownBy<DelimitedTextParseError>([&] {
                      DelimitedTextParser::decodeCells(c.record, DelimitedTextDelimiter::comma, 0, 1, test::neverCancelled);
                  }),
                  c.expected);
    }
}

TEST(DelimitedTextParserTest, CancellationIsAskedPerStrideAndLeavesNoResult) {
    EXPECT_TRUE(test::thrownBy<CancellationError>([] {
        DelimitedTextParser::parse(u"a", DelimitedTextDelimiter::comma, roomyLimits, [] { return true; });
    }));
    int asked = 0;
    const auto counting = [&] { return ++asked, false; };
    DelimitedTextParser::parse(u"", DelimitedTextDelimiter::comma, roomyLimits, counting);
    EXPECT_EQ(asked, 0);
    const std::u16string text(65'537, u'x');
    DelimitedTextParser::parse(text, DelimitedTextDelimiter::comma, roomyLimits, counting);
    EXPECT_EQ(asked, 2);  // before units 0 and 65,536
    asked = 0;
    DelimitedTextParser::decodeRecord(text, DelimitedTextDelimiter::comma, counting);
    EXPECT_EQ(asked, 2);
    // Answering true at the second stride stops a long quoted field part-way.
    std::u16string quoted = u"\"" + std::u16string(70'000, u'q') + u"\"";
    int calls = 0;
    EXPECT_TRUE(test::thrownBy<CancellationError>([&] {
        DelimitedTextParser::parse(quoted, DelimitedTextDelimiter::comma, roomyLimits, [&] { return ++calls == 2; });
    }));

    // UTF-8 bytes are asked about per stride of UTF-16 units, not of bytes; a text found ill-formed
    // part-way and read again as UTF-16 is not asked twice about the same stride.
    std::string chinese;
    for (int k = 0; k < 65'537; ++k) chinese += "中";
    const std::string illFormed = std::string(140'000, 'x') + "\xFF";
    struct Case {
        const char* name;
        std::string bytes;
        int asks;
    };
    const Case cases[] = {
        {"ASCII", std::string(65'537, 'x'), 2},
        {"three bytes a unit", chinese, 2},
        {"three bytes a unit, quoted", "\"" + chinese + "\"", 2},
        {"ill-formed at the end", illFormed, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked = 0;
        DelimitedTextParser::parse(c.bytes, DelimitedTextDelimiter::comma, roomyLimits, counting);
        EXPECT_EQ(asked, c.asks);
        asked = 0;
        DelimitedTextParser::decodeRecord(c.bytes, DelimitedTextDelimiter::comma, counting);
        EXPECT_EQ(asked, c.asks);
    }
    calls = 0;
    EXPECT_TRUE(test::thrownBy<CancellationError>([&] {
        DelimitedTextParser::parse("\"" + chinese + "\"", DelimitedTextDelimiter::comma, roomyLimits, [&] { return ++calls == 2; });
    }));

    // Rows read from the bytes in order are asked the same questions as their records, and a row
    // cancelled part-way leaves no values behind, also after a row read whole.
    const std::string rows = "a,b\n" + chinese + ",\"" + chinese + "\"\n";
    const DelimitedTextIndex index = indexOf(rows);
    ASSERT_EQ(index.rows.size(), 2u);
    DelimitedUTF8Records records(rows, DelimitedTextDelimiter::comma);
    DelimitedUTF8Records buffered(rows, DelimitedTextDelimiter::comma);
    std::vector<std::string> values;
    DelimitedTextValues buffer;
    asked = 0;
    records.decodeRecord(index.rows[0], counting, values);
    buffered.decodeRecord(index.rows[0], counting, buffer);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(buffer.size(), 2u);
    asked = 0;
    records.decodeRecord(index.rows[1], counting, values);
    EXPECT_EQ(asked, 3);  // before units 0, 65,536 and 131,072 of the record
    const auto atSecondStride = [&] { return ++calls == 2; };
    calls = 0;
    EXPECT_TRUE(test::thrownBy<CancellationError>([&] { records.decodeRecord(index.rows[1], atSecondStride, values); }));
    EXPECT_TRUE(values.empty());
    calls = 0;
    EXPECT_TRUE(test::thrownBy<CancellationError>([&] { buffered.decodeRecord(index.rows[1], atSecondStride, buffer); }));
    EXPECT_EQ(buffer.size(), 0u);
}

// UTF-8 is read in blocks of 64 bytes and checked for well-formedness on the way; characters of
// every length, and every kind of ill-formed byte, must count the same wherever they fall, across
// block boundaries as within. The library's own decoding is the judge: an ill-formed byte reads as
// U+FFFD in both forms.
TEST(DelimitedTextParserTest, ReadsUTF8AsItsUTF16DecodingWhereverACharacterFalls) {
    const std::vector<std::string> pieces = {
        "é", "中", "😀", "\"中\"\"😀\"",
        // Ill-formed: a lone continuation byte, a lead cut short by a delimiter, an overlong form,
        // a surrogate, past U+10FFFF, bytes that never occur, and a lead cut short by the end.
        "\x80", "\xE4\xB8,", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xF5", "\xFF", "\xF0\x9F\x98",
    };
    for (const std::string& piece : pieces) {
        for (std::size_t k = 50; k < 140; ++k) {
            SCOPED_TRACE(testing::Message() << piece << " after " << k << " bytes");
            const std::string text = std::string(k, 'a') + piece + ",x\n" + std::string(k % 7, 'b') + piece;
            const DelimitedTextParseOutcome outcome = [&] {
                try {
                    return parseCSV(text);
                } catch (const DelimitedTextParseError&) {
                    return DelimitedTextParseOutcome::requiresRawText(0);  // both forms failed alike
                }
            }();
            const std::string record = std::string(k, 'a') + piece + ",x";
            if (outcome.index()) decodeCSVRecord(record);
            const bool judged = Unicode::isValidUTF8(text);
            utf8_blocks::Scanner blocks(text.data(), static_cast<std::int64_t>(text.size()), ',');
            const auto whole = blocks.runTo<0>(0, static_cast<std::int64_t>(text.size()));
            EXPECT_EQ(blocks.wellFormed(), judged);
            if (judged) {
                EXPECT_EQ(whole.units, static_cast<std::int64_t>(utf16(text).size()));
            }
        }
    }
}

// Long runs of ordinary units are passed in blocks; a delimiter, quote or line break must be seen
// wherever it falls in a block, inside quotes as outside.
TEST(DelimitedTextParserTest, SeesEachSpecialUnitAtEveryPositionOfALongRun) {
    for (std::int64_t k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        const std::string before(static_cast<std::size_t>(k), 'a');
        const std::string after(static_cast<std::size_t>(40 - k), 'b');
        const auto n = static_cast<std::int64_t>(before.size() + after.size());
        EXPECT_EQ(indexOf(before + "," + after), (DelimitedTextIndex{{{0, n + 1, 2}}, 2}));
        EXPECT_EQ(indexOf(before + "\n" + after), (DelimitedTextIndex{{{0, k, 1}, {k + 1, 40 - k, 1}}, 1}));
        EXPECT_EQ(indexOf(before + "\r\n" + after), (DelimitedTextIndex{{{0, k, 1}, {k + 2, 40 - k, 1}}, 1}));
        if (k > 0) {
            EXPECT_EQ(parseError(before + "\"" + after), DelimitedTextParseError::unexpectedQuote(1, k + 1));
        }
        // Inside quotes a line feed counts a physical line, and a doubled quote is content.
        const std::string quoted = "\"" + before + "\n" + after + "\"\"" + before + "\",x\n\"";
        EXPECT_EQ(parseError(quoted), DelimitedTextParseError::unclosedQuotedField(3, 1));
        EXPECT_EQ(parseError("\"" + before + "\n" + after + "\"z"),
                  DelimitedTextParseError::unexpectedCharacterAfterQuote(2, 40 - k + 2));
        EXPECT_EQ(decodeCSVRecord("\"" + before + "\"\"," + after + "\",\"" + after + "\",q" + before),
                  (std::vector<std::string>{before + "\"," + after, after, "q" + before}));
    }
}

TEST(DelimitedTextParserTest, DecodesRecordAfterRecordIntoOneReusedList) {
    std::vector<std::string> values{"stale", "stale", "stale", "stale"};
    const auto decodeInto = [&](std::u16string_view record) {
        DelimitedTextParser::decodeRecord(record, DelimitedTextDelimiter::comma, test::neverCancelled, values);
        return values;
    };
    EXPECT_EQ(decodeInto(u"a,\"b\"\"c\""), (std::vector<std::string>{"a", "b\"c"}));
    EXPECT_EQ(decodeInto(u"城市,人口,"), (std::vector<std::string>{"城市", "人口", ""}));
    EXPECT_EQ(decodeInto(u""), (std::vector<std::string>{""}));
    // A failed call leaves nothing behind, not the fields it had decoded before the fault.
    EXPECT_EQ(test::thrownBy<DelimitedTextParseError>([&] { decodeInto(u"x,y,\"open"); }),
              DelimitedTextParseError::unclosedQuotedField(1, 3));
    EXPECT_TRUE(values.empty());
}

// One buffer holds a record's values whatever their lengths, also where a value ends within a few
// bytes of the end of the text, and a failed call leaves it empty.
TEST(DelimitedTextParserTest, DecodesRecordsIntoOneReusedBuffer) {
    const std::string long1(100, 'x');
    const std::string long2 = std::string(40, 'q') + "\"\"" + std::string(40, 'r');
    const std::string text = "a,\"" + long2 + "\"," + long1 + "\n,\"\",\"b\"\nz,\"\"\"\",é\n" + long1 + "\nlast,\"x,\"\"y\"";
    const std::vector<std::vector<std::string>> expected = {{"a", std::string(40, 'q') + "\"" + std::string(40, 'r'), long1},
                                                            {"", "", "b"},
                                                            {"z", "\"", "é"},
                                                            {long1},
                                                            {"last", "x,\"y"}};
    const DelimitedTextIndex index = indexOf(text);
    ASSERT_EQ(index.rows.size(), expected.size());
    DelimitedUTF8Records records(text, DelimitedTextDelimiter::comma);
    DelimitedTextValues values;
    for (std::size_t row = 0; row < expected.size(); ++row) {
        SCOPED_TRACE(row);
        records.decodeRecord(index.rows[row], test::neverCancelled, values);
        ASSERT_EQ(values.size(), expected[row].size());
        for (std::size_t field = 0; field < values.size(); ++field) EXPECT_EQ(values[field], expected[row][field]);
    }

    // Values with doubled quotes are decoded into the buffer; one that outgrows it moves the
    // values decoded before it in the same record, which must still read right.
    const std::string huge = std::string(6'000, 'h');
    const std::string growing = "\"a\"\"b\",plain,\"" + huge + "\"\"\",\"c\"\"\"\"\"\n\"" + huge + huge + "\"\"\",\"d\"\"\",\"e\"";
    const DelimitedTextIndex grown = indexOf(growing);
    ASSERT_EQ(grown.rows.size(), 2u);
    DelimitedUTF8Records growingRecords(growing, DelimitedTextDelimiter::comma);
    growingRecords.decodeRecord(grown.rows[0], test::neverCancelled, values);
    EXPECT_EQ(values.strings(), (std::vector<std::string>{"a\"b", "plain", huge + "\"", "c\"\""}));
    growingRecords.decodeRecord(grown.rows[1], test::neverCancelled, values);
    EXPECT_EQ(values.strings(), (std::vector<std::string>{huge + huge + "\"", "d\"", "e"}));

    const std::string open = "x,y,\"open";
    DelimitedUTF8Records broken(open, DelimitedTextDelimiter::comma);
    EXPECT_EQ(test::thrownBy<DelimitedTextParseError>([&] { broken.decodeRecord({0, 9, 3}, test::neverCancelled, values); }),
              DelimitedTextParseError::unclosedQuotedField(1, 3));
    EXPECT_EQ(values.size(), 0u);
}

// Rows are read from UTF-8 bytes in any order; a row that does not match the text (the caller's
// fault) still gets exactly the record its offsets name, and ill-formed bytes read as U+FFFD.
TEST(DelimitedTextParserTest, ReadsRowsFromUTF8BytesInAnyOrder) {
    // The same rows with a well-formed and with an ill-formed character in the third.
    for (const auto& [third, value] : {std::pair<std::string, std::string>{"ÿ", "ÿ"}, {"\xFF", "\xEF\xBF\xBD"}}) {
        SCOPED_TRACE(value);
        const std::string bytes = "名前,😀\r\n\"a\nb\",\"c\"\"d\"\n" + third + ",e\n,";
        const DelimitedTextIndex index = indexOf(bytes);
        ASSERT_EQ(index.rows.size(), 4u);
        const std::vector<std::vector<std::string>> expected = {{"名前", "😀"}, {"a\nb", "c\"d"}, {value, "e"}, {"", ""}};
        DelimitedUTF8Records records(bytes, DelimitedTextDelimiter::comma);
        DelimitedUTF8Records buffered(bytes, DelimitedTextDelimiter::comma);
        std::vector<std::string> values;
        DelimitedTextValues buffer;
        for (const std::size_t row : {0u, 1u, 2u, 3u, 1u, 0u, 3u, 2u}) {
            SCOPED_TRACE(row);
            records.decodeRecord(index.rows[row], test::neverCancelled, values);
            EXPECT_EQ(values, expected[row]);
            buffered.decodeRecord(index.rows[row], test::neverCancelled, buffer);
            EXPECT_EQ(buffer.strings(), expected[row]);
            EXPECT_EQ(DelimitedTextParser::decodeRecord(records.record(index.rows[row]), DelimitedTextDelimiter::comma,
                                                        test::neverCancelled),
                      expected[row]);
        }
        // Shorter than the record on its line; ending inside a surrogate pair; running past the end.
        records.decodeRecord({0, 3, 1}, test::neverCancelled, values);
        EXPECT_EQ(values, (std::vector<std::string>{"名前", ""}));
        EXPECT_EQ(records.record({0, 4, 1}), "名前,");
        EXPECT_EQ(records.record({24, 5, 1}), ",");
    }
}

// Python's csv module (excel dialect, strict) reads the same bytes; the rows and cells must agree.
// It gives [] for an empty line, where a record of one empty field is the same thing.
TEST(DelimitedTextParserTest, AgreesWithPythonsCsvModuleOnACorpus) {
    const std::vector<std::pair<std::string, std::string>> corpus = {
        {"quoted", "name,comment\n\"Smith, J\",\"said \"\"hi\"\"\"\nplain,\"\"\n"},
        {"embedded-newlines", "id,text\r\n1,\"line one\r\nline two\"\r\n2,\"a\nb\rc\"\r\n"},
        {"crlf", "a,b,c\r\n1,2,3\r\n\r\n4,5,6"},
        {"bom", "\xEF\xBB\xBFid,value\n1,x\n"},
        {"ragged", "a\nb,c,d\n\ne,f,\n,\n"},
        {"unicode", "城市,人口\n北京,2189万\n\"Zürich\",😀\n"},
        {"huge-field", "k,v\n1,\"" + std::string(1'048'576, 'x') + "\"\n2," + std::string(200'000, 'y') + "\n"},
        {"lone-cr", "a,b\rc,d\r"},
        {"empty-quoted", "\"\",\"\"\n\"\"\n"},
        {"tab-in-csv", "a\tb,c\n"},
    };
    test::TempDir dir;
    const auto script = dir.write("read.py",
                                  "import csv, json, sys\n"
                                  "csv.field_size_limit(sys.maxsize)\n"
                                  "out = {}\n"
                                  "for path in sys.argv[1:]:\n"
                                  "    with open(path, newline='', encoding='utf-8') as f:\n"
                                  "        out[path] = [row if row else [''] for row in csv.reader(f, strict=True)]\n"
                                  "json.dump(out, sys.stdout)\n");
    std::vector<std::string> arguments{script.string()};
    for (const auto& [name, bytes] : corpus) arguments.push_back(dir.write(name + ".csv", bytes).string());
    const std::optional<std::string> judged = test::runPython(arguments, dir / "judged.json");
    if (!judged) GTEST_SKIP() << "/usr/bin/python3 with the csv module is not available";
    const nlohmann::json expected = nlohmann::json::parse(*judged);
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        SCOPED_TRACE(corpus[i].first);
        const std::u16string text = utf16(corpus[i].second);
        const DelimitedTextIndex index = indexOf(corpus[i].second);
        // Records cut from the UTF-16 text, cut from the UTF-8 bytes, and read from the bytes in one
        // pass with their decoding.
        nlohmann::json ours = nlohmann::json::array();
        nlohmann::json cutFromBytes = nlohmann::json::array();
        nlohmann::json readFromBytes = nlohmann::json::array();
        DelimitedUTF8Records cutter(corpus[i].second, DelimitedTextDelimiter::comma);
        DelimitedUTF8Records reader(corpus[i].second, DelimitedTextDelimiter::comma);
        std::vector<std::string> values;
        for (const DelimitedTextRow& row : index.rows) {
            const auto cells = DelimitedTextParser::decodeRecord(
                std::u16string_view(text).substr(static_cast<std::size_t>(row.utf16Location), static_cast<std::size_t>(row.utf16Length)),
                DelimitedTextDelimiter::comma, test::neverCancelled);
            EXPECT_EQ(static_cast<std::int64_t>(cells.size()), row.columnCount);
            ours.push_back(cells);
            cutFromBytes.push_back(DelimitedTextParser::decodeRecord(cutter.record(row), DelimitedTextDelimiter::comma,
                                                                     test::neverCancelled));
            reader.decodeRecord(row, test::neverCancelled, values);
            readFromBytes.push_back(values);
        }
        for (const nlohmann::json* read : {&ours, &cutFromBytes, &readFromBytes}) {
            EXPECT_TRUE(*read == expected[arguments[i + 1]]) << read->dump().substr(0, 400) << "\n"
                                                             << expected[arguments[i + 1]].dump().substr(0, 400);
        }
    }
}

// Where Python's strict reader refuses a file, the parser refuses it too.
TEST(DelimitedTextParserTest, RefusesWhatPythonsStrictReaderRefuses) {
    const std::vector<std::string> malformed = {"\"ab\"c\n", "x,\"unclosed\n", "\"a\"\"\"b\n"};
    test::TempDir dir;
    const auto script = dir.write("refuse.py",
                                  "import csv, sys\n"
                                  "for path in sys.argv[1:]:\n"
                                  "    try:\n"
                                  "        list(csv.reader(open(path, newline='', encoding='utf-8'), strict=True))\n"
                                  "        print('accepted')\n"
                                  "    except csv.Error:\n"
                                  "        print('refused')\n");
    std::vector<std::string> arguments{script.string()};
    for (std::size_t i = 0; i < malformed.size(); ++i) {
        arguments.push_back(dir.write("bad" + std::to_string(i) + ".csv", malformed[i]).string());
    }
    const std::optional<std::string> judged = test::runPython(arguments, dir / "judged.txt");
    if (!judged) GTEST_SKIP() << "/usr/bin/python3 with the csv module is not available";
    EXPECT_EQ(*judged, "refused\nrefused\nrefused\n");
    for (const std::string& text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(test::thrownBy<DelimitedTextParseError>([&] { parseCSV(text); }));
    }
}

// Random texts of the pieces that matter (quotes, delimiters, line breaks of every kind,
// characters of every UTF-8 length, ill-formed bytes) over several 64-byte blocks, under roomy
// and under tight limits: the UTF-8 bytes, read a block at a time where they can be, give exactly
// what their UTF-16 decoding gives, and every row read from the bytes in order decodes as the
// UTF-16 record does; along the processor's best path and along SSE2.
TEST(DelimitedTextParserTest, ReadsRandomTextsAcrossBlocksAsTheirUTF16Decoding) {
    // Field contents, the last two ill-formed; quoted fields may also hold delimiters, line breaks
    // and doubled quotes.
    const std::vector<std::string> contents = {"a", "bc", " ", "é", "中文", "😀", "\xFF", "\xE4\xB8"};
    const std::vector<std::string> quotedOnly = {",", "\t", "\"\"", "\n", "\r\n", "\r"};
    const std::vector<std::string> ends = {",", ",", "\t", "\n", "\r", "\r\n"};
    struct Limits {
        const char* name;
        DelimitedTextLimits limits;
        bool illFormed;
    };
    const Limits cases[] = {
        {"roomy", roomyLimits, false},
        {"roomy, sometimes ill-formed", roomyLimits, true},
        {"narrow fields", {512, 2'000'000, 70, 50'331'648}, false},
        {"few columns", {3, 2'000'000, 1'048'576, 50'331'648}, false},
        {"few rows", {512, 12, 1'048'576, 50'331'648}, false},
        {"small index", {512, 2'000'000, 1'048'576, 24 * 12}, false},
    };
    std::mt19937 random(48);
    for (const bool sse2 : {false, true}) {
        const ChosenInstructions chosen(sse2);
        for (const Limits& c : cases) {
            SCOPED_TRACE(sse2 ? "SSE2" : "the processor's best");
            int indexed = 0;
            for (int trial = 0; trial < 400; ++trial) {
                // Fields, each unquoted or quoted, until the text is long enough; one text in four has
                // a stray quote somewhere, which the first fault it causes reports.
                std::string text;
                const std::size_t length = 60 + random() % 260;
                const auto content = [&] {
                    const std::size_t choices = contents.size() - (c.illFormed && random() % 10 == 0 ? 0 : 2);
                    return contents[random() % choices];
                };
                while (text.size() < length) {
                    const bool quoted = random() % 3 == 0;
                    if (quoted) text += "\"";
                    for (int k = random() % 12; k > 0; --k) {
                        text += quoted && random() % 4 == 0 ? quotedOnly[random() % quotedOnly.size()] : content();
                    }
                    if (quoted) text += "\"";
                    if (trial % 4 == 0 && random() % 40 == 0) text += "\"";
                    text += ends[random() % ends.size()];
                }
                if (random() % 2) text.pop_back();  // ending without a line break, or inside one
                SCOPED_TRACE(testing::Message() << c.name << ": " << testing::PrintToString(text));
                const auto delimiter = trial % 5 == 0 ? DelimitedTextDelimiter::tab : DelimitedTextDelimiter::comma;
                std::optional<DelimitedTextParseOutcome> outcome;
                try {
                    outcome = parseCSV(text, c.limits, delimiter);
                } catch (const DelimitedTextParseError&) {
                    continue;  // both forms failed alike
                }
                const DelimitedTextIndex* index = outcome->index();
                if (index == nullptr) continue;
                ++indexed;
                const std::u16string units = utf16(text);
                DelimitedUTF8Records records(text, delimiter);
                DelimitedUTF8Records buffered(text, delimiter);
                std::vector<std::string> values;
                DelimitedTextValues buffer;
                for (const DelimitedTextRow& row : index->rows) {
                    records.decodeRecord(row, test::neverCancelled, values);
                    const std::u16string_view record = std::u16string_view(units).substr(static_cast<std::size_t>(row.utf16Location),
                                                                                         static_cast<std::size_t>(row.utf16Length));
                    ASSERT_EQ(values, DelimitedTextParser::decodeRecord(record, delimiter, test::neverCancelled)) << "row at " << row.utf16Location;
                    buffered.decodeRecord(row, test::neverCancelled, buffer);
                    ASSERT_EQ(buffer.strings(), values) << "row at " << row.utf16Location;
                }
            }
            // The cases are meant to reach an index often, not to fail early every time.
            EXPECT_GT(indexed, 40) << c.name;
        }
    }
}

// The masks of a text's blocks, `quote`, `delimiter`, `lineFeed`, `carriageReturn`, `continuation`
// and `fourByteLead` each, up to the first ill-formed block.
using BlockMasks = std::vector<std::array<std::uint64_t, 6>>;

std::array<std::uint64_t, 6> masksOf(const utf8_blocks::Masks& m) {
    return {m.quote, m.delimiter, m.lineFeed, m.carriageReturn, m.continuation, m.fourByteLead};
}

BlockMasks masksOf(std::string_view text, utf8_blocks::Instructions path) {
    BlockMasks masks;
    utf8_blocks::Scanner blocks(text.data(), static_cast<std::int64_t>(text.size()), ',', path);
    for (std::int64_t block = 0; block * utf8_blocks::blockBytes < static_cast<std::int64_t>(text.size()); ++block) {
        const utf8_blocks::Masks& m = blocks.masks(block);
        if (!blocks.wellFormed()) break;
        masks.push_back(masksOf(m));
    }
    return masks;
}

#if defined(__x86_64__)
// The same, read as the parser's code compiled for AVX2 reads them, inline.
[[gnu::target("avx2,popcnt"), gnu::flatten]] BlockMasks masksReadInline(std::string_view text) {
    BlockMasks masks;
    utf8_blocks::Scanner blocks(text.data(), static_cast<std::int64_t>(text.size()), ',', utf8_blocks::Instructions::avx2);
    for (std::int64_t block = 0; block * utf8_blocks::blockBytes < static_cast<std::int64_t>(text.size()); ++block) {
        const utf8_blocks::Masks& m = blocks.masksAVX2(block);
        if (!blocks.wellFormed()) break;
        masks.push_back(masksOf(m));
    }
    return masks;
}
#endif

// The scanner sorts bytes with AVX2 where the processor has it (inline in code compiled for it,
// or through a call), with SSE2 on other x86-64 processors and one by one elsewhere; all must
// find the same masks and the same well-formedness, the library's own validation being the judge.
TEST(DelimitedTextParserTest, BlockScannersAgreeOnEveryProcessorPath) {
    using utf8_blocks::Instructions;
    std::vector<Instructions> paths = {Instructions::sse2};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) paths.push_back(Instructions::avx2);
#endif
    const std::vector<std::string> pieces = {"a", ",", "\"", "\n", "\r", "é", "中", "😀", "\xED\x9F\xBF", "\xE0\xA0\x80", "\xF4\x8F\xBF\xBF",
                                             "\xF0\x90\x80\x80", "\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5", "\xE4\xB8"};
    std::mt19937 random(64);
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text;
        const std::size_t length = 1 + random() % 200;
        // Mostly well-formed: an ill-formed piece (the last seven) one time in thirty.
        while (text.size() < length) {
            const bool illFormed = random() % 30 == 0;
            text += pieces[illFormed ? pieces.size() - 7 + random() % 7 : random() % (pieces.size() - 7)];
        }
        SCOPED_TRACE(testing::PrintToString(text));
        const auto size = static_cast<std::int64_t>(text.size());
#if defined(__x86_64__)
        // Processors without vector instructions sort the bytes one by one, into the same classes.
        const auto classes = [](const utf8_blocks::ByteClasses& c) {
            return std::make_tuple(c.quote, c.delimiter, c.lineFeed, c.carriageReturn, c.nonASCII, c.continuation, c.fromE0,
                                   c.fromF0, c.neverOccurring, c.restricting, c.e0, c.ed, c.f0, c.f4, c.below90, c.belowA0);
        };
        std::string padded = text;
        padded.resize((text.size() + 63) / 64 * 64, '\0');
        for (std::size_t at = 0; at < padded.size(); at += 64) {
            for (const bool carried : {false, true}) {
                EXPECT_EQ(classes(utf8_blocks::classifyBytes(padded.data() + at, ',', carried, carried)),
                          classes(utf8_blocks::classifySSE2(padded.data() + at, ',', carried, carried)));
            }
        }
#endif
        const BlockMasks reference = masksOf(text, Instructions::sse2);
        for (const Instructions path : paths) {
            EXPECT_EQ(masksOf(text, path), reference);
#if defined(__x86_64__)
            if (path == Instructions::avx2) {
                EXPECT_EQ(masksReadInline(text), reference);
            }
#endif
            utf8_blocks::Scanner whole(text.data(), size, ',', path);
            const auto run = whole.runTo<0>(0, size);
            ASSERT_EQ(whole.wellFormed(), Unicode::isValidUTF8(text));
            if (whole.wellFormed()) {
                EXPECT_EQ(run.units, static_cast<std::int64_t>(utf16(text).size()));
            }
        }
    }
}

}  // namespace
}  // namespace lirvex
