#pragma once

#include <cstddef>

namespace lirvex {

// A short-lived process pays a page fault for every page of code it first runs (the kernel maps
// code a 64 KiB window at a time) and for every page of memory it first writes; on a virtual
// machine a fault costs more than backing many pages in a single request.
struct ProcessMemory {
    // Maps the running program's code segments in one request (`MADV_POPULATE_READ`) when their
    // pages are in memory already, as they are for a program that ran moments ago. A program read
    // cold from disk, or a kernel without the request, is left to fault in what it uses. Returns
    // whether anything was mapped.
    static bool mapCode();

    // Has the kernel back the next `bytes` of the allocator's heap in one request
    // (`MADV_POPULATE_WRITE`): a block is allocated, backed and freed again, so that the
    // allocations after it are carved from pages already there. Only for a process whose allocator
    // keeps what is freed and serves large blocks from its heap (trimming and separate mappings
    // turned off with `mallopt`); elsewhere it only costs the request. Returns whether the kernel
    // took it.
    static bool backHeap(std::size_t bytes);
};

}  // namespace lirvex
