#pragma once

// One message the reading page posted, typed by its channel. The reader application hands over
// the handler's name and the body; a name it does not know or a body that does not parse gives
// absent, silently, and the message is dropped.

#include "LirvexCore/canvas/CanvasBridgeChannel.h"
#include "LirvexCore/canvas/CanvasInteractionMessages.h"
#include "LirvexCore/canvas/CanvasRichContentMessage.h"
#include "LirvexCore/canvas/CanvasTaskMessage.h"

#include <optional>
#include <string_view>
#include <variant>

namespace lirvex {

struct CanvasBridgeInboundMessage {
    // In channel order.
    std::variant<CanvasScrollMessage, CanvasLinkMessage, CanvasAnnotationMessage, CanvasPaintMessage,
                 CanvasRichContentMessage, CanvasSelectionMessage, CanvasTaskMessage>
        message;

    // The handler name must be a channel's raw value exactly (case-sensitive).
    static std::optional<CanvasBridgeInboundMessage> fromChannelName(std::string_view channelName,
                                                                     const CanvasBridgePayload& payload);
    static std::optional<CanvasBridgeInboundMessage> fromChannel(CanvasBridgeChannel channel,
                                                                 const CanvasBridgePayload& payload);

    CanvasBridgeChannel channel() const;
    CanvasBridgePayload payload() const;

    friend bool operator==(const CanvasBridgeInboundMessage&, const CanvasBridgeInboundMessage&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::CanvasBridgeInboundMessage> {
    std::size_t operator()(const lirvex::CanvasBridgeInboundMessage& m) const;
};
