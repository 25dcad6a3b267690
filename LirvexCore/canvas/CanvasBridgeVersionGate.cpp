/*
 * Converts a version gate between its flat page-message form and its keyed JSON form, and judges a
 * gate against what native code currently holds. fromPayload and payloadFields are the two halves
 * of the page road. The gate goes out with its 64-bit values as decimal text and comes back
 * through the lenient readers, which take that text as well as numbers. The keyed
 * to_json/from_json forms nest the document epoch and keep numbers as JSON numbers.
 */
#include "LirvexCore/canvas/CanvasBridgeVersionGate.h"

#include "LirvexCore/canvas/CanvasBridgeReading.h"

#include <nlohmann/json.hpp>

namespace lirvex {

// Reads the members in a fixed order and returns absent at the first one that is missing or
// unreadable, so one bad member rejects the whole gate.
std::optional<CanvasBridgeVersionGate> CanvasBridgeVersionGate::fromPayload(const CanvasBridgePayload& payload) {
    auto mutationToken = payload.uint64(Key::mutationToken);
    if (!mutationToken) return std::nullopt;
    auto documentID = payload.string(Key::documentID);
    if (!documentID) return std::nullopt;
    auto loadEpoch = payload.uint64(Key::documentLoadEpoch);
    if (!loadEpoch) return std::nullopt;
    auto webContentEpoch = payload.uint64(Key::webContentEpoch);
    if (!webContentEpoch) return std::nullopt;
    auto baseRenderToken = payload.uint64(Key::baseRenderToken);
    if (!baseRenderToken) return std::nullopt;
    return CanvasBridgeVersionGate{
        .mutationToken = *mutationToken,
        .document = {.documentID = std::move(*documentID), .loadEpoch = *loadEpoch},
        .webContentEpoch = *webContentEpoch,
        .baseRenderToken = *baseRenderToken,
    };
}

CanvasBridgeValue::Object CanvasBridgeVersionGate::payloadFields() const {
    // Decimal text: a JSON number (a double) cannot carry every 64-bit value to the page and back.
    auto decimal = [](std::uint64_t value) { return CanvasBridgeValue::string(std::to_string(value)); };
    CanvasBridgeValue::Object fields;
    fields.emplace(Key::mutationToken, decimal(mutationToken));
    fields.emplace(Key::documentID, CanvasBridgeValue::string(document.documentID));
    fields.emplace(Key::documentLoadEpoch, decimal(document.loadEpoch));
    fields.emplace(Key::webContentEpoch, decimal(webContentEpoch));
    fields.emplace(Key::baseRenderToken, decimal(baseRenderToken));
    return fields;
}

// The document check runs first, since the epochs mean something only within one loaded document.
// The gate's page epoch must equal both the published epoch and the live one, so every gate fails
// while the live page is newer than the published receipt. With published 7 and live 8, a gate at
// 7 fails as liveWebContentEpoch and a gate at 8 fails as webContentEpoch.
std::optional<CanvasBridgeStaleReason> CanvasBridgeVersionExpectation::staleReason(const CanvasBridgeVersionGate& gate) const {
    if (!(gate.document == document)) return CanvasBridgeStaleReason::documentEpoch;
    if (gate.webContentEpoch != webContentEpoch) return CanvasBridgeStaleReason::webContentEpoch;
    if (gate.webContentEpoch != liveWebContentEpoch) return CanvasBridgeStaleReason::liveWebContentEpoch;
    if (gate.baseRenderToken != baseRenderToken) return CanvasBridgeStaleReason::baseRenderToken;
    return std::nullopt;
}

void to_json(nlohmann::json& out, const CanvasBridgeDocumentEpoch& epoch) {
    out = nlohmann::json{{"documentID", epoch.documentID}, {"loadEpoch", epoch.loadEpoch}};
}

void from_json(const nlohmann::json& in, CanvasBridgeDocumentEpoch& epoch) {
    epoch = {.documentID = canvas_detail::requiredString(in, "documentID"), .loadEpoch = canvas_detail::requiredInteger<std::uint64_t>(in, "loadEpoch")};
}

void to_json(nlohmann::json& out, const CanvasBridgeVersionGate& gate) {
    out = nlohmann::json{{"mutationToken", gate.mutationToken}, {"document", gate.document},
                         {"webContentEpoch", gate.webContentEpoch}, {"baseRenderToken", gate.baseRenderToken}};
}

// Decodes into a local and assigns only after every member has been read, so a throw partway
// through leaves `gate` as it was.
void from_json(const nlohmann::json& in, CanvasBridgeVersionGate& gate) {
    CanvasBridgeVersionGate decoded;
    decoded.mutationToken = canvas_detail::requiredInteger<std::uint64_t>(in, "mutationToken");
    canvas_detail::requiredMember(in, "document").get_to(decoded.document);
    decoded.webContentEpoch = canvas_detail::requiredInteger<std::uint64_t>(in, "webContentEpoch");
    decoded.baseRenderToken = canvas_detail::requiredInteger<std::uint64_t>(in, "baseRenderToken");
    gate = std::move(decoded);
}

// Writes the case's text from its RawValueTable, for example liveWebContentEpoch as
// "liveWebContentEpoch"; from_json reads that same text back.
void to_json(nlohmann::json& out, CanvasBridgeStaleReason reason) { out = std::string(rawValue(reason)); }

void from_json(const nlohmann::json& in, CanvasBridgeStaleReason& reason) {
    reason = canvas_detail::rawValueFromJSON<CanvasBridgeStaleReason>(in, "过期原因");
}

}  // namespace lirvex
