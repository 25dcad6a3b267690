/*
 * Converts a parsed JSON number to int64 only when no value is lost, checking unsigned, signed and
 * floating storage in turn.
 */
#include "LirvexCore/foundation/JSONNumbers.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace lirvex {

std::optional<std::int64_t> exactInt64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // An unsigned value above the int64 maximum, such as 9223372036854775808, has no int64
        // form.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double number = value.get<double>();
        // Both bounds are exact doubles: -2^63 fits and 2^63 does not, so 1e3 gives 1000 while
        // 9.3e18 and NaN give none.
        if (std::isfinite(number) && number == std::trunc(number) && number >= -0x1p63 && number < 0x1p63) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

}  // namespace lirvex
