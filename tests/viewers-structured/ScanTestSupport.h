#pragma once

// Shared by the structured-text tests: texts as UTF-16, their line starts, and one-call scans.

#include "LirvexCore/LirvexCore.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::test {

inline std::u16string u16(std::string_view utf8) { return Unicode::toUTF16(utf8); }

// Line starts of a text: 0, then the offset after every LF, lone CR and CR LF.
inline std::vector<std::int64_t> lineStartsOf(std::u16string_view text) {
    std::vector<std::int64_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        if (text[i] == u'\r' || text[i] == u'\n') starts.push_back(static_cast<std::int64_t>(i + 1));
    }
    return starts;
}

inline StructuredTextScanResult scanText(std::string_view utf8, StructuredTextProfile profile) {
    const auto text = u16(utf8);
    return StructuredTextScanner::scan(text, lineStartsOf(text), profile, [] { return false; });
}

}  // namespace lirvex::test
