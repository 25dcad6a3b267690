#pragma once

// Helpers shared by the annotation values: canonical text equality and the strict JSON readers
// behind their decoders. Internal to the annotations library.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::annotation_coding {

bool sameText(std::string_view a, std::string_view b);
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b);
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Readers of one key of a JSON object. Required keys must be present with a value of the right
// type; optional keys read a missing key or null as absent. Anything else throws
// AnnotationDecodingError naming the key.
const nlohmann::json& object(const nlohmann::json& json, std::string_view what);
std::string requiredString(const nlohmann::json& object, const char* key);
std::int64_t requiredInteger(const nlohmann::json& object, const char* key);
double requiredDouble(const nlohmann::json& object, const char* key);
bool requiredBool(const nlohmann::json& object, const char* key);
std::vector<std::string> requiredStrings(const nlohmann::json& object, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key);
std::optional<double> optionalDouble(const nlohmann::json& object, const char* key);
// A point in time written as ISO-8601 in UTC with whole seconds; a fraction is refused.
double requiredDate(const nlohmann::json& object, const char* key);

// Writes an optional value only when present.
template <class T>
void putOptional(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// Parses JSON text; malformed text throws AnnotationDecodingError.
nlohmann::json parse(std::string_view text);

}  // namespace lirvex::annotation_coding
