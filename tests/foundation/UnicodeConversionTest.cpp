// UTF-8 and UTF-16 conversion against ICU's own converters with substitution, on well-formed and
// ill-formed texts whose every kind of sequence is placed at every offset of a sixteen-unit block,
// where the conversions switch between their block-wise and unit-wise paths.
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

namespace lirvex {
namespace {

std::u16string judgedUTF16(std::string_view bytes) {
    std::u16string out(bytes.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, bytes.data(),
                         static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string judgedUTF8(std::u16string_view units) {
    std::string out(units.size() * 3 + 1, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(units.data()),
                       static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::u16string decodedIntoBuffer(std::string_view bytes) {
    std::u16string buffer(bytes.size(), u'\0');
    buffer.resize(Unicode::decodeUTF8(bytes, buffer.data()));
    return buffer;
}

// Well-formed sequences of each length, and the ill-formed kinds: truncated, stray continuation,
// overlong, surrogate, beyond U+10FFFF, bytes that never occur.
const std::vector<std::string> utf8Pieces = {
    "a",          "\xC3\xA9",         "\xE4\xB8\xAD",     "\xF0\x9F\x98\x80", "\xE4\xB8",     "\x80",
    "\xC0\xAF",   "\xE0\x80\x80",     "\xED\xA0\x80",     "\xF4\x90\x80\x80", "\xF0\x9F\x98", "\xFF",
    "\xE6\x96\x87\xE6\x9C\xAC\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97",  // five CJK characters in a row
};

TEST(UnicodeConversionTest, DecodesLikeICUWhereverASequenceFalls) {
    for (const std::string& piece : utf8Pieces) {
        for (std::size_t k = 0; k < 20; ++k) {
            const std::string text = std::string(k, 'x') + piece + "\xE4\xB8\xAD" + piece + std::string(20, 'y') + piece;
            SCOPED_TRACE(testing::Message() << "piece " << testing::PrintToString(piece) << " after " << k);
            const std::u16string expected = judgedUTF16(text);
            EXPECT_EQ(Unicode::toUTF16(text), expected);
            EXPECT_EQ(decodedIntoBuffer(text), expected);
        }
    }
    // A few results written out: one U+FFFD per maximal ill-formed part.
    EXPECT_EQ(Unicode::toUTF16("\xE4\xB8" "a"), u"\uFFFDa");
    EXPECT_EQ(Unicode::toUTF16("\x80\x80"), u"\uFFFD\uFFFD");
    EXPECT_EQ(Unicode::toUTF16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(Unicode::toUTF16("\xF0\x9F\x98\x80"), u"\U0001F600");

    std::mt19937 random(5);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int pieces = static_cast<int>(random() % 40);
        for (int i = 0; i < pieces; ++i) {
            if (random() % 5 == 0) {
                text += static_cast<char>(random() % 256);
            } else {
                text += utf8Pieces[random() % utf8Pieces.size()];
            }
        }
        SCOPED_TRACE(testing::PrintToString(text));
        const std::u16string expected = judgedUTF16(text);
        EXPECT_EQ(Unicode::toUTF16(text), expected);
        EXPECT_EQ(decodedIntoBuffer(text), expected);
    }
}

TEST(UnicodeConversionTest, EncodesLikeICUWhereverAUnitFalls) {
    const std::vector<std::u16string> pieces = {
        u"a", u"\u00E9", u"\u4E2D", u"\U0001F600", {char16_t(0xD83D)}, {char16_t(0xDE00)}, u"\uFFFF", u"\u07FF\u0800",
    };
    for (const std::u16string& piece : pieces) {
        for (std::size_t k = 0; k < 20; ++k) {
            const std::u16string text = std::u16string(k, u'x') + piece + u"中" + piece + std::u16string(12, u'y') + piece;
            SCOPED_TRACE(testing::Message() << "piece of " << piece.size() << " units after " << k);
            EXPECT_EQ(Unicode::toUTF8(text), judgedUTF8(text));
            std::string appended = "kept ";
            Unicode::appendUTF8(appended, text);
            EXPECT_EQ(appended, "kept " + judgedUTF8(text));
        }
    }
    // A lone surrogate, lead or trail, is U+FFFD; a pair is one four-byte sequence.
    EXPECT_EQ(Unicode::toUTF8(std::u16string{char16_t(0xD83D), u'a', char16_t(0xDE00)}), "\xEF\xBF\xBD" "a\xEF\xBF\xBD");
    EXPECT_EQ(Unicode::toUTF8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // Longer than the converter's inner buffer.
    const std::u16string longText(5'000, u'中');
    EXPECT_EQ(Unicode::toUTF8(longText), judgedUTF8(longText));
}

}  // namespace
}  // namespace lirvex
