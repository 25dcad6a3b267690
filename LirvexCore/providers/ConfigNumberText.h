#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lirvex::ConfigNumberText {

// A finite double as the shortest decimal text that reads back to the same double, always with a
// point or an exponent so that every format's reader takes it for a floating value ("3.0",
// "0.1", "1e+16").
std::string shortest(double value);

// The whole text read as a decimal floating-point number, independent of the process locale;
// none when any of it is left over. Out-of-range magnitudes become infinities or zero.
std::optional<double> parseDouble(std::string_view text);

}  // namespace lirvex::ConfigNumberText
