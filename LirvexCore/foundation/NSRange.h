#pragma once

#include <cstdint>

namespace lirvex {

// A span of UTF-16 code units in a text: where it starts and how many units it covers.
struct NSRange {
    std::int64_t location = 0;
    std::int64_t length = 0;

    std::int64_t upperBound() const { return location + length; }
    friend bool operator==(const NSRange&, const NSRange&) = default;
};

}  // namespace lirvex
