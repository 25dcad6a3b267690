#include "LirvexCore/page/CSSText.h"

#include <charconv>
#include <cmath>

namespace lirvex {

std::string cssNumber(double value) {
    char buffer[512];
    // Shortest round trip; plain notation below 1e21 keeps CSS free of exponents.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc()) return "0.0";
    std::string text(buffer, result.ptr);
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace lirvex
