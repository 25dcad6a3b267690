/*
 * Tests the version gate that decides whether a canvas bridge call still matches the document,
 * page content and render it was made for. A CanvasBridgeVersionExpectation holds the current
 * document epoch, the published and live web content epochs and the base render token. staleReason
 * compares a gate against these in a fixed order and names the first mismatch, and accepts must
 * agree with it. The later tests cover the stale reasons' raw names and the gate's two encodings:
 * the flat five-member wire payload, which is read leniently, and the nested keyed JSON form.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace lirvex {
namespace {

// The published epoch 2 and the live epoch 3 differ here, so no gate can pass this expectation: a
// gate carries one web content epoch, and whichever of the two it matches, it fails the other
// check.
const CanvasBridgeVersionExpectation gateExpectation{
    .document = {.documentID = "doc", .loadEpoch = 5},
    .webContentEpoch = 2,
    .liveWebContentEpoch = 3,
    .baseRenderToken = 40,
};

// A gate that differs from the expectation where a row says so; the live epoch is matched by
// default because it is the one a current gate must carry to pass the third check.
CanvasBridgeVersionGate gateWith(std::string documentID, std::uint64_t loadEpoch, std::uint64_t webContentEpoch,
                                 std::uint64_t baseRenderToken, std::uint64_t mutationToken = 1) {
    // The mutation token defaults to 1 and, as the rows below show, takes no part in the
    // comparison.
    return {.mutationToken = mutationToken,
            .document = {.documentID = std::move(documentID), .loadEpoch = loadEpoch},
            .webContentEpoch = webContentEpoch,
            .baseRenderToken = baseRenderToken};
}

TEST(CanvasBridgeVersionGateTest, FirstFailingCheckDecides) {
    using R = CanvasBridgeStaleReason;
    // A page content that is both published and live: the two epochs agree.
    CanvasBridgeVersionExpectation settled = gateExpectation;
    // With both epochs at 2, a gate with epoch 2 passes both the published and the live check, so
    // rows using settled isolate the other checks.
    settled.liveWebContentEpoch = settled.webContentEpoch;
    struct Row {
        const char* what;
        CanvasBridgeVersionExpectation expectation;
        CanvasBridgeVersionGate gate;
        std::optional<R> reason;
    };
    // Checks run in this order: document epoch, published epoch, live epoch, render token. For
    // example, load epoch 4, web epoch 9 and token 41 all differ, yet documentEpoch is reported
    // because it is checked first.
    const Row rows[] = {
        {"current", settled, gateWith("doc", 5, 2, 40), std::nullopt},
        {"only the mutation token differs", settled, gateWith("doc", 5, 2, 40, 999), std::nullopt},
        {"canonically equal identifier", {.document = {"caf\u00e9", 5}, .webContentEpoch = 2, .liveWebContentEpoch = 2, .baseRenderToken = 40},
         gateWith("cafe\u0301", 5, 2, 40), std::nullopt},
        {"other document and other token", settled, gateWith("other", 5, 2, 41), R::documentEpoch},
        {"other load epoch, everything else stale too", settled, gateWith("doc", 4, 9, 41), R::documentEpoch},
        {"published epoch differs", settled, gateWith("doc", 5, 9, 41), R::webContentEpoch},
        {"matches the published epoch but not the live one", gateExpectation, gateWith("doc", 5, 2, 40), R::liveWebContentEpoch},
        {"matches the live epoch but not the published one", gateExpectation, gateWith("doc", 5, 3, 40), R::webContentEpoch},
        {"base render token differs", settled, gateWith("doc", 5, 2, 39), R::baseRenderToken},
    };
    for (const auto& row : rows) {
        // Labels any failure below with the row's description.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.expectation.staleReason(row.gate), row.reason);
        // accepts is expected to be true only when staleReason gives no reason.
        EXPECT_EQ(row.expectation.accepts(row.gate), !row.reason.has_value());
    }
}

TEST(CanvasBridgeVersionGateTest, StaleReasonRawValues) {
    const char* names[] = {"documentEpoch", "webContentEpoch", "liveWebContentEpoch", "baseRenderToken"};
    // The order of allCases must match the names array, since the two are paired by index.
    auto reasons = allCases<CanvasBridgeStaleReason>();
    ASSERT_EQ(reasons.size(), 4u);
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        EXPECT_EQ(rawValue(reasons[i]), names[i]);
        EXPECT_EQ(fromRawValue<CanvasBridgeStaleReason>(names[i]), reasons[i]);
        nlohmann::json coded = reasons[i];
        EXPECT_EQ(coded, nlohmann::json(names[i]));
        EXPECT_EQ(coded.get<CanvasBridgeStaleReason>(), reasons[i]);
    }
    // Raw names are matched exactly, so a capitalized name gives no value; decoding an unknown
    // name from JSON throws rather than yielding nothing.
    EXPECT_FALSE(fromRawValue<CanvasBridgeStaleReason>("DocumentEpoch").has_value());
    EXPECT_THROW(nlohmann::json("stale").get<CanvasBridgeStaleReason>(), CanvasBridgeDecodingError);
}

TEST(CanvasBridgeVersionGateTest, ReadsTheFiveWireMembers) {
    // Members are read leniently: the mutation token as decimal text up to 2^64−1, an empty
    // document identifier, true as web content epoch 1 and the render token from the text "7". The
    // extra line member is ignored.
    const std::string full =
        R"({"mutationToken":"18446744073709551615","documentID":"","documentLoadEpoch":3,)"
        R"("webContentEpoch":true,"baseRenderToken":"7","line":12})";
    auto read = [](const std::string& json) {
        return CanvasBridgeVersionGate::fromPayload(*CanvasBridgePayload::fromValue(*CanvasBridgeValue::json(json)));
    };
    EXPECT_EQ(read(full), gateWith("", 3, 1, 7, 18446744073709551615u));

    struct Row {
        const char* key;
        const char* member;  // null: removed
    };
    const Row failing[] = {
        {"documentID", "7"}, {"documentID", "null"}, {"documentID", "[]"}, {"documentID", nullptr},
        {"mutationToken", nullptr}, {"mutationToken", "null"}, {"mutationToken", R"("-1")"},
        {"documentLoadEpoch", R"("x")"}, {"webContentEpoch", "{}"}, {"baseRenderToken", nullptr},
    };
    for (const auto& row : failing) {
        // A fresh payload for each row, so each row breaks exactly one member of the otherwise
        // readable full payload.
        auto payload = *CanvasBridgePayload::fromValue(*CanvasBridgeValue::json(full));
        if (row.member) {
            payload.set(row.key, *CanvasBridgeValue::json(row.member));
        } else {
            payload.fields.erase(row.key);
        }
        EXPECT_FALSE(CanvasBridgeVersionGate::fromPayload(payload).has_value()) << row.key << " = " << (row.member ? row.member : "removed");
    }
}

TEST(CanvasBridgeVersionGateTest, WireMembersAndKeyedForm) {
    auto zero = gateWith("doc-1", 0, 0, 0, 0);
    // payloadFields writes all five members, each number as decimal text, including a load epoch
    // of zero.
    EXPECT_EQ(CanvasBridgeValue::object(zero.payloadFields()),
              *CanvasBridgeValue::json(R"({"mutationToken":"0","documentID":"doc-1","documentLoadEpoch":"0",)"
                                       R"("webContentEpoch":"0","baseRenderToken":"0"})"));
    // 2^64−1 and 2^53+1 are beyond the integers a double holds exactly, so the round trip shows
    // neither value passes through a floating-point number.
    auto large = gateWith("文档", 18446744073709551615u, 9007199254740993u, 12, 4);
    EXPECT_EQ(CanvasBridgeVersionGate::fromPayload(CanvasBridgePayload(large.payloadFields())), large);

    // The keyed form nests the document and writes numbers as JSON numbers, unlike the wire
    // payload's decimal text.
    nlohmann::json coded = large;
    EXPECT_EQ(coded, nlohmann::json::parse(R"({"mutationToken":4,"document":{"documentID":"文档","loadEpoch":18446744073709551615},)"
                                           R"("webContentEpoch":9007199254740993,"baseRenderToken":12})"));
    EXPECT_EQ(coded.get<CanvasBridgeVersionGate>(), large);
    // A negative mutation token cannot be read as an unsigned token, so decoding throws; a
    // document without loadEpoch throws as well.
    EXPECT_THROW(nlohmann::json::parse(R"({"mutationToken":-1,"document":{"documentID":"d","loadEpoch":0},)"
                                       R"("webContentEpoch":0,"baseRenderToken":0})")
                     .get<CanvasBridgeVersionGate>(),
                 CanvasBridgeDecodingError);
    EXPECT_THROW(nlohmann::json::parse(R"({"documentID":"d"})").get<CanvasBridgeDocumentEpoch>(), CanvasBridgeDecodingError);

    // Canonically equal identifiers: equal gates, equal hashes.
    auto composed = gateWith("caf\u00e9", 1, 2, 3);
    auto decomposed = gateWith("cafe\u0301", 1, 2, 3);
    EXPECT_EQ(composed, decomposed);
    // Hashing must follow the canonical equality, so the composed and decomposed spellings hash
    // alike and hashed containers treat the two gates as one key.
    EXPECT_EQ(std::hash<CanvasBridgeVersionGate>{}(composed), std::hash<CanvasBridgeVersionGate>{}(decomposed));
}

}  // namespace
}  // namespace lirvex
