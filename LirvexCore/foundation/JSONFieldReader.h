#pragma once

// One strict way for the subsystems' decoders to read JSON members: a member is found or reported
// missing, a null is told apart from a missing member, every value must have the JSON kind asked
// for, integers must be exact, and an error raised anywhere below a member or array position
// names the path that leads to the bad value.
//
// `Error` is the decoder's own error type. It offers an enumeration `Kind` with the cases
// typeMismatch, keyNotFound, valueNotFound and dataCorrupted, a constructor
// (Kind, std::vector<std::string> codingPath, std::string description), and `inside(component)`,
// which gives the same error seen one member name or "[n]" position further out.
#include "LirvexCore/foundation/JSONNumbers.h"
#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

template <class Error>
struct JSONFieldReader {
    using Kind = typename Error::Kind;
    using json = nlohmann::json;

    // The JSON kind of a value, as the messages name it.
    static std::string typeName(const json& value) {
        using Type = json::value_t;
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

    // A value of the wrong JSON kind; a null where a value is required counts as a missing value.
    [[noreturn]] static void mismatch(std::string_view expected, const json& found) {
        throw Error(found.is_null() ? Kind::valueNotFound : Kind::typeMismatch, {},
                    "应为" + std::string(expected) + "，实为" + typeName(found));
    }

    // Runs one step of reading and puts the step's member name or position in front of the path
    // of any error it raises.
    template <class F>
    static auto within(std::string component, F&& read) -> decltype(read()) {
        try {
            return read();
        } catch (const Error& error) {
            throw error.inside(std::move(component));
        }
    }

    static std::string readString(const json& value) {
        if (!value.is_string()) mismatch("字符串", value);
        return value.template get<std::string>();
    }

    static bool readBool(const json& value) {
        if (!value.is_boolean()) mismatch("布尔值", value);
        return value.template get<bool>();
    }

    static std::int64_t readInt64(const json& value) {
        if (auto number = exactInt64(value)) return *number;
        if (!value.is_number()) mismatch("整数", value);
        if (value.is_number_float()) {
            double number = value.template get<double>();
            if (number != std::trunc(number)) throw Error(Kind::dataCorrupted, {}, "应为整数，实为带小数的数字");
        }
        throw Error(Kind::dataCorrupted, {}, "整数超出范围");
    }

    // An enumeration in its raw-value form.
    template <HasRawValues E>
    static E readRawValue(const json& value) {
        auto text = readString(value);
        auto result = fromRawValue<E>(text);
        if (!result) throw Error(Kind::dataCorrupted, {}, "无法识别的取值「" + text + "」");
        return *result;
    }

    // Every element through `readElement`, each at its position "[n]".
    template <class F>
    static auto readArray(const json& value, F&& readElement) {
        if (!value.is_array()) mismatch("数组", value);
        std::vector<decltype(readElement(value))> result;
        result.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            result.push_back(within("[" + std::to_string(i) + "]", [&] { return readElement(value[i]); }));
        }
        return result;
    }

    static std::vector<std::string> readStrings(const json& value) { return readArray(value, readString); }

    static const json::object_t& readObject(const json& value) {
        if (!value.is_object()) mismatch("对象", value);
        return value.template get_ref<const json::object_t&>();
    }

    // Member access on one JSON object, with the error positions and the absent/null rules.
    class Object {
    public:
        explicit Object(const json& value) : object_(readObject(value)) {}

        // Must be present; a null is reported by the element reader.
        template <class F>
        auto required(const std::string& key, F&& read) const -> decltype(read(std::declval<const json&>())) {
            auto found = object_.find(key);
            if (found == object_.end()) throw Error(Kind::keyNotFound, {}, "缺少必需的成员「" + key + "」");
            return within(key, [&] { return read(found->second); });
        }

        // Absent and null both give none.
        template <class F>
        auto optional(const std::string& key, F&& read) const
            -> std::optional<decltype(read(std::declval<const json&>()))> {
            auto found = object_.find(key);
            if (found == object_.end() || found->second.is_null()) return std::nullopt;
            return within(key, [&] { return read(found->second); });
        }

        // Absent and null both keep the default already in `target`.
        template <class T, class F>
        void optional(const std::string& key, T& target, F&& read) const {
            if (auto value = optional(key, read)) target = std::move(*value);
        }

    private:
        const json::object_t& object_;
    };
};

}  // namespace lirvex
