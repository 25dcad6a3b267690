#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Random (version 4) UUIDs in their canonical upper-case text, 8-4-4-4-12.
struct UUID {
    static std::string random();
    // The canonical upper-case form of a UUID text in either case; none for anything else.
    static std::optional<std::string> canonical(std::string_view text);
    // Whether the text is its own canonical form.
    static bool isCanonical(std::string_view text);
};

}  // namespace lirvex
