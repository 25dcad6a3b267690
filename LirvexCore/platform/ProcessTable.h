#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lirvex {

// One process of the kernel's process table, read from /proc.
struct ProcessTable {
    struct Process {
        std::int32_t pid = 0;
        std::int32_t parent = 0;
        // The kernel's short command name (comm): at most 15 bytes of the program's file name.
        std::string name;
        // Seconds since 1970, to the microsecond (the kernel counts in clock ticks).
        double startedAt = 0;

        friend bool operator==(const Process&, const Process&) = default;
    };

    // Nothing for an identifier of 0 or below (without touching /proc), for a process that does
    // not exist, or when its record cannot be read.
    static std::optional<Process> read(std::int32_t pid);
};

}  // namespace lirvex
