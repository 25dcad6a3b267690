#pragma once

// The cmark-gfm command's source positions as the renderer writes them: each
// `data-sourcepos="L:C-L:C"` reduced to `data-line="L"`.

#include <string>
#include <string_view>

namespace lirvex::test {

inline std::string withStartLines(std::string html) {
    static constexpr std::string_view attribute = "data-sourcepos=\"";
    for (std::size_t at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
        const std::size_t digits = at + attribute.size();
        const std::size_t colon = html.find(':', digits);
        const std::size_t closing = html.find('"', digits);
        if (colon == std::string::npos || closing == std::string::npos || colon > closing) continue;
        html.replace(at, closing + 1 - at, "data-line=\"" + html.substr(digits, colon - digits) + "\"");
    }
    return html;
}

}  // namespace lirvex::test
