#pragma once

// Reading rules shared by several page message types; included by the canvas sources only.

#include "LirvexCore/canvas/CanvasBridgeValue.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace lirvex::canvas_detail {

// A flag the page may leave out: a boolean gives itself, a number is true unless it is 0 (or -0),
// anything else (missing included) is true.
inline bool flagDefaultingTrue(const CanvasBridgePayload& payload, std::string_view key) {
    auto member = payload[key];
    if (member.kind() == CanvasBridgeValue::Kind::boolean) return *member.boolValue();
    if (member.kind() == CanvasBridgeValue::Kind::number) return *member.numberValue() != 0;
    return true;
}

// +0 and -0 compare equal, so they must hash alike.
inline double hashableDouble(double value) { return value == 0 ? 0.0 : value; }

// Keyed JSON forms: a required member of a given JSON kind.
inline const nlohmann::json& requiredMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch, "应为对象");
    }
    auto found = object.find(key);
    if (found == object.end()) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::keyNotFound, std::string("缺少成员「") + key + "」");
    }
    return *found;
}

inline std::string requiredString(const nlohmann::json& object, const char* key) {
    const auto& member = requiredMember(object, key);
    if (!member.is_string()) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch,
                                        std::string("成员「") + key + "」应为字符串");
    }
    return member.get<std::string>();
}

}  // namespace lirvex::canvas_detail
