#pragma once

#include <string>
#include <string_view>

namespace lirvex {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossyUTF8(std::string_view bytes);

// Small text helpers the line-based editors share: they count positions in Unicode scalars.
namespace ConfigText {

std::u32string toScalars(std::string_view utf8);  // invalid sequences become U+FFFD
std::string fromScalars(std::u32string_view scalars);

// A tab or a Unicode space separator (general category Zs): what "whitespace" trimming removes.
bool isWhitespace(char32_t scalar);
std::string_view trimmedWhitespace(std::string_view text);
// Any character Unicode counts as white space (White_Space or Zs), and the byte-order mark: what
// some reader trims off the ends of an unquoted value.
bool isUnicodeSpace(char32_t scalar);

}  // namespace ConfigText
}  // namespace lirvex
