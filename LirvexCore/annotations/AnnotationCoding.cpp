/*
 * Shared helpers for reading and comparing annotation JSON. Each required reader fetches a key,
 * treats a missing key or null as absent and throws AnnotationDecodingError naming the key and the
 * problem; the optional readers return none in those cases instead. parse wraps nlohmann's parser
 * with a nesting limit and turns its exceptions into the same error type, so every decoder built
 * on these helpers fails with one exception type. Text comparisons use Unicode canonical
 * equivalence.
 */
#include "LirvexCore/annotations/internal/AnnotationCoding.h"

#include "LirvexCore/foundation/JSONNumbers.h"

#include "LirvexCore/annotations/AnnotationAnchor.h"
#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/foundation/Unicode.h"

#include <cmath>
#include <limits>

namespace lirvex::annotation_coding {
namespace {

// A document nested deeper than this fails with a decoding error instead of being built.
constexpr int maximumDepth = 512;

// Being noreturn lets integerValue and the other readers end without a return statement after
// calling it.
[[noreturn]] void fail(std::string_view key, std::string_view problem) {
    throw AnnotationDecodingError("“" + std::string(key) + "”" + std::string(problem));
}

// The value under a key, or null when the key is missing.
const nlohmann::json& valueAt(const nlohmann::json& object, const char* key) {
    // A static null value is returned by reference, so a lookup of a missing key allocates nothing
    // and the reference stays valid after the call.
    static const nlohmann::json missing;
    auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

const nlohmann::json& present(const nlohmann::json& object, const char* key) {
    const auto& value = valueAt(object, key);
    // An explicit JSON null counts as missing, so a required key set to null gets the missing-key
    // message.
    if (value.is_null()) fail(key, "缺失");
    return value;
}

std::int64_t integerValue(const nlohmann::json& value, const char* key) {
    // exactInt64 decides what counts as an integer; anything it rejects, such as a fraction or a
    // non-number, fails with the integer message.
    if (auto number = exactInt64(value)) return *number;
    fail(key, "不是整数");
}

double doubleValue(const nlohmann::json& value, const char* key) {
    // Any JSON number, integer or floating, is accepted and converted to double.
    if (!value.is_number()) fail(key, "不是数字");
    return value.get<double>();
}

std::string stringValue(const nlohmann::json& value, const char* key) {
    if (!value.is_string()) fail(key, "不是文本");
    return value.get<std::string>();
}

}  // namespace

bool sameText(std::string_view a, std::string_view b) { return Unicode::canonicallyEqual(a, b); }

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent values are equal; an absent value and a present one never are.
    if (a.has_value() != b.has_value()) return false;
    return !a || sameText(*a, *b);
}

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Order matters: the same texts in a different order compare unequal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameText(a[i], b[i])) return false;
    }
    return true;
}

// Returns its argument unchanged; the only work is the type check, with what naming the value in
// the message.
const nlohmann::json& object(const nlohmann::json& json, std::string_view what) {
    if (!json.is_object()) throw AnnotationDecodingError(std::string(what) + "不是对象");
    return json;
}

std::string requiredString(const nlohmann::json& object, const char* key) {
    return stringValue(present(object, key), key);
}

std::int64_t requiredInteger(const nlohmann::json& object, const char* key) {
    return integerValue(present(object, key), key);
}

double requiredDouble(const nlohmann::json& object, const char* key) { return doubleValue(present(object, key), key); }

bool requiredBool(const nlohmann::json& object, const char* key) {
    const auto& value = present(object, key);
    if (!value.is_boolean()) fail(key, "不是布尔值");
    return value.get<bool>();
}

std::vector<std::string> requiredStrings(const nlohmann::json& object, const char* key) {
    const auto& value = present(object, key);
    if (!value.is_array()) fail(key, "不是列表");
    std::vector<std::string> texts;
    texts.reserve(value.size());
    // Every element must be a string, and a bad element's message names the array's key, not its
    // index; an empty array gives an empty vector.
    for (const auto& element : value) texts.push_back(stringValue(element, key));
    return texts;
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    const auto& value = valueAt(object, key);
    if (value.is_null()) return std::nullopt;
    return stringValue(value, key);
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key) {
    const auto& value = valueAt(object, key);
    if (value.is_null()) return std::nullopt;
    return integerValue(value, key);
}

std::optional<double> optionalDouble(const nlohmann::json& object, const char* key) {
    const auto& value = valueAt(object, key);
    if (value.is_null()) return std::nullopt;
    return doubleValue(value, key);
}

double requiredDate(const nlohmann::json& object, const char* key) {
    std::string text = requiredString(object, key);
    // Only the form the encoder writes: whole seconds, no fraction.
    if (text.find('.') != std::string::npos) fail(key, "不是不带小数秒的 ISO-8601 时间");
    // ISO8601::parse decides which of the dot-free forms are accepted; its result is returned as
    // the time in seconds.
    auto seconds = ISO8601::parse(text);
    if (!seconds) fail(key, "不是 ISO-8601 时间");
    return *seconds;
}

nlohmann::json parse(std::string_view text) {
    try {
        // The callback keeps every value and only throws once the depth passes the limit.
        return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > maximumDepth) throw AnnotationDecodingError("嵌套超过 512 层");
            return true;
        });
    } catch (const nlohmann::json::exception& error) {
        throw AnnotationDecodingError(std::string("JSON 格式错误（") + error.what() + "）");
    }
}

}  // namespace lirvex::annotation_coding
