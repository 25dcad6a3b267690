/*
 * Finds compiled-in text resources by name and expands "@{key}" placeholders in a text, scanning
 * left to right and copying the literal text between matches into the output.
 */
#include "LirvexCore/page/PageAssets.h"

#include <cassert>
#include <cstdlib>

namespace lirvex {

std::string_view PageAssets::text(std::string_view name) {
    // Linear scan; when two entries share a name, the first one wins.
    for (const auto& entry : all()) {
        if (entry.name == name) return entry.text;
    }
    assert(false && "missing page asset");
    std::abort();
}

std::string fillPlaceholders(std::string_view text,
                             const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t at = 0;
    while (true) {
        const auto open = text.find("@{", at);
        // A "@{" with no later "}" ends the scan, and the rest of the text, that placeholder
        // included, is copied literally.
        if (open == std::string_view::npos) break;
        const auto close = text.find('}', open);
        if (close == std::string_view::npos) break;
        out.append(text.substr(at, open - at));
        const auto key = text.substr(open + 2, close - open - 2);
        bool found = false;
        for (const auto& [name, value] : values) {
            if (name == key) {
                // Values are appended and never rescanned, so a value that contains "@{" stays as
                // written; the first pair with a matching name wins.
                out.append(value);
                found = true;
                break;
            }
        }
        if (!found) {
            assert(false && "page asset placeholder without a value");
            std::abort();
        }
        at = close + 1;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace lirvex
