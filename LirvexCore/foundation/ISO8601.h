#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Times on the wire: ISO-8601 in UTC with whole seconds and a trailing "Z"
// ("2026-12-14T08:27:28Z"); at rest they are seconds since 1970.
struct ISO8601 {
    static std::string format(double secondsSince1970);
    // Accepts the form format() writes, also with a fraction of a second or a "+hh:mm" offset.
    static std::optional<double> parse(std::string_view text);
};

// Seconds since 1970 now, from the real-time clock.
double currentTime();

}  // namespace lirvex
