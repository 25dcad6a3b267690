#pragma once

// How much a parse of a text may hold. The library bounds what link references may copy (the
// larger of the text's size and 100,000 bytes), but not what a text can make it build: a table
// whose rows are padded to a wide header, or a text dense with markers, makes a tree of hundreds of
// bytes a byte. The bound is measured on what the parser really allocates, never predicted from the
// text; a text past it is refused by every parse, and within it nothing changes.

#include <cstddef>
#include <limits>

namespace lirvex::MarkdownReferenceBudget {

// The bytes a parse may hold. Valid but dense text costs the library up to about 225 bytes of
// tree a byte (a quote or list marker on every byte, a table of one-character cells), and a sparse
// table up to about 860 (the library fills in the cells its rows leave out, up to about half a
// million a table: a one-character row under a 20-column header becomes 20 cells). Past 1,024 a
// byte, the text is making the parser build what it does not hold: a few kilobytes of narrow rows
// under a wide header, repeated table after table. The constant lets a short text of any density
// through.
constexpr std::size_t memoryPerTextByte = 1024;
constexpr std::size_t memoryConstant = 16 * 1024 * 1024;
constexpr std::size_t memoryCap(std::size_t textBytes) {
    constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
    if (textBytes > (largest - memoryConstant) / memoryPerTextByte) return largest;
    return memoryPerTextByte * textBytes + memoryConstant;
}

}  // namespace lirvex::MarkdownReferenceBudget
