#pragma once

#include <cstddef>

namespace lirvex {

// A short-lived process pays a page fault for every page of memory it first writes; on a virtual
// machine a fault costs about twice what backing the same page costs within one request.
struct ProcessMemory {
    // Has the kernel back the next `bytes` of the allocator's heap in one request
    // (`MADV_POPULATE_WRITE`): a block is allocated, backed and freed again, so that the
    // allocations after it are carved from pages already there. Only for a process whose allocator
    // keeps what is freed and serves large blocks from its heap (trimming and separate mappings
    // turned off with `mallopt`); elsewhere it only costs the request. Returns whether the kernel
    // took it.
    static bool backHeap(std::size_t bytes);
};

}  // namespace lirvex
