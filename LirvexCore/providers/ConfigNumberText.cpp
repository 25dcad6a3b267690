/*
 * Converts doubles to and from decimal text without depending on the process locale: to_chars
 * gives the shortest round-trip form, and parsing uses strtod_l under a C locale made once.
 */
#include "LirvexCore/providers/ConfigNumberText.h"

#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace lirvex::ConfigNumberText {

std::string shortest(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // to_chars prints 3.0 as "3", so ".0" is added; "1e+16" already has an exponent.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const std::string copy(text);  // strtod needs a terminated string
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, cLocale);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace lirvex::ConfigNumberText
