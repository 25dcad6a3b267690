/*
 * Tests how AnnotationAnchor::make cuts a quote, its prefix and suffix context and its line number
 * out of UTF-16 text, and when it refuses a range. It also covers the anchor types' copy helpers,
 * equality that ignores Unicode normalization differences, the bounds that
 * AnnotationRegionAnchor::isWellFormed accepts, and the JSON forms of all three anchor kinds. The
 * expected values here state the contract the anchor code must keep.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace lirvex {
namespace {

TEST(AnnotationAnchorTest, CutsQuoteContextAndLine) {
    auto anchor = AnnotationAnchor::make(u"ab\ncd", 3, 2);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->quote, "cd");
    EXPECT_EQ(anchor->prefix, "ab\n");
    EXPECT_EQ(anchor->suffix, "");
    EXPECT_EQ(anchor->line, 2);
    EXPECT_EQ(anchor->location, 3);
    EXPECT_EQ(anchor->length, 2);
    EXPECT_EQ(anchor->endLocation(), 5);
    EXPECT_FALSE(anchor->page);
    EXPECT_FALSE(anchor->container);

    // A 40-unit quote at 100 in a long ASCII text has 32 units of context on each side.
    std::u16string text;
    // Plain ASCII keeps UTF-16 units and UTF-8 bytes one to one, so substr offsets compare
    // directly after conversion. The prefix runs from 100 - 32 = 68, and the suffix starts at 100
    // + 40 = 140.
    for (int i = 0; i < 300; ++i) text.push_back(static_cast<char16_t>(u'a' + i % 26));
    auto wide = AnnotationAnchor::make(text, 100, 40);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->prefix, Unicode::toUTF8(text.substr(68, 32)));
    EXPECT_EQ(wide->suffix, Unicode::toUTF8(text.substr(140, 32)));
    EXPECT_EQ(wide->quote, Unicode::toUTF8(text.substr(100, 40)));

    auto atStart = AnnotationAnchor::make(u"hello world", 0, 5);
    ASSERT_TRUE(atStart);
    EXPECT_EQ(atStart->prefix, "");
    EXPECT_EQ(atStart->suffix, " world");

    // CR LF counts as one break.
    auto crlf = AnnotationAnchor::make(u"a\r\nb\rc", 5, 1);
    ASSERT_TRUE(crlf);
    // Location 5 of "a\r\nb\rc" is "c". The "\r\n" and the lone "\r" before it make two breaks, so
    // the line is 3. If CR LF counted as two breaks, the line would be 4.
    EXPECT_EQ(crlf->line, 3);
}

// Every case must produce no anchor rather than a clamped one. That covers empty, negative,
// overflowing and out-of-range spans, and any start, end or 32-unit context edge that falls inside
// a surrogate pair, a combining sequence or a two-scalar flag.
TEST(AnnotationAnchorTest, RefusesRangesThatCannotBeCutCleanly) {
    const std::u16string emoji = u"\U0001F600";  // two units
    std::u16string emojiThenText = emoji + std::u16string(40, u'x');
    struct Case {
        const char* name;
        std::u16string text;
        std::int64_t location, length;
    };
    const Case cases[] = {
        {"empty length", u"abc", 1, 0},
        {"negative location", u"abc", -1, 2},
        {"negative length", u"abc", 1, -1},
        {"past the end", u"abc", 2, 2},
        {"huge length", u"abc", 1, std::numeric_limits<std::int64_t>::max()},
        {"location splits a surrogate pair", u"a" + emoji + u"b", 2, 1},
        {"end splits a surrogate pair", u"a" + emoji + u"b", 0, 2},
        {"end inside a combining sequence", u"ae\u0301b", 1, 1},
        {"inside a flag", u"\U0001F1E8\U0001F1F3", 0, 2},
        // The prefix window would start at unit 1, inside the emoji at units 0-1.
        {"prefix window splits an emoji", emojiThenText, 33, 2},
        // The suffix window would end at unit 34 of a text whose emoji spans 33-34.
        {"suffix window splits an emoji", std::u16string(2, u'x') + std::u16string(31, u'y') + emoji + u"z", 0, 2},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(AnnotationAnchor::make(c.text, c.location, c.length)) << c.name;
    }
    // Whole characters around the same emoji are fine.
    auto whole = AnnotationAnchor::make(u"a" + emoji + u"b", 1, 2);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->quote, "\U0001F600");
    // At location 34 the prefix window starts at 34 - 32 = 2, just after the emoji at units 0-1,
    // so the cut is clean. Location 33, refused above, would start the window at 1.
    EXPECT_TRUE(AnnotationAnchor::make(emojiThenText, 34, 2));
}

TEST(AnnotationAnchorTest, CopiesAndEquality) {
    auto anchor = *AnnotationAnchor::make(u"one two three", 4, 3);
    // Clearing the page and container with nullopt gives back a value equal to the original
    // anchor. The original still differs from the paged copy, so onPage and inContainer leave it
    // unchanged.
    auto paged = anchor.onPage(3).inContainer("cell-1");
    EXPECT_EQ(paged.page, 3);
    EXPECT_EQ(paged.container, "cell-1");
    EXPECT_NE(paged, anchor);
    auto cleared = paged.onPage(std::nullopt).inContainer(std::nullopt);
    EXPECT_EQ(cleared, anchor);

    // Canonically equivalent texts are equal: é precomposed and decomposed.
    AnnotationAnchor composed = anchor, decomposed = anchor;
    // These bytes are é as one code point and as e plus a combining acute. Equality treats them as
    // equal. The upper-case form then shows that the comparison still respects case.
    composed.quote = "caf\xC3\xA9";
    decomposed.quote = "cafe\xCC\x81";
    EXPECT_EQ(composed, decomposed);
    decomposed.quote = "CAF\xC3\x89";
    EXPECT_NE(composed, decomposed);

    AnnotationElementAnchor element{
        AnnotationElementAnchor::Host::notebook, "cell/3", "Cell 3", 10.0, std::nullopt, "thumbs/a.png", "811c9dc5"};
    auto moved = element.relocated("cell/4", "Cell 4");
    EXPECT_EQ(moved.path, "cell/4");
    EXPECT_EQ(moved.label, "Cell 4");
    EXPECT_EQ(moved.relocated("cell/3", "Cell 3"), element);
    // A NaN width makes the element unequal even to itself, so the width is compared as a plain
    // double.
    AnnotationElementAnchor withNaN = element;
    withNaN.width = std::nan("");
    EXPECT_NE(withNaN, withNaN);
}

TEST(AnnotationAnchorTest, RegionWellFormedness) {
    struct Case {
        AnnotationRegionAnchor region;
        bool wellFormed;
    };
    auto region = [](double x, double width, std::optional<double> scroll = std::nullopt,
                     std::optional<std::int64_t> page = std::nullopt) {
        return AnnotationRegionAnchor{"shots/1.png", x, 0.2, width, 0.3, scroll, page};
    };
    // With x at 0.5, a width of 0.5001 ends at 1.0001 and passes, while 0.50011 ends at 1.00011
    // and fails. The right edge may therefore overshoot 1 by about 0.0001. Zero width, a negative
    // x, scroll above 1, page 0 and NaN are all refused.
    const Case cases[] = {
        {region(0.5, 0.5001), true},
        {region(0.5, 0.50011), false},
        {region(0.5, 0), false},
        {region(0, 1), true},
        {region(-0.01, 0.5), false},
        {region(0.2, 0.2, 1.0, 1), true},
        {region(0.2, 0.2, 1.01), false},
        {region(0.2, 0.2, std::nullopt, 0), false},
        {region(std::nan(""), 0.2), false},
        {region(0.2, std::nan("")), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.region.isWellFormed(), c.wellFormed) << c.region.x << " " << c.region.width;
    }
}

// A null page or container decodes the same as an absent one. The writer omits both when unset,
// sorts keys and escapes "/" as "\/".
TEST(AnnotationAnchorTest, JSONCoding) {
    // Only the six required keys: page and container absent, and not written back.
    auto json = nlohmann::json::parse(R"({"quote":"q","location":4,"length":1,"prefix":"p","suffix":"s","line":2})");
    auto anchor = json.get<AnnotationAnchor>();
    EXPECT_FALSE(anchor.page);
    EXPECT_FALSE(anchor.container);
    EXPECT_EQ(JSONWriter::write(nlohmann::json(anchor)),
              R"({"length":1,"line":2,"location":4,"prefix":"p","quote":"q","suffix":"s"})");
    auto withNulls = nlohmann::json::parse(
        R"({"quote":"q","location":4,"length":1,"prefix":"p","suffix":"s","line":2,"page":null,"container":null})");
    EXPECT_EQ(withNulls.get<AnnotationAnchor>(), anchor);
    auto paged = anchor.onPage(7).inContainer("c/1");
    EXPECT_EQ(nlohmann::json(paged).get<AnnotationAnchor>(), paged);

    // Only host, path and label are set. Unset optional fields are left out of the JSON rather
    // than written as null.
    AnnotationElementAnchor element{AnnotationElementAnchor::Host::delimitedTable,
                                    "r2/c3",
                                    "B3",
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt};
    EXPECT_EQ(JSONWriter::write(nlohmann::json(element)), R"({"host":"delimitedTable","label":"B3","path":"r2\/c3"})");
    EXPECT_EQ(nlohmann::json(element).get<AnnotationElementAnchor>(), element);

    AnnotationRegionAnchor region{"shots/a.png", 0.25, 0, 0.5, 1, std::nullopt, 2};
    EXPECT_EQ(JSONWriter::write(nlohmann::json(region)),
              R"({"height":1,"page":2,"screenshotRelativePath":"shots\/a.png","width":0.5,"x":0.25,"y":0})");
    EXPECT_EQ(nlohmann::json(region).get<AnnotationRegionAnchor>(), region);

    // The rejected inputs are a missing line, a location given as a string, a fractional location,
    // a null quote, and an array instead of an object.
    const char* bad[] = {
        R"({"quote":"q","location":4,"length":1,"prefix":"p","suffix":"s"})",
        R"({"quote":"q","location":"4","length":1,"prefix":"p","suffix":"s","line":2})",
        R"({"quote":"q","location":4.5,"length":1,"prefix":"p","suffix":"s","line":2})",
        R"({"quote":null,"location":4,"length":1,"prefix":"p","suffix":"s","line":2})",
        R"([1])",
    };
    for (const char* text : bad) {
        EXPECT_THROW(nlohmann::json::parse(text).get<AnnotationAnchor>(), AnnotationDecodingError) << text;
    }
    // Host names match case-sensitively, and an element without a label is refused. The region
    // case lacks its height.
    EXPECT_THROW(nlohmann::json::parse(R"({"host":"HTML","path":"p","label":"l"})").get<AnnotationElementAnchor>(),
                 AnnotationDecodingError);
    EXPECT_THROW(nlohmann::json::parse(R"({"host":"html","path":"p"})").get<AnnotationElementAnchor>(),
                 AnnotationDecodingError);
    EXPECT_THROW(
        nlohmann::json::parse(R"({"screenshotRelativePath":"s","x":0,"y":0,"width":1})").get<AnnotationRegionAnchor>(),
        AnnotationDecodingError);
    EXPECT_EQ(fromRawValue<AnnotationElementAnchor::Host>("notebook"), AnnotationElementAnchor::Host::notebook);
    EXPECT_FALSE(fromRawValue<AnnotationElementAnchor::Host>("Notebook"));
}

}  // namespace
}  // namespace lirvex
