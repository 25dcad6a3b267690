/*
 * Checks HoldableMemory::cgroupRoom, which reads a process's cgroup membership and mount table
 * from a proc folder, finds the memory cgroup's folder under a root folder, and returns how much
 * of its limit is left once held memory is taken off, or none when no limit applies. Each case
 * builds that layout in a temporary folder: v2 cgroups supply memory.max and memory.stat, v1
 * cgroups memory.limit_in_bytes, memory.stat and sometimes memory.kmem.usage_in_bytes. The
 * expected figures leave page cache in the room while anonymous, shared, kernel and socket memory
 * is taken off.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lirvex {
namespace {

// Mount table lines as the kernel writes them: v1 controllers mounted one by one under a tmpfs,
// with v2 beside them on a hybrid host, or v2 alone.
constexpr const char* hybridMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "31 22 0:28 / /sys/fs/cgroup rw,relatime shared:9 - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime shared:10 - cgroup cgroup rw,cpu\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:13 - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:19 - cgroup2 cgroup2 rw\n";
// A host with only v2, its unified hierarchy mounted straight at /sys/fs/cgroup.
constexpr const char* unifiedMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// A memory.stat as the kernel writes it, one figure a line, in the order given.
std::string memoryStat(std::initializer_list<std::pair<const char*, std::size_t>> figures) {
    std::string text;
    for (const auto& [key, value] : figures) text += std::string(key) + " " + std::to_string(value) + "\n";
    return text;
}

// A v2 memory.stat: anonymous memory first, page cache ("file") after it, and 40 KiB of kernel
// memory, which counts as held.
std::string v2Stat(std::size_t anon, std::size_t file) {
    // The kernel line is fixed, which is why most v2 expectations end in minus 40 KiB.
    return "anon " + std::to_string(anon) + "\nfile " + std::to_string(file) + "\nkernel 40960\nshmem 0\n";
}

// A v1 memory.stat: the cgroup's own figures, then the totals with the cgroups below it.
std::string v1Stat(std::size_t cache, std::size_t rss, std::optional<std::size_t> totalRss) {
    // Without totalRss the total_ lines are left out, as a kernel without totals writes it; with
    // it, total_cache repeats cache and the hierarchical limit is the same figure the no-limit
    // case below treats as unlimited.
    std::string stat = "cache " + std::to_string(cache) + "\nrss " + std::to_string(rss) + "\nrss_huge 0\nshmem 0\n";
    if (totalRss) {
        stat += "hierarchical_memory_limit 9223372036854771712\ntotal_cache " + std::to_string(cache) +
                "\ntotal_rss " + std::to_string(*totalRss) + "\n";
    }
    return stat;
}


// A process's cgroup file and mount table, and the cgroup folders with their limit and stat files,
// laid out in a folder of the test's own as the kernel lays them out under /proc/self and /sys.
TEST(HoldableMemory, TheCgroupIsFoundThroughTheMountTableAndItsRoomLeavesOutOnlyWhatTheKernelReclaims) {
    // membership becomes proc/cgroup, mounts becomes proc/mountinfo, and files are written under
    // root/ at the paths the mount table leads to.
    struct Case {
        const char* name;
        std::string membership;
        std::string mounts;
        std::vector<std::pair<std::string, std::string>> files;  // under the root
        // None means no limit applies or the figures could not be used.
        std::optional<std::size_t> expected;
    };
    // Traced: the first case is 1024 MiB less 100 anon and 40 KiB kernel; the hybrid v2 case uses
    // the unified mount and ignores v1's unlimited figure, 512 - 12; the v1 cases take total_rss
    // when present (512 - 30 = 482) and rss otherwise (256 - 56 = 200); the nested case takes the
    // least of c (max), b (768 - 100) and a (1024 - 600), so 424 MiB less kernel; a cgroup holding
    // 110 MiB of a 100 MiB limit gives 0, not a wrapped figure.
    const Case cases[] = {
        {"v2, its anonymous memory taken off, its page cache not", "0::/user.slice/app.service\n", unifiedMounts,
         {{"sys/fs/cgroup/user.slice/app.service/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/user.slice/app.service/memory.stat", v2Stat(100 * MiB, 800 * MiB)}},
         924 * MiB - 40 * KiB},
        {"v2 at /sys/fs/cgroup/unified on a hybrid host", "4:memory:/\n1:cpu:/\n0::/app.service\n", hybridMounts,
         {{"sys/fs/cgroup/unified/app.service/memory.max", "536870912\n"},
          {"sys/fs/cgroup/unified/app.service/memory.stat", v2Stat(12 * MiB, 300 * MiB)},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         500 * MiB - 40 * KiB},
        {"v1's memory controller alone, its rss with the cgroups below taken off", "4:memory:/docker/abc\n1:cpu:/\n0::/\n",
         hybridMounts,
         {{"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "536870912\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.stat", v1Stat(400 * MiB, 20 * MiB, 30 * MiB)}},
         482 * MiB},
        {"v1's memory controller mounted with cpu, on a kernel without totals", "3:cpu,memory:/svc\n",
         "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
         "33 31 0:30 / /sys/fs/cgroup/cpu,memory rw,relatime shared:11 - cgroup cgroup rw,cpu,memory\n",
         {{"sys/fs/cgroup/cpu,memory/svc/memory.limit_in_bytes", "268435456\n"},
          {"sys/fs/cgroup/cpu,memory/svc/memory.stat", v1Stat(900 * MiB, 56 * MiB, std::nullopt)}},
         200 * MiB},
        {"v1 where the cgroup is the mount's root (a container without a cgroup namespace)", "4:memory:/docker/abc\n",
         "35 31 0:32 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"},
          {"sys/fs/cgroup/memory/memory.stat", v1Stat(0, 8 * MiB, 8 * MiB)}},
         248 * MiB},
        {"a mount point with a blank in it", "0::/a\n", "30 22 0:26 / /mnt/cgroup\\040two rw - cgroup2 cgroup2 rw\n",
         {{"mnt/cgroup two/a/memory.max", "104857600\n"}, {"mnt/cgroup two/a/memory.stat", v2Stat(0, 0)}},
         100 * MiB - 40 * KiB},
        {"the smallest room on the way up, where a parent holds more than its child", "0::/a/b/c\n", unifiedMounts,
         {{"sys/fs/cgroup/a/b/c/memory.max", "max\n"},
          {"sys/fs/cgroup/a/b/memory.max", "805306368\n"},
          {"sys/fs/cgroup/a/b/memory.stat", v2Stat(100 * MiB, 0)},
          {"sys/fs/cgroup/a/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/a/memory.stat", v2Stat(600 * MiB, 0)}},
         424 * MiB - 40 * KiB},
        // Of 500 MiB, 20 MiB anonymous and 400 MiB on tmpfs (counted in "file" too) leave 80 MiB.
        {"v2, tmpfs held beside the anonymous memory", "0::/app\n", unifiedMounts,
         {{"sys/fs/cgroup/app/memory.max", "524288000\n"},
          {"sys/fs/cgroup/app/memory.stat",
           memoryStat({{"anon", 20 * MiB}, {"file", 430 * MiB}, {"kernel", 0}, {"shmem", 400 * MiB}})}},
         80 * MiB},
        // `kernel` covers its items (4 + 8 + 2 + 2 + 48 of slab) and 6 MiB besides; of the slab,
        // 40 MiB is reclaimable. Held: 20 anon + 10 shmem + 6 sock + 70 - 40 kernel.
        {"v2 whose kernel gives its kernel memory whole", "0::/app\n", unifiedMounts,
         {{"sys/fs/cgroup/app/memory.max", "524288000\n"},
          {"sys/fs/cgroup/app/memory.stat",
           memoryStat({{"anon", 20 * MiB}, {"file", 300 * MiB}, {"kernel", 70 * MiB}, {"kernel_stack", 4 * MiB},
                 {"pagetables", 8 * MiB}, {"sec_pagetables", 0}, {"percpu", 2 * MiB}, {"sock", 6 * MiB},
                 {"vmalloc", 2 * MiB}, {"shmem", 10 * MiB}, {"file_mapped", 50 * MiB},
                 {"slab_reclaimable", 40 * MiB}, {"slab_unreclaimable", 8 * MiB}, {"slab", 48 * MiB}})}},
         434 * MiB},
        // Without `kernel`, its unreclaimable items: 4 + 8 + 2 + 2 + 2 + 8. Held: 20 + 10 + 6 + 26.
        {"v2 on a kernel that lists only the kernel memory's items", "0::/app\n", unifiedMounts,
         {{"sys/fs/cgroup/app/memory.max", "524288000\n"},
          {"sys/fs/cgroup/app/memory.stat",
           memoryStat({{"anon", 20 * MiB}, {"file", 300 * MiB}, {"kernel_stack", 4 * MiB}, {"pagetables", 8 * MiB},
                 {"sec_pagetables", 2 * MiB}, {"percpu", 2 * MiB}, {"sock", 6 * MiB}, {"vmalloc", 2 * MiB},
                 {"shmem", 10 * MiB}, {"slab_reclaimable", 40 * MiB}, {"slab_unreclaimable", 8 * MiB},
                 {"slab", 48 * MiB}})}},
         438 * MiB},
        // Of 512 MiB: 20 MiB rss and 100 MiB shmem with the cgroups below, and 12 MiB of kernel memory.
        {"v1, its shmem and kernel memory taken off with its rss", "4:memory:/app\n", hybridMounts,
         {{"sys/fs/cgroup/memory/app/memory.limit_in_bytes", "536870912\n"},
          {"sys/fs/cgroup/memory/app/memory.kmem.usage_in_bytes", "12582912\n"},
          {"sys/fs/cgroup/memory/app/memory.stat",
           memoryStat({{"cache", 300 * MiB}, {"rss", 10 * MiB}, {"rss_huge", 0}, {"shmem", 5 * MiB},
                 {"mapped_file", 1 * MiB}, {"hierarchical_memory_limit", 536870912}, {"total_cache", 400 * MiB},
                 {"total_rss", 20 * MiB}, {"total_rss_huge", 0}, {"total_shmem", 100 * MiB}})}},
         380 * MiB},
        {"v1 on a kernel without totals or kernel memory accounting", "3:cpu,memory:/svc\n",
         "33 31 0:30 / /sys/fs/cgroup/cpu,memory rw,relatime shared:11 - cgroup cgroup rw,cpu,memory\n",
         {{"sys/fs/cgroup/cpu,memory/svc/memory.limit_in_bytes", "536870912\n"},
          {"sys/fs/cgroup/cpu,memory/svc/memory.stat",
           memoryStat({{"cache", 300 * MiB}, {"rss", 20 * MiB}, {"shmem", 100 * MiB}, {"mapped_file", 0}})}},
         392 * MiB},
        {"a cgroup that holds all its limit", "0::/full\n", unifiedMounts,
         {{"sys/fs/cgroup/full/memory.max", "104857600\n"}, {"sys/fs/cgroup/full/memory.stat", v2Stat(110 * MiB, 0)}},
         0},
        {"v2, max everywhere", "0::/user.slice/app.service\n", unifiedMounts,
         {{"sys/fs/cgroup/user.slice/app.service/memory.max", "max\n"}, {"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
         std::nullopt},
        {"v1 with no limit set", "4:memory:/user.slice\n", hybridMounts,
         {{"sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "9223372036854771712\n"}}, std::nullopt},
        {"a limit in a hierarchy the process is not in", "1:cpu:/x\n0::/\n", hybridMounts,
         {{"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "4096\n"}}, std::nullopt},
        {"the hierarchy is not mounted", "0::/a\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
         {{"sys/fs/cgroup/a/memory.max", "1048576\n"}}, std::nullopt},
        {"a cgroup outside the namespace names nothing", "0::/../../other\n", unifiedMounts,
         {{"sys/fs/cgroup/memory.max", "1048576\n"}}, std::nullopt},
        {"a figure that is not a number", "0::/a\n", unifiedMounts, {{"sys/fs/cgroup/a/memory.max", "12ab\n"}},
         std::nullopt},
    };
    // Each case gets a fresh folder, so no file from one case can leak into the next.
    for (const Case& c : cases) {
        // Every case runs inside one test, so the trace labels any failure with the case's name.
        SCOPED_TRACE(c.name);
        // More traces: where mountinfo's root field is /docker/abc the cgroup is the mount point
        // itself, 256 - 8; the mount point's \040 is read as a blank, so files live under
        // mnt/cgroup two; tmpfs counted in both file and shmem is taken off once, 500 - 20 - 400;
        // v1 takes total_rss, total_shmem and kmem usage off, 512 - 20 - 100 - 12 = 380.
        test::TempDir dir;
        dir.write("proc/cgroup", c.membership);
        dir.write("proc/mountinfo", c.mounts);
        std::filesystem::create_directories(dir / "root");
        for (const auto& [path, text] : c.files) dir.write("root/" + path, text);
        // cgroupRoom takes the proc folder first and the root second; the cases giving none cover
        // an unlimited cgroup, membership in no memory hierarchy, an unmounted hierarchy, a cgroup
        // path climbing out of its mount and a figure that does not parse.
        EXPECT_EQ(HoldableMemory::cgroupRoom({dir / "proc", dir / "root"}), c.expected);
    }
    test::TempDir empty;
    // With no proc files at all the answer is none, not a failure.
    EXPECT_EQ(HoldableMemory::cgroupRoom({empty / "missing", empty.path()}), std::nullopt);
}

}  // namespace
}  // namespace lirvex
