#pragma once

// How much a parse of a text may hold. The library bounds what link references may copy (the
// larger of the text's size and 100,000 bytes), but not what a text can make it build: a table
// whose rows are padded to a wide header, or a text dense with markers, makes a tree of hundreds of
// bytes a byte. The bound is measured on what the parser really allocates, never predicted from the
// text; a text past it is refused by every parse, and within it nothing changes. Beside each text's cap, all
// parses at once share one allowance of the process (`processAllowance`). The bytes are those the
// C heap holds for what the parser allocates (MarkdownTree::ParseLimit::heldSize).

#include <cstddef>
#include <limits>
#include <optional>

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

// The process's one allowance, shared by every parse, notebook cell and pass under way at once:
// the parses draw from it as they allocate and give it back when their trees go, so that eight
// parses at once hold what one may, not eight times as much. It is set from what the process can
// still hold (HoldableMemory::room) when the draws grow past a few megabytes and again whenever a
// draw would pass it (MarkdownTree::ProcessAllowance), so that it follows what the process took in
// the meantime; what the parses under way have drawn is already among what the process holds, and
// is added back (`processAllowance`'s `drawn`).
//
// The machine's share is an eighth of its physical memory, whatever the parses under way hold: a
// hostile file of 10 MB would otherwise be allowed gigabytes, and one document's work after its
// parse may hold about as much again (MarkdownParse::passBudget). On a machine with no limit a
// single parse is allowed what it was before.
constexpr std::size_t machineShare(std::size_t physicalBytes) {
    if (physicalBytes == 0) return std::numeric_limits<std::size_t>::max();
    return physicalBytes / 8;
}

// What the parses leave of the room the process's own limits (its rlimits, its cgroup's) leave
// it: a quarter. The allowance counts what the parses and the reading path's passes hold, block by
// block; around them the process takes memory no allowance counts, and all of it grows with what
// the parses do: the page the preview builds from a document's HTML (each byte of text up to six
// escaped, copied while its lines are rewritten and joined to the page), the arena's next chunk
// before its blocks are charged, what the C heap keeps mapped of what a parse freed (the room
// read after a parse still counts it), the stacks and heaps of threads that start parses at once.
// A share of the room rather than a fixed sum: a fixed sum either refuses texts that fit under a
// tight limit or is too little for eight parses under a loose one. A quarter lets the preview
// show 1 MB of ordinary sections under an address-space limit of 300 MiB, with about 100 MiB
// mapped at its peak.
constexpr std::size_t roomMargin(std::size_t roomBytes) { return roomBytes / 4; }

// What all parses at once may hold, `drawn` of it already drawn, in a process with `roomBytes`
// still free under its own limits (none where nothing limits it) on a machine of
// `physicalBytes` (0 where the system does not say). The margin is a quarter of the room the
// process would have with what the draws hold given back, not of what is free now: looked at again
// while a parse grows, a quarter of what is free would shrink with each look, until the parses
// could take the whole room.
constexpr std::size_t processAllowance(std::size_t drawn, std::optional<std::size_t> roomBytes,
                                       std::size_t physicalBytes) {
    const std::size_t share = machineShare(physicalBytes);
    if (!roomBytes) return share;
    const std::size_t whole = drawn > std::numeric_limits<std::size_t>::max() - *roomBytes
                                  ? std::numeric_limits<std::size_t>::max()
                                  : drawn + *roomBytes;
    const std::size_t limited = whole - roomMargin(whole);
    return limited < share ? limited : share;
}

}  // namespace lirvex::MarkdownReferenceBudget
