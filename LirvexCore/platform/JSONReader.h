#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace lirvex::JSONReader {

// The deepest nesting of arrays and objects taken from JSON that comes from outside the process
// (protocol lines, hook input, bridge replies, manifests, settings files, values read back from the
// shared databases). nlohmann's parser itself is iterative, but copying, comparing, writing and
// decoding a parsed value recurse, so a value that nests deeper than this is never built.
inline constexpr int maximumDepth = 512;

enum class Refusal {
    notJSON,
    tooDeep,
};

// The value of `text`, or nothing when it is not one JSON text (invalid UTF-8 included) or nests
// arrays and objects deeper than `maximumDepth`; `refusal`, when given, is told which. The parse
// stops at the first level too deep, so a refused text costs no more than its bytes.
//
// This lives in the lowest layer so that every layer, the platform's own settings file among them,
// parses outside JSON through it.
std::optional<nlohmann::json> parse(std::string_view text, Refusal* refusal = nullptr);

// The number, text, true, false or null under `name` in the top-level object of `text`, read only
// as far as that member, or as the first array or object deeper than `maximumDepth`: how the
// identifier of a request `parse` refused is found without reading all of it. Nothing when the
// member is absent, holds an array or object, or comes after the first level too deep.
std::optional<nlohmann::json> leadingMember(std::string_view text, std::string_view name);

}  // namespace lirvex::JSONReader
