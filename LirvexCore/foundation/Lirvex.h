#pragma once

#include <string_view>

namespace lirvex {

// Product constants.
struct Lirvex {
    static constexpr std::string_view version = "0.1.4";
};

}  // namespace lirvex
