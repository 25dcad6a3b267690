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

// The value of `text` with every array and object that opens deeper than `maximumDepth` left out
// (a member or element holding one is dropped whole), so the shallow parts of a text `parse`
// refused, a request's identifier among them, can still be read. Nothing when it is not JSON.
std::optional<nlohmann::json> outline(std::string_view text);

}  // namespace lirvex::JSONReader
