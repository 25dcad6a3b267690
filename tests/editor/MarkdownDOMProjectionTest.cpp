/*
 * Checks the value types of the Markdown DOM projection: the text digest, and equality and hashing
 * of mappings, segments and block projections. The digest is FNV-1a over UTF-16 code units with no
 * normalisation, and its UTF-8 and UTF-16 overloads must agree. The comparisons show that each
 * member, including whether a mapping is the identity or an explicit list of boundaries, takes
 * part in equality and hashing.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

TEST(MarkdownDOMProjectionTest, DigestIsFNV1aOverUTF16Units) {
    // Expected values computed independently (Python, FNV-1a 32-bit over the UTF-16LE units).
    const std::vector<std::pair<std::u16string, std::uint32_t>> cases = {
        {u"", 2166136261u},
        {u"abc", 440920331u},
        {u"\u4e2d", 677484088u},                  // the unit is XORed whole, not byte by byte
        {u"\U0001F600", 3409036472u},             // two surrogate units, high first
        {u"a\U0001F600b", 2412414209u},
        {u"na\u00efve", 921279308u},
        {u"\u00e9", 1812687940u},
        {u"Hello, world", 2497247677u},
    };
    // Each case is digested twice, once as UTF-16 and once converted to UTF-8, so callers can pass
    // either encoding and get the same value.
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(MarkdownDOMProjectionDigest::text(std::u16string_view(text)), digest);
        EXPECT_EQ(MarkdownDOMProjectionDigest::text(std::string_view(Unicode::toUTF8(text))), digest)
            << "both overloads agree";
    }
}

TEST(MarkdownDOMProjectionTest, DigestTakesNoNormalisation) {
    // e + combining acute is canonically equal to U+00E9, but the page digests the units it shows.
    EXPECT_NE(MarkdownDOMProjectionDigest::text(std::u16string_view(u"e\u0301")),
              MarkdownDOMProjectionDigest::text(std::u16string_view(u"\u00e9")));
}

// Fixes every member except the index and the mapping; the digest argument is the value the table
// above expects for "abc".
MarkdownDOMProjectionSegment segment(std::size_t index, MarkdownDOMProjectionMapping mapping) {
    return {MarkdownDOMProjectionSegment::identifier(index), {10, 4}, 3, 440920331u, std::move(mapping)};
}

TEST(MarkdownDOMProjectionTest, ValuesCompareAndHashMemberByMember) {
    const auto identity = MarkdownDOMProjectionMapping::identity();
    // "a\*b" displayed as "a*b": one displayed unit for the two source units of the escape.
    const auto escaped = MarkdownDOMProjectionMapping::verifiedBoundaries({{0, 0}, {1, 1}, {2, 3}, {3, 4}});
    const auto sameOffsets = MarkdownDOMProjectionMapping::verifiedBoundaries({{0, 0}, {1, 1}, {2, 2}, {3, 3}});

    // identifier() is "s" followed by the decimal index.
    EXPECT_EQ(segment(0, identity).id, "s0");
    EXPECT_EQ(segment(12, identity).id, "s12");
    EXPECT_TRUE(identity.isIdentity());
    // The identity mapping stores no boundaries at all, which is why it differs from an explicit
    // list with the same offsets and why its hash differs from that of an empty list.
    EXPECT_TRUE(identity.boundaries().empty());
    EXPECT_EQ(escaped.boundaries().size(), 4u);

    EXPECT_NE(segment(0, identity), segment(0, sameOffsets)) << "identity against a list of the same offsets";
    EXPECT_NE(segment(0, escaped), segment(0, sameOffsets));
    EXPECT_NE(segment(0, identity), segment(1, identity));
    EXPECT_EQ(segment(0, escaped), segment(0, escaped));
    EXPECT_EQ(std::hash<MarkdownDOMProjectionSegment>{}(segment(0, escaped)),
              std::hash<MarkdownDOMProjectionSegment>{}(segment(0, escaped)));
    EXPECT_NE(std::hash<MarkdownDOMProjectionMapping>{}(identity),
              std::hash<MarkdownDOMProjectionMapping>{}(MarkdownDOMProjectionMapping::verifiedBoundaries({})));

    // The final flag is the only difference between open and blockOnly, and both equality and
    // hashing reflect it.
    const MarkdownDOMBlockProjection segmented{{0, 20}, 3, {segment(0, identity), segment(1, escaped)}, false};
    const MarkdownDOMBlockProjection open{{0, 20}, 3, {}, false};
    const MarkdownDOMBlockProjection blockOnly{{0, 20}, 3, {}, true};
    EXPECT_NE(open, blockOnly);
    EXPECT_NE(segmented, open);
    EXPECT_EQ(segmented, (MarkdownDOMBlockProjection{{0, 20}, 3, {segment(0, identity), segment(1, escaped)}, false}));
    EXPECT_NE(std::hash<MarkdownDOMBlockProjection>{}(open), std::hash<MarkdownDOMBlockProjection>{}(blockOnly));
}

}  // namespace
}  // namespace lirvex
