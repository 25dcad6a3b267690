#pragma once

// Shared by the structured-text tests: texts as UTF-16, their line starts, and one-call scans.

#include "LirvexCore/LirvexCore.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::test {

inline std::u16string u16(std::string_view utf8) { return Unicode::toUTF16(utf8); }

inline std::vector<std::int64_t> lineStartsOf(std::u16string_view text) {
    return StructuredTextLocation::lineStarts(text);
}

inline StructuredTextScanResult scanText(std::string_view utf8, StructuredTextProfile profile) {
    const auto text = u16(utf8);
    return StructuredTextScanner::scan(text, lineStartsOf(text), profile, [] { return false; });
}

}  // namespace lirvex::test
