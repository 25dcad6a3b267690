#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace lirvex {

// What this process can still take before a limit of its own stops it, for bounds that must stop
// work before the system does. Past a cgroup's limit the kernel kills the process; past an rlimit
// its allocations fail and it aborts. Either way a bound taken from the machine alone let a parse
// be killed where it should have been refused.
//
// The figures are what is left, not the limits themselves: an rlimit counts everything the process
// maps, its code, its threads' stacks and heaps, what it already holds (and under the address
// sanitizer terabytes of shadow, beside which a limit of a few hundred megabytes reads as no limit
// at all), and a cgroup counts every process in it. A limit read once and counted whole promised
// work room that was already spent.
struct HoldableMemory {
    // Where a process's figures are read: its folder under /proc and the folder its mount table's
    // mount points lie under. The process's own are /proc/self and /.
    struct Places {
        std::filesystem::path process = "/proc/self";
        std::filesystem::path root = "/";
    };

    // The smallest of the room the soft `RLIMIT_AS` and `RLIMIT_DATA` leave above what the process
    // maps now (`VmSize`, `VmData`), and the room its cgroup leaves (`cgroupRoom`); none when no
    // limit holds the process. Read afresh on every call, and cheaply, as parses that grow ask again
    // and again: two `getrlimit`, /proc/self/status only under a finite rlimit, and the cgroup's
    // files only where its cgroup has a limit. Where the cgroup lies and whether it has a limit is
    // looked up once per process: a process does not change cgroups.
    static std::optional<std::size_t> room();

    // The room the memory limits of the process's cgroup and of those above it leave: for each
    // limited one, its limit (`memory.max`, v1's `memory.limit_in_bytes`) less what it holds and
    // cannot give back, the smallest of them. What it cannot give back is its anonymous memory, its
    // tmpfs and shared memory (`shmem`), which sits among the page cache but has no file to be
    // dropped to, and the kernel memory it is charged for: in v2's `memory.stat`, `anon`, `shmem`,
    // `sock` and `kernel` less `slab_reclaimable`, or where the kernel gives no `kernel` the
    // unreclaimable items it lists (`kernel_stack`, `pagetables`, `sec_pagetables`, `percpu`,
    // `vmalloc`, `slab_unreclaimable`); in v1's, `total_rss` and `total_shmem` (`rss` and `shmem`
    // where the kernel gives no totals) with `memory.kmem.usage_in_bytes` where it exists. Page
    // cache and reclaimable slab are left out: the kernel reclaims them under the limit, and a
    // container that has read many files would otherwise have no room at all. The hierarchies are
    // found where the system mounts them, from the process's mount table (`mountinfo` in
    // `places.process`): cgroup v2 wherever it is mounted (/sys/fs/cgroup, or
    // /sys/fs/cgroup/unified on a hybrid host), and v1's memory controller mounted alone or with
    // others. None where no such cgroup has a limit. Looked up afresh on each call.
    static std::optional<std::size_t> cgroupRoom(const Places& places);
};

}  // namespace lirvex
