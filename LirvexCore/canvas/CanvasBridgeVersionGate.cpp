#include "LirvexCore/canvas/CanvasBridgeVersionGate.h"

namespace lirvex {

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

}  // namespace lirvex
