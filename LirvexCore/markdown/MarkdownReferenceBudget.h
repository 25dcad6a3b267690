#pragma once

// How much a text's link references can expand. The parser copies a reference definition's
// destination and title into every link that uses it, so a short text can ask for an output many
// thousand times its size: one long definition used on every line of a 1 MiB file asks for
// gigabytes. The library we link has no bound of its own; later releases of it stop expanding
// once the copies pass the larger of the text's size and 100,000 bytes. We take the same budget,
// measured before the parse, and a text that can pass it is not parsed at all.

#include <cstddef>
#include <string_view>

namespace lirvex::MarkdownReferenceBudget {

// The bytes that reference expansion may copy for a text of `textBytes` bytes.
constexpr std::size_t minimumBudget = 100000;
constexpr std::size_t budget(std::size_t textBytes) { return textBytes > minimumBudget ? textBytes : minimumBudget; }

// An upper bound of the bytes the parser copies when it expands the text's references: for every
// closing bracket that could end a reference, the longest definition whose label it could name. A
// definition's own label is no use when the parser surely takes it as one. Close to exact for
// written text, where a reference used once costs its destination and title once; never below what
// the parser does.
std::size_t expansionBound(std::string_view markdown);

// True when the expansion could pass the text's budget; such a text is refused by every parse.
bool exceeds(std::string_view markdown);

}  // namespace lirvex::MarkdownReferenceBudget
