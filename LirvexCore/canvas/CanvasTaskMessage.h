#pragma once

// The page's report that the person ticked or cleared a task-list checkbox, with the versions the
// page held at that moment so a stale toggle can be refused.

#include "LirvexCore/canvas/CanvasBridgeChannel.h"
#include "LirvexCore/canvas/CanvasBridgeVersionGate.h"

#include <cstdint>
#include <optional>
#include <string>

namespace lirvex {

struct CanvasTaskMessage {
    static constexpr CanvasBridgeChannel channel = CanvasBridgeChannel::task;

    CanvasBridgeVersionGate versionGate;
    std::string anchorKey;   // data-lirvex-key of the top-level block holding the item; may be empty
    std::int64_t line = 0;   // the item's data-line as the page reports it, to be confirmed natively
    bool checked = false;    // the state the person gave the box

    // "line" (number, boolean or signed decimal text), "checked" (boolean, 0 or 1), "anchorKey"
    // (any string), then the gate's five members; absent at the first that is missing or malformed.
    static std::optional<CanvasTaskMessage> fromPayload(const CanvasBridgePayload& payload);
    CanvasBridgePayload payload() const;

    friend bool operator==(const CanvasTaskMessage& a, const CanvasTaskMessage& b) {
        return a.versionGate == b.versionGate && detail::sameText(a.anchorKey, b.anchorKey) && a.line == b.line &&
               a.checked == b.checked;
    }
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::CanvasTaskMessage> {
    std::size_t operator()(const lirvex::CanvasTaskMessage& m) const {
        return lirvex::ValueHasher()
            .add(std::hash<lirvex::CanvasBridgeVersionGate>{}(m.versionGate))
            .add(m.anchorKey)
            .add(m.line)
            .add(m.checked)
            .value();
    }
};
