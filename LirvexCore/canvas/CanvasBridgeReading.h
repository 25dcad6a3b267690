#pragma once

// Reading rules shared by several page message types; included by the canvas sources only.

#include "LirvexCore/canvas/CanvasBridgeValue.h"
#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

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

// An integer member of a keyed form, within the range of `Integer`.
template <class Integer>
Integer integerMember(const nlohmann::json& member, const char* key) {
    auto outOfRange = [key](const char* expected) {
        return CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch,
                                         std::string("成员「") + key + "」应为" + expected);
    };
    if (!member.is_number_integer()) throw outOfRange("整数");
    if (member.is_number_unsigned()) {
        auto value = member.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) throw outOfRange("范围内的整数");
        return static_cast<Integer>(value);
    }
    auto value = member.get<std::int64_t>();
    if (value < static_cast<std::int64_t>(std::numeric_limits<Integer>::min()) ||
        (std::is_signed_v<Integer> && value > static_cast<std::int64_t>(std::numeric_limits<Integer>::max()))) {
        throw outOfRange("范围内的整数");
    }
    return static_cast<Integer>(value);
}

template <class Integer>
Integer requiredInteger(const nlohmann::json& object, const char* key) {
    return integerMember<Integer>(requiredMember(object, key), key);
}

// An enumeration in its raw-value JSON form; `what` names it in the error.
template <HasRawValues E>
E rawValueFromJSON(const nlohmann::json& in, const std::string& what) {
    if (!in.is_string()) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch, what + "应为字符串");
    }
    const auto& text = in.get_ref<const std::string&>();
    auto found = fromRawValue<E>(text);
    if (!found) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::dataCorrupted, "无法识别的" + what + "「" + text + "」");
    }
    return *found;
}

}  // namespace lirvex::canvas_detail
