#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace lirvex::FileLocks {

enum class Outcome {
    locked,
    // Another open file holds the lock still when the wait is over.
    busy,
    // The filesystem keeps no locks (some network and FUSE mounts), or the descriptor is bad.
    unavailable,
};

// Takes an exclusive `flock` on `fd`, trying again until `wait` has passed. The lock is polled,
// as flock has no timeout of its own: a holder that was stopped (Ctrl-Z, a debugger) would
// otherwise keep the caller waiting for as long as it stays stopped.
Outcome lockExclusive(int fd, std::chrono::milliseconds wait);

// The process that holds a `flock` on the file open at `fd`, as the kernel's lock table names
// it; none when the table cannot be read or names nobody this process can see.
std::optional<pid_t> flockHolder(int fd);

}  // namespace lirvex::FileLocks
