#pragma once

#include <cstddef>

namespace lirvex {

// A short-lived process pays for every page of memory it first writes. On a virtual machine with
// shadow page tables each new 4 KiB page costs 7–14 µs even when the kernel backed it in advance,
// while one 2 MiB huge page costs about as much as ten small ones and then nothing more.
//
// Both calls are only for a process whose allocator keeps what is freed and serves large blocks
// from its heap (trimming and separate mappings turned off with `mallopt`), and which ends soon.
struct ProcessMemory {
    // Moves the allocator's next allocations onto a 2 MiB stretch of the heap that the kernel may
    // back with one huge page (`MADV_HUGEPAGE`): a block that pads the heap up to the next 2 MiB
    // boundary is allocated and kept, never written. The padding is address space only. Returns
    // false, with nothing advised, where the allocator is not glibc's with its heap at the program
    // break (a sanitizer's, for one) or the system offers no transparent huge pages.
    static bool heapOnHugePage();

    // Has the kernel back the next `bytes` of the allocator's heap in one request
    // (`MADV_POPULATE_WRITE`): a block is allocated, backed and freed again, so that the
    // allocations after it are carved from pages already there. Returns whether the kernel took it.
    static bool backHeap(std::size_t bytes);
};

}  // namespace lirvex
