#pragma once

// How much a parse of a text may hold and copy. The library we link has no bound of its own: it
// copies a reference definition's destination and title into every link that uses it, so a short
// text can ask for gigabytes, and it pads every row of a table to the header's width. Both bounds
// are measured on what the parser really does, never predicted from the text: the parse's memory
// as it allocates it, and the links' destinations and titles in the finished tree. A text past
// either is refused by every parse; within them, nothing changes.

#include <cstddef>
#include <limits>

namespace lirvex::MarkdownReferenceBudget {

// The bytes that reference expansion may copy for a text of `textBytes` bytes: the larger of the
// text's size and 100,000 bytes, as later releases of the library stop expanding there.
constexpr std::size_t minimumBudget = 100000;
constexpr std::size_t budget(std::size_t textBytes) { return textBytes > minimumBudget ? textBytes : minimumBudget; }

// What the destinations and titles of all links and images of the parsed tree may add up to. A
// link's own destination and title come to at most three times the bytes it is written in (a NUL
// becomes U+FFFD; an e-mail address gains "mailto:"), so past four times the text every byte is a
// copy, and copies get the budget.
constexpr std::size_t linkBytesCap(std::size_t textBytes) { return 4 * textBytes + budget(textBytes); }

// The bytes a parse may allocate. Valid but dense text costs the library up to about 225 bytes of
// tree a byte (a quote or list marker on every byte, a table of one-character cells); past 256 a
// byte, the text is making the parser build what it does not hold. The constant lets a short text
// of any density through.
constexpr std::size_t memoryPerTextByte = 256;
constexpr std::size_t memoryConstant = 16 * 1024 * 1024;
constexpr std::size_t memoryCap(std::size_t textBytes) {
    constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
    if (textBytes > (largest - memoryConstant) / memoryPerTextByte) return largest;
    return memoryPerTextByte * textBytes + memoryConstant;
}

}  // namespace lirvex::MarkdownReferenceBudget
