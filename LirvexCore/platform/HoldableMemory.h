#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace lirvex {

// The memory this process may really hold, for bounds that must stop work before the system does:
// the smallest of the machine's physical memory, the memory limit of the process's cgroup (a
// container's, a service's `MemoryMax`) and the room its address-space and data limits
// (`ulimit -v`, `RLIMIT_DATA`) still leave. Past a cgroup's limit the kernel kills the process;
// past an rlimit its allocations fail and it aborts. Either way a bound taken from the machine
// alone let a parse be killed where it should have been refused.
//
// An rlimit counts everything the process maps, not what it will allocate next, so its figure is
// the limit less what the process already maps when the limits are read (`VmSize` under
// `RLIMIT_AS`, `VmData` under `RLIMIT_DATA`, from /proc/self/status). The plain limit would
// promise a parse room the process has already spent: its code, its threads' stacks and heaps,
// and under the address sanitizer terabytes of shadow, beside which a limit of a few hundred
// megabytes reads as no limit at all.
struct HoldableMemory {
    // The smallest of the figures above; 0 where none is known. The physical figure is
    // `PhysicalMemory::bytes`, so a size a test puts in its place counts here too. The process's
    // own limits are read once per process: a forked child reads its own, as it may run under
    // limits of its own.
    static std::size_t bytes();

    // The memory limit of the cgroup that `membership` (a process's cgroup file, laid out as
    // /proc/self/cgroup) names in the hierarchy mounted at `mount`, or of any cgroup above it,
    // whichever is smallest: cgroup v2's `memory.max`, and v1's `memory.limit_in_bytes` in the
    // memory controller's folder `memory` under `mount`. None where every such file is missing or
    // says "max", or the membership names no cgroup inside the mount.
    static std::optional<std::size_t> cgroupLimit(const std::filesystem::path& membership,
                                                  const std::filesystem::path& mount);
};

}  // namespace lirvex
