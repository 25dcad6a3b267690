#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace lirvex {

// A JSON number as a 64-bit integer when it is one exactly: integers in range, and whole numbers
// written with a fraction or exponent (1.0, 1e3), as the platform's number bridging reads them.
// None for anything else, including a non-number.
std::optional<std::int64_t> exactInt64(const nlohmann::json& value);

}  // namespace lirvex
