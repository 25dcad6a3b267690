/*
 * Turns a handler name or channel plus a payload into the typed message of that channel. The name
 * is looked up among the channels' raw values, and the channel selects one message type in a
 * switch. That type's fromPayload builds the message, and the generic `wrap` lifts it into the
 * variant. channel() and payload() visit whichever alternative is held. The hash mixes the variant
 * index with the held message's own hash.
 */
#include "LirvexCore/canvas/CanvasBridgeInboundMessage.h"

namespace lirvex {
namespace {

// A body the type rejects becomes absent rather than an error, so the message is dropped.
template <CanvasBridgeInboundPayload T>
std::optional<CanvasBridgeInboundMessage> wrap(const CanvasBridgePayload& payload) {
    auto message = T::fromPayload(payload);
    if (!message) return std::nullopt;
    return CanvasBridgeInboundMessage{std::move(*message)};
}

}  // namespace

std::optional<CanvasBridgeInboundMessage> CanvasBridgeInboundMessage::fromChannelName(std::string_view channelName,
                                                                                       const CanvasBridgePayload& payload) {
    auto channel = fromRawValue<CanvasBridgeChannel>(channelName);
    // An unknown handler name gives absent before any payload reading.
    if (!channel) return std::nullopt;
    return fromChannel(*channel, payload);
}

std::optional<CanvasBridgeInboundMessage> CanvasBridgeInboundMessage::fromChannel(CanvasBridgeChannel channel,
                                                                                   const CanvasBridgePayload& payload) {
    switch (channel) {
        case CanvasBridgeChannel::scroll: return wrap<CanvasScrollMessage>(payload);
        case CanvasBridgeChannel::link: return wrap<CanvasLinkMessage>(payload);
        case CanvasBridgeChannel::annotation: return wrap<CanvasAnnotationMessage>(payload);
        case CanvasBridgeChannel::paint: return wrap<CanvasPaintMessage>(payload);
        case CanvasBridgeChannel::richContent: return wrap<CanvasRichContentMessage>(payload);
        case CanvasBridgeChannel::selection: return wrap<CanvasSelectionMessage>(payload);
        case CanvasBridgeChannel::task: return wrap<CanvasTaskMessage>(payload);
    }
    // Reached only for a channel value outside the enumerators.
    return std::nullopt;
}

CanvasBridgeChannel CanvasBridgeInboundMessage::channel() const {
    // The channel is the held type's static `channel`, so it always matches the type that decoded
    // it.
    return std::visit([](const auto& held) { return std::decay_t<decltype(held)>::channel; }, message);
}

CanvasBridgePayload CanvasBridgeInboundMessage::payload() const {
    return std::visit([](const auto& held) { return held.payload(); }, message);
}

}  // namespace lirvex

std::size_t std::hash<lirvex::CanvasBridgeInboundMessage>::operator()(const lirvex::CanvasBridgeInboundMessage& m) const {
    return std::visit(
        [&](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            // The alternative's index is added before its hash, so messages of different types
            // hash from different starting inputs.
            return lirvex::ValueHasher().add(m.message.index()).add(std::hash<Held>{}(held)).value();
        },
        m.message);
}
