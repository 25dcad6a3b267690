#pragma once

// The named script-message handlers through which the reading page posts to native code, and what
// every page message type offers: a reading from a body that answers absent (the channel road) and
// a decoding that fails with a text (the decoding road).

#include "LirvexCore/canvas/CanvasBridgeValue.h"
#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lirvex {

enum class CanvasBridgeChannel { scroll, link, annotation, paint, richContent, selection, task };

template <>
struct RawValueTable<CanvasBridgeChannel> {
    static constexpr std::array<std::pair<CanvasBridgeChannel, std::string_view>, 7> cases{{
        {CanvasBridgeChannel::scroll, "lirvexScroll"},
        {CanvasBridgeChannel::link, "lirvexLink"},
        {CanvasBridgeChannel::annotation, "lirvexAnnotation"},
        {CanvasBridgeChannel::paint, "lirvexPaint"},
        {CanvasBridgeChannel::richContent, "lirvexRichContent"},
        {CanvasBridgeChannel::selection, "lirvexSelection"},
        {CanvasBridgeChannel::task, "lirvexTask"},
    }};
};

// JSON form: the handler name. Decoding any other text throws CanvasBridgeDecodingError
// (dataCorrupted).
void to_json(nlohmann::json& out, CanvasBridgeChannel channel);
void from_json(const nlohmann::json& in, CanvasBridgeChannel& channel);

// A page message type: its channel, its reading from a body (absent when a required member is
// missing or malformed) and its written form in the member names the page uses.
template <class T>
concept CanvasBridgeInboundPayload = std::equality_comparable<T> && requires(const T& message, const CanvasBridgePayload& body) {
    { T::channel } -> std::convertible_to<CanvasBridgeChannel>;
    { T::fromPayload(body) } -> std::same_as<std::optional<T>>;
    { message.payload() } -> std::same_as<CanvasBridgePayload>;
};

// The description of the error a decoded body that its type rejects fails with: the handler name,
// a space, then the words.
std::string canvasBridgeIncompleteFieldsDescription(CanvasBridgeChannel channel);

// The decoding road: a body as one message type, or the error with a text. Throws
// CanvasBridgeDecodingError (dataCorrupted) for a body the type rejects.
template <CanvasBridgeInboundPayload T>
T decodeCanvasBridgeMessage(const CanvasBridgePayload& body) {
    auto message = T::fromPayload(body);
    if (!message) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::dataCorrupted,
                                        canvasBridgeIncompleteFieldsDescription(T::channel));
    }
    return *std::move(message);
}

// From a decoder's value: also typeMismatch for a value that is not an object, dataCorrupted for a
// member no bridge value holds.
template <CanvasBridgeInboundPayload T>
T decodeCanvasBridgeMessage(const nlohmann::json& body) {
    return decodeCanvasBridgeMessage<T>(CanvasBridgePayload::decode(body));
}

// The same from JSON text; text that is not JSON throws CanvasBridgeDecodingError (dataCorrupted).
CanvasBridgePayload decodeCanvasBridgeBody(std::string_view text);

template <CanvasBridgeInboundPayload T>
T decodeCanvasBridgeMessage(std::string_view text) {
    return decodeCanvasBridgeMessage<T>(decodeCanvasBridgeBody(text));
}

// The encoding: the written form as one JSON object.
template <CanvasBridgeInboundPayload T>
auto encodeCanvasBridgeMessage(const T& message) {
    return message.payload().encode();
}

}  // namespace lirvex
