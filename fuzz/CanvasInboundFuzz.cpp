// Page message bodies as the web view hands them over: reading must never crash or hang, nesting
// beyond the limit is refused, what is read writes back to JSON that reads as the same value, and
// both roads (silent and with error texts) agree on which bodies make a message.
//
// Input: byte 0 picks the handler name (the seven channels, then one unknown name); the rest is
// the body's JSON text.
// Links: lirvex_canvas
#include "LirvexCore/canvas/Canvas.h"
#include "fuzz/FuzzSupport.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

using lirvex::fuzz::check;
using namespace lirvex;

std::size_t depth(const CanvasBridgeValue& value) {
    std::size_t deepest = 0;
    if (auto* elements = value.arrayIfPresent()) {
        for (const auto& element : *elements) deepest = std::max(deepest, depth(element));
        return deepest + 1;
    }
    if (auto* members = value.objectIfPresent()) {
        for (const auto& [key, member] : *members) deepest = std::max(deepest, depth(member));
        return deepest + 1;
    }
    return 0;
}

// A double carries every integer below 2^53 exactly; above it a written number may come back
// rounded, and an active scroll is written without its line and offset.
bool writtenFormKeepsEverything(const CanvasBridgeInboundMessage& message) {
    constexpr double exact = 9007199254740992.0;
    auto small = [&](double value) { return std::fabs(value) < exact; };
    return std::visit(
        [&](const auto& held) -> bool {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, CanvasScrollMessage>) {
                return !held.isActive() && small(static_cast<double>(held.generation())) &&
                       (!held.line() || small(static_cast<double>(*held.line())));
            } else if constexpr (std::is_same_v<T, CanvasPaintMessage>) {
                return small(static_cast<double>(held.generation));
            } else if constexpr (std::is_same_v<T, CanvasTaskMessage>) {
                return small(static_cast<double>(held.line));
            } else if constexpr (std::is_same_v<T, CanvasSelectionMessage>) {
                auto* settled = held.settlement();
                return !settled || !settled->line || small(static_cast<double>(*settled->line));
            } else {
                return true;
            }
        },
        message.message);
}

template <class T>
bool decodes(std::string_view text) {
    try {
        (void)decodeCanvasBridgeMessage<T>(text);
        return true;
    } catch (const CanvasBridgeDecodingError&) {
        return false;
    }
}

bool decodesOnItsChannel(CanvasBridgeChannel channel, std::string_view text) {
    switch (channel) {
        case CanvasBridgeChannel::scroll: return decodes<CanvasScrollMessage>(text);
        case CanvasBridgeChannel::link: return decodes<CanvasLinkMessage>(text);
        case CanvasBridgeChannel::annotation: return decodes<CanvasAnnotationMessage>(text);
        case CanvasBridgeChannel::paint: return decodes<CanvasPaintMessage>(text);
        case CanvasBridgeChannel::richContent: return decodes<CanvasRichContentMessage>(text);
        case CanvasBridgeChannel::selection: return decodes<CanvasSelectionMessage>(text);
        case CanvasBridgeChannel::task: return decodes<CanvasTaskMessage>(text);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto channels = allCases<CanvasBridgeChannel>();
    const std::size_t pick = data[0] % (channels.size() + 1);
    const std::string channelName = pick < channels.size() ? std::string(rawValue(channels[pick])) : "lirvexOther";
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto value = CanvasBridgeValue::json(text);
    if (!value) return 0;
    check(depth(*value) <= CanvasBridgeValue::maximumDepth, "nesting beyond the limit was read");
    auto written = value->jsonText();
    check(written.has_value(), "a value read from JSON could not be written");
    check(CanvasBridgeValue::json(*written) == value, "the written value reads back differently");
    check(std::hash<CanvasBridgeValue>{}(*CanvasBridgeValue::json(*written)) == std::hash<CanvasBridgeValue>{}(*value),
          "equal values hash differently");

    auto payload = CanvasBridgePayload::fromValue(*value);
    if (!payload) return 0;
    auto message = CanvasBridgeInboundMessage::fromChannelName(channelName, *payload);
    if (pick >= channels.size()) {
        check(!message, "an unknown handler name gave a message");
        return 0;
    }
    check(message.has_value() == decodesOnItsChannel(channels[pick], text), "the two roads disagree on a body");
    if (!message) return 0;
    check(message->channel() == channels[pick], "a message came back on another channel");
    auto rebuilt = CanvasBridgeInboundMessage::fromChannel(message->channel(), message->payload());
    check(rebuilt.has_value(), "a message's written form does not read back");
    if (writtenFormKeepsEverything(*message)) {
        check(rebuilt == message, "a message's written form reads back differently");
        check(std::hash<CanvasBridgeInboundMessage>{}(*rebuilt) == std::hash<CanvasBridgeInboundMessage>{}(*message),
              "equal messages hash differently");
    }
    return 0;
}
