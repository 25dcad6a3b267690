#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace lirvex {

// Writes JSON the way the platform serializer the system was designed against does: keys sorted
// by UTF-16 code units, compact unless asked to be pretty, "/" escaped as "\/" unless told not
// to, non-ASCII written raw, integers as integers, floating values in their shortest round-trip
// form with integral ones written without a fraction.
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
};

}  // namespace lirvex
