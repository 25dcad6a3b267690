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
    EXPECT_EQ(allCases<TextEncoding>(), std::vector<TextEncoding>(std::begin(all), std::end(all)));
    for (TextEncoding encoding : all) EXPECT_EQ(fromRawValue<TextEncoding>(rawValue(encoding)), encoding);
    EXPECT_EQ(rawValue(TextEncoding::shiftJIS), "Shift_JIS");
    EXPECT_EQ(fromRawValue<TextEncoding>("KOI8-R"), std::nullopt);
}

TEST(TextEncodingTest, NeutralUnicodeFormsReadTheirMarkAndDefaultToBigEndian) {
    using namespace std::string_literals;
    EXPECT_EQ(TextConversion::decode("\xFF\xFE" "a\0"s, TextEncoding::utf16), "a");
    EXPECT_EQ(TextConversion::decode("\xFE\xFF\0a"s, TextEncoding::utf16), "a");
    EXPECT_EQ(TextConversion::decode("\0a"s, TextEncoding::utf16), "a");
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
    EXPECT_EQ(TextConversion::encode("\xE2\x82\xAC", TextEncoding::isoLatin1), std::nullopt);
}

TEST(TextEncodingTest, WellFormedUTF8RejectsEveryIllFormedSequence) {
    const char* bad[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
                         "\x80", "abcdefgh\xC3", "\xE4\xB8"};
    for (const char* text : bad) EXPECT_FALSE(TextConversion::isWellFormedUTF8(text)) << text;
    EXPECT_TRUE(TextConversion::isWellFormedUTF8(std::string_view("ascii then \xE4\xB8\xAD\0 and more ascii", 30)));
}

}  // namespace
}  // namespace lirvex
