/*
 * Reads and writes the task-checkbox toggle message. fromPayload takes the line, checked,
 * anchorKey and then the version gate, and returns absent at the first member that is missing or
 * malformed. payload() starts from the gate's fields and adds the other three.
 */
#include "LirvexCore/canvas/CanvasTaskMessage.h"

namespace lirvex {

std::optional<CanvasTaskMessage> CanvasTaskMessage::fromPayload(const CanvasBridgePayload& payload) {
    auto line = payload.int64("line");
    if (!line) return std::nullopt;
    auto checked = payload.boolean("checked");
    if (!checked) return std::nullopt;
    auto anchorKey = payload.string("anchorKey");
    if (!anchorKey) return std::nullopt;
    auto gate = CanvasBridgeVersionGate::fromPayload(payload);
    if (!gate) return std::nullopt;
    return CanvasTaskMessage{.versionGate = *gate, .anchorKey = std::move(*anchorKey), .line = *line, .checked = *checked};
}

CanvasBridgePayload CanvasTaskMessage::payload() const {
    CanvasBridgePayload body(versionGate.payloadFields());
    // The line travels as a double, which holds integers exactly only up to 2^53 in magnitude.
    body.set("line", CanvasBridgeValue::number(static_cast<double>(line)));
    body.set("checked", CanvasBridgeValue::boolean(checked));
    body.set("anchorKey", CanvasBridgeValue::string(anchorKey));
    return body;
}

}  // namespace lirvex
