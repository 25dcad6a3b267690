#pragma once

// A theme as the CSS that styles rendered Markdown inside #lirvex-content: a token half (one
// custom property per semantic token, light and dark) and an element half shared by every theme,
// which takes every colour from the token properties so a theme change moves nothing.

#include "LirvexCore/page/Theme.h"

#include <string>

namespace lirvex {

namespace ThemeCSS {
// Token half, a blank line, element half.
std::string css(const Theme& theme);
std::string tokensCSS(const Theme& theme);
// Built once per process; the same text for every theme.
const std::string& elementCSS();
// css() of the built-in theme, built once per process.
const std::string& defaultCSS();
// The print sheet, meant to follow the theme CSS: always the light colours on light paper.
std::string printCSS(const Theme& theme);
}  // namespace ThemeCSS

}  // namespace lirvex
