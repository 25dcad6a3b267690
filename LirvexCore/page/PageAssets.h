#pragma once

// The page's own text resources (shell, style sheets, scripts), compiled into the library.

#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

struct PageAssets {
    struct Entry {
        std::string_view name;  // file name under the assets folder
        std::string_view text;
    };
    static const std::vector<Entry>& all();
    // The named resource; a missing name is a build fault, so it aborts.
    static std::string_view text(std::string_view name);
};

// Replaces every "@{key}" in `text` with its value; a placeholder without a value is a fault of
// the resource and aborts, so a renamed key cannot ship as literal text.
std::string fillPlaceholders(std::string_view text,
                             const std::vector<std::pair<std::string_view, std::string>>& values);

}  // namespace lirvex
