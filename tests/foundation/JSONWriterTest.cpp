#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

TEST(JSONWriterTest, WritesLikeThePlatformSerializer) {
    struct Case {
        nlohmann::json value;
        const char* compact;
    };
    const Case cases[] = {
        {nlohmann::json::object({{"b", 1}, {"a", "x/y"}}), R"({"a":"x\/y","b":1})"},
        {nlohmann::json::array({1.0, 2.5, -0.1, 1e300, 12345678901234567.0}), "[1,2.5,-0.1,1e+300,12345678901234568]"},
        {nlohmann::json("引号\"\\\n\t\x01"), "\"引号\\\"\\\\\\n\\t\\u0001\""},
        {nlohmann::json::object(), "{}"},
        {nlohmann::json::array(), "[]"},
        {nlohmann::json(nullptr), "null"},
        {nlohmann::json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        // U+FF01 sorts after a supplementary character by UTF-16 code units, before it by bytes.
        {nlohmann::json::object({{"\xEF\xBC\x81", 1}, {"\xF0\x9F\x98\x80", 2}}), "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONWriter::write(c.value), c.compact);

    EXPECT_EQ(JSONWriter::write("a/b", {.escapeSlashes = false}), "\"a/b\"");
    EXPECT_EQ(JSONWriter::pretty({{"k", {1, 2}}, {"e", nlohmann::json::object()}}),
              "{\n  \"e\" : {},\n  \"k\" : [\n    1,\n    2\n  ]\n}");
}

TEST(ISO8601Test, FormatsAndParsesWholeSecondsInUTC) {
    EXPECT_EQ(ISO8601::format(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(ISO8601::format(1765700848.9), "2025-12-14T08:27:28Z");
    EXPECT_EQ(ISO8601::format(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(ISO8601::parse("2025-12-14T08:27:28Z"), 1765700848.0);
    EXPECT_EQ(ISO8601::parse("2025-12-14T10:27:28+02:00"), 1765700848.0);
    EXPECT_EQ(ISO8601::parse("1970-01-01T00:00:00.5Z"), 0.5);
    EXPECT_FALSE(ISO8601::parse("2025-12-14 08:27:28Z"));
    EXPECT_FALSE(ISO8601::parse("2025-12-14T08:27:28"));
}

// ASCII is widened in blocks of sixteen bytes; every other byte takes the exact path, so the cases
// put multi-byte and broken sequences on and across the block edges.
TEST(UnicodeTest, UTF8ToUTF16AcrossBlockEdges) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string expected;
    };
    const Case cases[] = {
        {"empty", "", u""},
        {"exactly one block", "abcdefgh", u"abcdefgh"},
        {"block and a tail", "abcdefghij", u"abcdefghij"},
        {"two bytes across the edge", "abcdefg\xC3\xA9xyz", u"abcdefg\u00E9xyz"},
        {"four bytes after a block", "abcdefgh\xF0\x9F\x98\x80!", u"abcdefgh\U0001F600!"},
        {"stray continuation inside ASCII", "abcd\x80" "efghijkl", u"abcd\uFFFDefghijkl"},
        {"sequence cut at the end", "abcdefgh\xE6\x96", u"abcdefgh\uFFFD"},
        {"three-byte runs", "\xE6\x96\x87\xE6\x96\x87\xE6\x96\x87", u"\u6587\u6587\u6587"},
        {"exactly one wide block", "abcdefghijklmnop", u"abcdefghijklmnop"},
        {"two bytes across the wide edge", "abcdefghijklmno\xC3\xA9xyz", u"abcdefghijklmno\u00E9xyz"},
        {"broken byte ends a wide block", "abcdefghijklmno\xFF" "abcdefghijklmnop", u"abcdefghijklmno\uFFFDabcdefghijklmnop"},
    };
    for (const auto& c : cases) EXPECT_EQ(Unicode::toUTF16(c.utf8), c.expected) << c.name;
}

// Units are gathered in a buffer of a few thousand and handed over when it fills: a text of
// several MiB crosses that point at every alignment of a repeated piece of odd length, with a
// surrogate pair among its units.
TEST(UnicodeTest, UTF8ToUTF16OfALargeText) {
    std::string utf8;
    std::u16string expected;
    for (int i = 0; i < 400000; ++i) {
        utf8 += "abc\xE6\x96\x87\xF0\x9F\x98\x80\n";
        expected += u"abc\u6587\U0001F600\n";
    }
    utf8 += "\xE6\x96";
    expected += u"\uFFFD";
    EXPECT_EQ(Unicode::toUTF16(utf8), expected);
}

TEST(UnicodeTest, ConversionsAndCanonicalEquivalence) {
    EXPECT_EQ(Unicode::toUTF16("a文😀"), u"a文😀");
    EXPECT_EQ(Unicode::toUTF8(u"a文😀"), "a文😀");
    EXPECT_EQ(Unicode::toUTF16("\xFF"), u"\uFFFD");
    EXPECT_FALSE(Unicode::isValidUTF8("\xC0\x80"));
    EXPECT_TRUE(Unicode::canonicallyEqual(std::string("e\xCC\x81"), std::string("\xC3\xA9")));
    EXPECT_FALSE(Unicode::canonicallyEqual(std::string("e"), std::string("\xC3\xA9")));
    // A flag is two regional indicators (four units) but one character.
    std::u16string flag = u"\U0001F1E8\U0001F1F3";
    EXPECT_EQ(Unicode::characterCount(flag), 1u);
    EXPECT_FALSE(Unicode::isGraphemeBoundary(flag, 2));
    EXPECT_FALSE(Unicode::isGraphemeBoundary(flag, 1));
    EXPECT_TRUE(Unicode::isGraphemeBoundary(flag, 4));
}

TEST(UUIDTest, RandomAndCanonicalTexts) {
    std::string id = UUID::random();
    EXPECT_EQ(UUID::canonical(id), id);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(UUID::canonical("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_FALSE(UUID::canonical("0a1b2c3d4e5f-6071-8293-a4b5c6d7e8f9"));
    EXPECT_FALSE(UUID::canonical("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg"));
    // Only an upper-case text with its dashes in place is its own canonical form.
    const std::pair<std::string_view, bool> forms[] = {
        {id, true},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8f9", false},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8G9", false},
        {"0A1B2C3D04E5F-6071-8293-A4B5C6D7E8F9", false},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F", false},
        {"", false},
    };
    for (const auto& [text, canonical] : forms) EXPECT_EQ(UUID::isCanonical(text), canonical) << text;
}

}  // namespace
}  // namespace lirvex

namespace lirvex {
namespace {

TEST(JSONNumbersTest, ExactIntegersOnly) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"42", 42}, {"-7", -7}, {"1.0", 1}, {"1e3", 1000}, {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}, {"9.3e18", std::nullopt}, {"1.5", std::nullopt},
        {"\"1\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(exactInt64(nlohmann::json::parse(text)), expected) << text;
}

}  // namespace
}  // namespace lirvex
