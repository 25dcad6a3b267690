#pragma once

// Reading helpers shared by the providers' JSON coders; included by their sources only.

#include "LirvexCore/foundation/RawValue.h"
#include "LirvexCore/providers/ManifestDecodingError.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace lirvex::providers_json {

inline std::string typeName(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return "布尔值";
        case Type::string: return "字符串";
        case Type::array: return "数组";
        case Type::object: return "对象";
        case Type::number_integer:
        case Type::number_unsigned:
        case Type::number_float: return "数字";
        default: return "其他值";
    }
}

// A value of the wrong JSON type; a null where a value is required counts as a missing value.
[[noreturn]] inline void mismatch(std::string_view expected, const nlohmann::json& found) {
    using Kind = ManifestDecodingError::Kind;
    throw ManifestDecodingError(found.is_null() ? Kind::valueNotFound : Kind::typeMismatch, {},
                                "应为" + std::string(expected) + "，实为" + typeName(found));
}

inline std::string readString(const nlohmann::json& value) {
    if (!value.is_string()) mismatch("字符串", value);
    return value.get<std::string>();
}

template <HasRawValues E>
E readRawValue(const nlohmann::json& value) {
    auto text = readString(value);
    auto result = fromRawValue<E>(text);
    if (!result) {
        throw ManifestDecodingError(ManifestDecodingError::Kind::dataCorrupted, {}, "无法识别的取值「" + text + "」");
    }
    return *result;
}

}  // namespace lirvex::providers_json
