#pragma once

// How much a parse of a text may hold. The library bounds what link references may copy (the
// larger of the text's size and 100,000 bytes), but not what a text can make it build: a table
// whose rows are padded to a wide header, or a text dense with markers, makes a tree of hundreds of
// bytes a byte. The bound is measured on what the parser really allocates, never predicted from the
// text; a text past it is refused by every parse, and within it nothing changes. The bytes are
// those the C heap holds for what the parser allocates (MarkdownTree::ParseLimit::heldSize).

#include <cstddef>
#include <limits>

namespace lirvex::MarkdownReferenceBudget {

// The bytes a parse may hold, as the C heap holds them. Valid but dense text costs the library up
// to about 325 bytes a byte (a quote marker on every byte, a table of one-character cells), and a
// table of a few thousand one-character rows under a 20-column header about 2,300 (the library
// fills in the cells its rows leave out, up to about half a million a table, so a longer one costs
// less a byte again). Past 1,024 a byte, the text is making the parser build what it does not
// hold: a few kilobytes of narrow rows under a wide header, repeated table after table. The
// constant lets a short text of any density through, such sparse tables of up to about 4,000 rows
// among them.
constexpr std::size_t memoryPerTextByte = 1024;
constexpr std::size_t memoryConstant = 16 * 1024 * 1024;
constexpr std::size_t memoryCap(std::size_t textBytes) {
    constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
    if (textBytes > (largest - memoryConstant) / memoryPerTextByte) return largest;
    return memoryPerTextByte * textBytes + memoryConstant;
}

// What no parse may hold, whatever the size of its text: an eighth of what the process may really
// hold (HoldableMemory: the machine's physical memory, or less where the process's cgroup or its
// address-space and data limits allow less; none where nothing says). The cap grows with the text
// without end, and the reader takes files of up to 64 MiB, so a hostile file of 10 MB was allowed
// gigabytes, more than many machines have; and a bound taken from the machine alone let a process
// in a container, or under `ulimit -v`, be killed or abort where it should refuse. An eighth
// rather than a quarter: the reading path's work after the parse may hold as much again as the
// parse was allowed (MarkdownParse::passBudget), so one document holds at most a quarter of what
// the process may, beside the reader's page and the rest of the process. Real documents cost tens
// of bytes of tree a byte of text, so files of tens of megabytes still parse on an ordinary
// machine.
constexpr std::size_t memoryCeiling(std::size_t holdableBytes) {
    if (holdableBytes == 0) return std::numeric_limits<std::size_t>::max();
    return holdableBytes / 8;
}

// What one parse of a text of `textBytes` may hold in a process that may hold `holdableBytes`.
constexpr std::size_t memoryAllowance(std::size_t textBytes, std::size_t holdableBytes) {
    const std::size_t cap = memoryCap(textBytes);
    const std::size_t ceiling = memoryCeiling(holdableBytes);
    return cap < ceiling ? cap : ceiling;
}

}  // namespace lirvex::MarkdownReferenceBudget
