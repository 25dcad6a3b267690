/*
 * Checks the native readers for answers the page returns: scroll landings, anchor observations,
 * selection references, visible context, viewport rectangles and rich render results. Each reader
 * takes a CanvasBridgeValue or JSON text and refuses the whole answer when a required member is
 * missing or wrong, while optional members that fail to read become absent on their own. Most of
 * these types also write themselves back through value() or jsonText() and read that form again
 * unchanged. Their nlohmann::json conversions leave absent optionals out and throw
 * CanvasBridgeDecodingError on wrong kinds, where fromValue would have accepted or degraded.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// A fixture that is not JSON records a failure and yields null, so the test goes on and the reader
// under test simply sees null.
CanvasBridgeValue resultValue(const std::string& json) {
    auto value = CanvasBridgeValue::json(json);
    if (!value) ADD_FAILURE() << "fixture is not JSON: " << json;
    return value.value_or(CanvasBridgeValue::null());
}

// landed and exact count only for true or the number 1, with 1.0 the same number; 2 and the string
// "true" do not count, extra members are ignored, and an answer that is not an object gives both
// false.
TEST(CanvasScrollLandingTest, OnlyTrueOrOneCounts) {
    struct Row {
        const char* answer;
        bool landed;
        bool exact;
    };
    const Row rows[] = {
        {R"({"landed":true,"exact":1})", true, true},
        {R"({"landed":2,"exact":"true"})", false, false},
        {R"({"landed":1.0,"exact":false,"cancelled":true})", true, false},
        {R"({"landed":null})", false, false},
        {R"({})", false, false},
        {R"("true")", false, false},
        {R"([true,true])", false, false},
        {R"(null)", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CanvasScrollLanding::fromValue(resultValue(row.answer)), (CanvasScrollLanding{row.landed, row.exact}))
            << row.answer;
    }
}

// Numbers in the answer arrive sometimes as JSON numbers and sometimes as decimal strings, and the
// extra member has no field to land in.
const char* observedAnswer =
    R"({"status":"observed","webContentEpoch":"18446744073709551615","renderToken":9,"observationRequestID":"4",)"
    R"("blockLine":12,"domUTF16Offset":"3","anchorKey":"b1-0","segmentID":"s2","segmentUTF16Length":40,)"
    R"("segmentDigest":"4294967295","viewportBaseline":"-12.5","extra":[1]})";

// Starts from the valid answer and either replaces one member with the given JSON or, when member
// is null, removes it, so each row changes exactly one thing.
std::optional<CanvasAnchorObservationPayload> observedWith(const std::string& key, const char* member) {
    auto payload = CanvasBridgePayload::fromValue(resultValue(observedAnswer));
    if (member) {
        payload->set(key, resultValue(member));
    } else {
        payload->fields.erase(key);
    }
    return CanvasAnchorObservationPayload::fromValue(payload->value());
}

// The string "18446744073709551615" reads as the full unsigned 64-bit maximum, "-12.5" reads as a
// double, and the extra member is dropped.
TEST(CanvasAnchorObservationTest, ReadsAnObservedAnchor) {
    auto observation = CanvasAnchorObservationPayload::fromValue(resultValue(observedAnswer));
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(*observation, (CanvasAnchorObservationPayload{
                                .webContentEpoch = 18446744073709551615u,
                                .renderToken = 9,
                                .observationRequestID = 4,
                                .blockLine = 12,
                                .domUTF16Offset = 3,
                                .anchorKey = "b1-0",
                                .segmentID = "s2",
                                .segmentUTF16Length = 40,
                                .segmentDigest = 4294967295u,
                                .viewportBaseline = -12.5,
                            }));
    // Written back and read again: the same payload.
    EXPECT_EQ(observation->value(),
              resultValue(R"({"status":"observed","webContentEpoch":"18446744073709551615","renderToken":"9",)"
                          R"("observationRequestID":"4","blockLine":12,"domUTF16Offset":3,"viewportBaseline":-12.5,)"
                          R"("anchorKey":"b1-0","segmentID":"s2","segmentUTF16Length":40,"segmentDigest":4294967295})"));
    // The written form puts webContentEpoch, renderToken and observationRequestID as decimal
    // strings and the other fields as numbers; reading it again gives an equal payload.
    EXPECT_EQ(CanvasAnchorObservationPayload::fromValue(observation->value()), observation);
}

// status must be the lowercase text "observed" (stale, empty and Observed are refused), blockLine
// must be positive, domUTF16Offset must not be negative, and viewportBaseline must be finite, so
// the strings "inf" and "nan" are refused even though they parse as doubles.
TEST(CanvasAnchorObservationTest, RequiredMembersRefuseTheWholeAnswer) {
    struct Row {
        const char* key;
        const char* member;  // null: removed
    };
    const Row rows[] = {
        {"status", R"("stale")"}, {"status", R"("empty")"}, {"status", R"("Observed")"}, {"status", nullptr},
        {"webContentEpoch", R"("-1")"}, {"renderToken", nullptr}, {"observationRequestID", R"("x")"},
        {"blockLine", "0"}, {"blockLine", "-3"}, {"blockLine", nullptr}, {"domUTF16Offset", "-1"},
        {"viewportBaseline", R"("inf")"}, {"viewportBaseline", R"("nan")"}, {"viewportBaseline", "null"},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(observedWith(row.key, row.member).has_value()) << row.key << " = " << (row.member ? row.member : "removed");
    }
    // An answer that is not an object is refused whatever it holds.
    for (const char* answer : {"{}", "[]", "null", R"("observed")"}) {
        EXPECT_FALSE(CanvasAnchorObservationPayload::fromValue(resultValue(answer)).has_value()) << answer;
    }
}

// Optional members fail alone: a digest of 4294967296, which is 2^32, becomes absent, a numeric
// anchorKey and a null segmentID are absent, and segmentUTF16Length is read leniently, so the
// string "-4" gives -4 while an object gives absent.
TEST(CanvasAnchorObservationTest, OptionalMembersDegradeToAbsent) {
    auto digestTooLarge = observedWith("segmentDigest", "4294967296");
    ASSERT_TRUE(digestTooLarge.has_value());
    EXPECT_FALSE(digestTooLarge->segmentDigest.has_value());
    auto numericKey = observedWith("anchorKey", "7");
    ASSERT_TRUE(numericKey.has_value());
    EXPECT_FALSE(numericKey->anchorKey.has_value());
    auto segmentNull = observedWith("segmentID", "null");
    ASSERT_TRUE(segmentNull.has_value());
    EXPECT_FALSE(segmentNull->segmentID.has_value());
    auto lengthText = observedWith("segmentUTF16Length", R"("-4")");
    ASSERT_TRUE(lengthText.has_value());
    EXPECT_EQ(lengthText->segmentUTF16Length, -4);  // no range check
    auto lengthUnreadable = observedWith("segmentUTF16Length", R"({})");
    ASSERT_TRUE(lengthUnreadable.has_value());
    EXPECT_FALSE(lengthUnreadable->segmentUTF16Length.has_value());
}

TEST(CanvasSelectionReferenceTest, DecodesAndWritesBack) {
    struct Row {
        const char* json;
        std::optional<CanvasSelectionReference> expected;
    };
    // text is required and must be a string; start and end accept only integral numbers or
    // booleans, so 3.5 and "3" are absent while true gives 1, and text that fails to parse gives
    // no reference at all.
    const Row rows[] = {
        {R"({"text":"abc","start":3,"end":null})", CanvasSelectionReference{.text = "abc", .start = 3, .end = std::nullopt}},
        {R"({"text":"abc","start":3.5,"end":true})", CanvasSelectionReference{.text = "abc", .start = std::nullopt, .end = 1}},
        {R"({"text":"","start":"3"})", CanvasSelectionReference{.text = "", .start = std::nullopt, .end = std::nullopt}},
        {R"({"text":5})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(["abc"])", std::nullopt},
        {R"({"text":"abc")", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(CanvasSelectionReference::fromJSON(row.json), row.expected) << row.json;

    CanvasSelectionReference reference{.text = "a/b", .start = 2, .end = std::nullopt};
    // jsonText sorts its keys and writes an absent end as null rather than leaving it out.
    EXPECT_EQ(reference.jsonText(), R"({"end":null,"start":2,"text":"a/b"})");
    EXPECT_EQ(CanvasSelectionReference::fromJSON(*reference.jsonText()), reference);
}

// fromJSON never fails: absent text, non-JSON text and non-objects all give the default with both
// members absent, and each member is dropped alone when it is not an integral number or not a
// string.
TEST(CanvasVisibleContextTest, NeverFails) {
    struct Row {
        std::optional<std::string> json;
        CanvasVisibleContext expected;
    };
    const Row rows[] = {
        {std::nullopt, {}},
        {"null", {}},
        {"[]", {}},
        {"not json", {}},
        {R"({"line":12})", {.line = 12, .heading = std::nullopt}},
        {R"({"line":"12","heading":"引言"})", {.line = std::nullopt, .heading = "引言"}},
        {R"({"line":1.5,"heading":3})", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(CanvasVisibleContext::fromJSON(row.json), row.expected) << row.json.value_or("absent");
    CanvasVisibleContext context{.line = 4, .heading = std::nullopt};
    // The heading is written as null when absent, and that form reads back to an equal context.
    EXPECT_EQ(context.jsonText(), R"({"heading":null,"line":4})");
    EXPECT_EQ(CanvasVisibleContext::fromJSON(context.jsonText()), context);
}

TEST(CanvasViewportRectTest, ListsOfFourNumbers) {
    using Rects = std::vector<CanvasViewportRect>;
    struct Row {
        const char* json;
        std::optional<Rects> expected;
    };
    // An inner array whose length is not four is skipped, so [[1,2]] gives an empty list, yet an
    // empty outer array is absent, and a four-element row with a string or null refuses the whole
    // list; booleans read as 1 and 0.
    const Row rows[] = {
        {"[[1,2,3,4],[5,6]]", Rects{{1, 2, 3, 4}}},
        {"[[0.5,-2,true,false]]", Rects{{0.5, -2, 1, 0}}},
        {"[[1,2]]", Rects{}},
        {"[]", std::nullopt},
        {R"([[1,2,3,4],[1,"2",3,4]])", std::nullopt},
        {R"([{"x":1,"y":2,"width":3,"height":4}])", std::nullopt},
        {"[[1,2,3,null]]", std::nullopt},
        {"{}", std::nullopt},
        {"[[1,2,3,4]", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(CanvasViewportRect::list(row.json), row.expected) << row.json;
}

TEST(CanvasRichRenderResultTest, MarkupWithOptionalViewBoxAndBackground) {
    struct Row {
        const char* answer;
        std::optional<CanvasRichRenderResult> expected;
    };
    // html is required and must be a string; a viewBox missing a member, or null, is absent
    // without refusing the result, width true reads as 1, and a background that is not a string
    // becomes absent.
    const Row rows[] = {
        {R"({"html":"<svg/>","viewBox":{"minX":0,"minY":-1.5,"width":true,"height":20},"background":"#fff"})",
         CanvasRichRenderResult{.html = "<svg/>", .viewBox = CanvasRichViewBox{0, -1.5, 1, 20}, .background = "#fff"}},
        {R"({"html":"<svg/>","viewBox":{"minX":0,"minY":0,"width":10},"background":null})",
         CanvasRichRenderResult{.html = "<svg/>", .viewBox = std::nullopt, .background = std::nullopt}},
        {R"({"html":"<span/>","viewBox":null,"background":7})",
         CanvasRichRenderResult{.html = "<span/>", .viewBox = std::nullopt, .background = std::nullopt}},
        {R"({"html":null})", std::nullopt},
        {R"({"viewBox":{"minX":0,"minY":0,"width":1,"height":1}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("<svg/>")", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(CanvasRichRenderResult::fromValue(resultValue(row.answer)), row.expected) << row.answer;

    CanvasRichRenderResult result{.html = "<b>x</b>", .viewBox = CanvasRichViewBox{1, 2, 3, 4}, .background = std::nullopt};
    // value() writes an absent background as null and the view box as an object with minX, minY,
    // width and height.
    EXPECT_EQ(result.value(),
              resultValue(R"({"html":"<b>x</b>","viewBox":{"minX":1,"minY":2,"width":3,"height":4},"background":null})"));
    EXPECT_EQ(CanvasRichRenderResult::fromValue(result.value()), result);
    // A view box on its own needs all four members as numbers; a string "0" for minX refuses it.
    EXPECT_FALSE(CanvasRichViewBox::fromValue(resultValue(R"({})")).has_value());
    EXPECT_FALSE(CanvasRichViewBox::fromValue(resultValue(R"({"minX":"0","minY":0,"width":1,"height":1})")).has_value());
}

// The nlohmann forms leave absent optionals out, so an empty visible context encodes as {}, and
// they write the observation tokens as plain numbers, unlike the decimal strings of value().
TEST(CanvasPageResultsTest, KeyedFormsLeaveAbsentOptionalsOut) {
    CanvasAnchorObservationPayload observation{.webContentEpoch = 1, .renderToken = 2, .observationRequestID = 3,
                                               .blockLine = 4, .domUTF16Offset = 5, .anchorKey = std::nullopt,
                                               .segmentID = std::nullopt, .segmentUTF16Length = std::nullopt,
                                               .segmentDigest = 6,
                                               .viewportBaseline = 7.5};
    nlohmann::json coded = observation;
    EXPECT_EQ(coded, nlohmann::json::parse(R"({"webContentEpoch":1,"renderToken":2,"observationRequestID":3,)"
                                           R"("blockLine":4,"domUTF16Offset":5,"segmentDigest":6,"viewportBaseline":7.5})"));
    EXPECT_EQ(coded.get<CanvasAnchorObservationPayload>(), observation);

    CanvasRichRenderResult result{.html = "h", .viewBox = CanvasRichViewBox{0, 0, 1, 2}, .background = std::nullopt};
    coded = result;
    EXPECT_EQ(coded, nlohmann::json::parse(R"({"html":"h","viewBox":{"minX":0,"minY":0,"width":1,"height":2}})"));
    EXPECT_EQ(coded.get<CanvasRichRenderResult>(), result);

    coded = CanvasVisibleContext{};
    EXPECT_EQ(coded, nlohmann::json::object());
    coded = CanvasSelectionReference{.text = "t", .start = std::nullopt, .end = 9};
    EXPECT_EQ(coded, nlohmann::json::parse(R"({"text":"t","end":9})"));
    EXPECT_EQ(coded.get<CanvasSelectionReference>(), (CanvasSelectionReference{.text = "t", .start = std::nullopt, .end = 9}));
    coded = CanvasScrollLanding{true, false};
    EXPECT_EQ(coded, nlohmann::json::parse(R"({"landed":true,"exact":false})"));
    coded = CanvasViewportRect{1, 2, 3, 4};
    EXPECT_EQ(coded.get<CanvasViewportRect>(), (CanvasViewportRect{1, 2, 3, 4}));

    // Decoding through nlohmann is stricter than fromValue: landed 1 throws though fromValue
    // counted it, a string start throws though fromJSON made it absent, and a 2^32 digest throws
    // though fromValue degraded it.
    EXPECT_THROW(nlohmann::json::parse(R"({"landed":1,"exact":false})").get<CanvasScrollLanding>(), CanvasBridgeDecodingError);
    EXPECT_THROW(nlohmann::json::parse(R"({"text":"t","start":"1"})").get<CanvasSelectionReference>(), CanvasBridgeDecodingError);
    EXPECT_THROW(nlohmann::json::parse(R"({"webContentEpoch":1,"renderToken":2,"observationRequestID":3,"blockLine":4,)"
                                       R"("domUTF16Offset":5,"segmentDigest":4294967296,"viewportBaseline":0})")
                     .get<CanvasAnchorObservationPayload>(),
                 CanvasBridgeDecodingError);
}

}  // namespace
}  // namespace lirvex
