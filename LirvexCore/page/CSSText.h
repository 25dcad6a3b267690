#pragma once

#include <string>

namespace lirvex {

// A float spliced into page text: the shortest decimal that reads back as the same value, with at
// least one digit after the point (16.0, 1.8125, 29.0) and never in exponent form.
std::string cssNumber(double value);

}  // namespace lirvex
