#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Writes JSON the way the platform serializer the system was designed against does: keys sorted
// by UTF-16 code units, compact unless asked to be pretty, "/" escaped as "\/" unless told not
// to, non-ASCII written raw, integers as integers, floating values in their shortest round-trip
// form with integral ones written without a fraction. A number made with verbatimNumber() is
// written as the text it holds.
struct JSONWriter {
    struct Options {
        bool pretty = false;        // two-space indentation, "key" : value
        bool escapeSlashes = true;  // "/" as "\/"
        bool sortKeys = true;
    };

    static std::string write(const nlohmann::json& value, Options options);
    static std::string write(const nlohmann::json& value) { return write(value, Options{}); }
    static std::string pretty(const nlohmann::json& value) { return write(value, Options{.pretty = true}); }

    // One JSON string literal, quotes included.
    static std::string quote(std::string_view text, bool escapeSlashes = true);
    // A number the way write() renders it.
    static std::string number(double value);

    // A number that write() copies as `text`, so that a file read and written back keeps each
    // number as it was spelled: 1.0 stays 1.0, -0 stays -0, an integer beyond 64 bits keeps every
    // digit. It is held as a binary value of a subtype of its own, which JSON text never yields;
    // `text` must be a number as a JSON parser accepted it.
    static nlohmann::json verbatimNumber(std::string_view text);
    // The text of such a number; none for any other value.
    static std::optional<std::string_view> verbatimNumberText(const nlohmann::json& value);
};

}  // namespace lirvex
