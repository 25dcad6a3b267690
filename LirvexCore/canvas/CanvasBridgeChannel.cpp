/*
 * Encodes a channel in JSON as its handler name and decodes it back. It also turns a message
 * body's JSON text into a bridge payload, raising CanvasBridgeDecodingError for anything it cannot
 * read.
 */
#include "LirvexCore/canvas/CanvasBridgeChannel.h"

#include <nlohmann/json.hpp>

namespace lirvex {

void to_json(nlohmann::json& out, CanvasBridgeChannel channel) { out = std::string(rawValue(channel)); }

void from_json(const nlohmann::json& in, CanvasBridgeChannel& channel) {
    // A non-string value is a typeMismatch, and the message names the JSON type found.
    if (!in.is_string()) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch,
                                        std::string("应为字符串，实为") + in.type_name());
    }
    const auto& text = in.get_ref<const std::string&>();
    auto found = fromRawValue<CanvasBridgeChannel>(text);
    // A string that is no channel's raw value is dataCorrupted; the message quotes the text.
    if (!found) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::dataCorrupted, "无法识别的页面消息通道「" + text + "」");
    }
    channel = *found;
}

std::string canvasBridgeIncompleteFieldsDescription(CanvasBridgeChannel channel) {
    return std::string(rawValue(channel)) + " 消息字段不完整";
}

CanvasBridgePayload decodeCanvasBridgeBody(std::string_view text) {
    // Text that does not parse as JSON fails here, before the payload decoder sees it.
    auto value = CanvasBridgeValue::json(text);
    if (!value) throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::dataCorrupted, "消息正文不是有效的 JSON");
    return CanvasBridgePayload::decode(*value);
}

}  // namespace lirvex
