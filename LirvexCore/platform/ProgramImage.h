#pragma once

namespace lirvex {

// A program's machine code is mapped from its file a 64 KiB window at a time, each on a page
// fault of its own. A short-lived command touches code all over a large image, and on a virtual
// machine a fault costs more than mapping the whole code segment in a single request.
struct ProgramImage {
    // Maps the running program's code segments in one request (`MADV_POPULATE_READ`) when their
    // pages are in memory already, as they are for a program that ran moments ago. A program read
    // cold from disk, or a kernel without the request, is left to fault in what it uses. Returns
    // whether anything was mapped.
    static bool mapCode();
};

}  // namespace lirvex
