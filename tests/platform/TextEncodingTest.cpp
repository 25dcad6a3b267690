/*
 * Tests TextEncoding's raw-value round trip and TextConversion's decode, encode and UTF-8 check.
 * Each conversion refuses bad input by returning nullopt, never by substituting characters.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

TEST(TextEncodingTest, RawValuesAreTheCharsetNames) {
    const TextEncoding all[] = {
        TextEncoding::utf8,    TextEncoding::utf16,    TextEncoding::utf16BigEndian, TextEncoding::utf16LittleEndian,
        TextEncoding::utf32,   TextEncoding::utf32BigEndian, TextEncoding::utf32LittleEndian, TextEncoding::gb18030,
        TextEncoding::big5,    TextEncoding::shiftJIS, TextEncoding::eucJP, TextEncoding::eucKR,
        TextEncoding::windows1252, TextEncoding::isoLatin1,
    };
    // allCases must give exactly these fourteen encodings in this order.
    EXPECT_EQ(allCases<TextEncoding>(), std::vector<TextEncoding>(std::begin(all), std::end(all)));
    // Every raw name must map back to its own encoding.
    for (TextEncoding encoding : all) EXPECT_EQ(fromRawValue<TextEncoding>(rawValue(encoding)), encoding);
    EXPECT_EQ(rawValue(TextEncoding::shiftJIS), "Shift_JIS");
    // A charset name outside the enum yields nullopt.
    EXPECT_EQ(fromRawValue<TextEncoding>("KOI8-R"), std::nullopt);
}

TEST(TextEncodingTest, NeutralUnicodeFormsReadTheirMarkAndDefaultToBigEndian) {
    using namespace std::string_literals;
    // The FF FE mark selects little-endian, so "a\0" decodes to a.
    EXPECT_EQ(TextConversion::decode("\xFF\xFE" "a\0"s, TextEncoding::utf16), "a");
    EXPECT_EQ(TextConversion::decode("\xFE\xFF\0a"s, TextEncoding::utf16), "a");
    // Without a mark the default is big-endian, so 00 61 decodes to a.
    EXPECT_EQ(TextConversion::decode("\0a"s, TextEncoding::utf16), "a");
    // FF FE 00 00 is the UTF-32 little-endian mark, followed by one four-byte unit.
    EXPECT_EQ(TextConversion::decode("\xFF\xFE\0\0a\0\0\0"s, TextEncoding::utf32), "a");
    EXPECT_EQ(TextConversion::decode("\0\0\0a"s, TextEncoding::utf32), "a");
}

TEST(TextEncodingTest, LegacyEncodingsConvertStrictly) {
    // 0x80 starts no Shift_JIS character; GB 18030 reaches beyond the BMP with four bytes.
    EXPECT_EQ(TextConversion::decode("\x80", TextEncoding::shiftJIS), std::nullopt);
    EXPECT_EQ(TextConversion::encode("\xF0\x9F\x98\x80", TextEncoding::gb18030), "\x94\x39\xFC\x36");
    EXPECT_EQ(TextConversion::decode("\x94\x39\xFC\x36", TextEncoding::gb18030), "\xF0\x9F\x98\x80");
    EXPECT_EQ(TextConversion::decode("\x94\x39", TextEncoding::gb18030), std::nullopt);  // truncated
    EXPECT_EQ(TextConversion::encode("\xC3\xA9", TextEncoding::isoLatin1), "\xE9");
    // A character Latin-1 cannot hold fails the whole encode.
    EXPECT_EQ(TextConversion::encode("\xE2\x82\xAC", TextEncoding::isoLatin1), std::nullopt);
}

// Windows-1252 leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined: no byte decodes to them, no
// character encodes to them. Its neighbours convert as usual.
TEST(TextEncodingTest, Windows1252RefusesItsFiveUndefinedBytes) {
    for (const char* undefined : {"\x81", "\x8D", "\x8F", "\x90", "\x9D"}) {
        // The leading a shows that one undefined byte fails the whole string, not just that byte.
        const std::string bytes = std::string("a") + undefined;
        EXPECT_EQ(TextConversion::decode(bytes, TextEncoding::windows1252), std::nullopt) << bytes;
        // The C1 control of the same number.
        const std::string control = std::string("a\xC2") + undefined;
        EXPECT_EQ(TextConversion::encode(control, TextEncoding::windows1252), std::nullopt) << bytes;
    }
    const std::pair<std::string, std::string> defined[] = {
        {"\x80", "\u20AC"}, {"\x82", "\u201A"}, {"\x8E", "\u017D"}, {"\x91", "\u2018"},
        {"\x9C", "\u0153"}, {"\x9E", "\u017E"}, {"\xE9", "\u00E9"}, {"\xFF", "\u00FF"},
    };
    // Each defined byte must decode to its character and encode back to the same byte.
    for (const auto& [bytes, text] : defined) {
        EXPECT_EQ(TextConversion::decode(bytes, TextEncoding::windows1252), text) << bytes;
        EXPECT_EQ(TextConversion::encode(text, TextEncoding::windows1252), bytes) << bytes;
    }
    // ISO-8859-1 holds the C1 controls.
    EXPECT_EQ(TextConversion::decode("\x81", TextEncoding::isoLatin1), "\xC2\x81");
}

TEST(TextEncodingTest, WellFormedUTF8RejectsEveryIllFormedSequence) {
    // Covers overlong forms, an encoded surrogate, a value past U+10FFFF, a five-byte lead, a
    // stray continuation byte and sequences cut off at the end, including one after valid ASCII.
    const char* bad[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
                         "\x80", "abcdefgh\xC3", "\xE4\xB8"};
    for (const char* text : bad) EXPECT_FALSE(TextConversion::isWellFormedUTF8(text)) << text;
    // The length 30 covers the whole literal: 11 ASCII bytes, 3 bytes of one character, the NUL
    // and 15 more ASCII bytes. This shows that an embedded NUL is well formed and does not end the
    // check.
    EXPECT_TRUE(TextConversion::isWellFormedUTF8(std::string_view("ascii then \xE4\xB8\xAD\0 and more ascii", 30)));
}

}  // namespace
}  // namespace lirvex
