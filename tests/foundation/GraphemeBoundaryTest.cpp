#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <set>

namespace lirvex {
namespace {

// The quick answers for common neighbours must agree with the full break rules everywhere.
TEST(GraphemeBoundaryTest, AgreesWithTheFullRules) {
    const std::u16string samples[] = {
        u"plain ascii, with punctuation!",
        u"a\r\nb\rc\nd\te\x01f",
        u"cafe\u0301 na\u0308ive \u0915\u094D\u0937",                        // combining marks, a conjunct
        u"\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F44D\U0001F3FD",  // ZWJ family, skin tone
        u"\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5 flags",
        u"\u1100\u1161\u11A8 \uD55C\uAE00",  // Hangul jamo and syllables
        u"中文批注：删掉这段引文。\u3000全角",
        u"lone \xD800 surrogate \xDC00 here",
    };
    for (const auto& text : samples) {
        auto boundaries = Unicode::graphemeBoundaries(text);
        std::set<std::size_t> expected(boundaries.begin(), boundaries.end());
        for (std::size_t offset = 0; offset <= text.size(); ++offset) {
            EXPECT_EQ(Unicode::isGraphemeBoundary(text, offset), expected.count(offset) == 1)
                << Unicode::toUTF8(text) << " at " << offset;
        }
    }
}

}  // namespace
}  // namespace lirvex
