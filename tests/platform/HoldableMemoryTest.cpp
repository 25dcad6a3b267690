#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lirvex {
namespace {

// A process's cgroup file and a hierarchy of cgroup folders with their limit files, laid out in a
// folder of the test's own as the kernel lays them out under /proc/self/cgroup and /sys/fs/cgroup.
TEST(HoldableMemory, TheCgroupLimitIsTheSmallestOnTheWayUpFromTheProcesssCgroup) {
    struct Case {
        const char* name;
        std::string membership;
        std::vector<std::pair<std::string, std::string>> files;  // under the mount
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {"v2, the process's own cgroup", "0::/user.slice/app.service\n",
         {{"user.slice/app.service/memory.max", "1073741824\n"}}, 1073741824},
        {"v2, max everywhere", "0::/user.slice/app.service\n",
         {{"user.slice/app.service/memory.max", "max\n"}, {"user.slice/memory.max", "max\n"}}, std::nullopt},
        {"v2, a nested cgroup under limited ones", "0::/a/b/c\n",
         {{"a/b/c/memory.max", "max\n"}, {"a/b/memory.max", "805306368\n"}, {"a/memory.max", "536870912\n"}},
         536870912},
        {"v2, no limit files", "0::/a/b\n", {}, std::nullopt},
        {"v2, a container's own cgroup at the root of its namespace", "0::/\n",
         {{"memory.max", "2147483648\n"}}, 2147483648},
        {"v2, a cgroup outside the namespace names nothing", "0::/../../other\n",
         {{"memory.max", "1048576\n"}}, std::nullopt},
        {"v2, a figure that is not a number", "0::/a\n", {{"a/memory.max", "12ab\n"}}, std::nullopt},
        {"v1, the memory controller among others",
         "12:cpu,cpuacct:/x\n7:blkio,memory:/docker/abc\n1:name=systemd:/docker/abc\n",
         {{"memory/docker/abc/memory.limit_in_bytes", "536870912\n"}, {"cpu,cpuacct/x/memory.limit_in_bytes", "4096\n"}},
         536870912},
        {"v1, no limit set", "4:memory:/user.slice\n",
         {{"memory/user.slice/memory.limit_in_bytes", "9223372036854771712\n"}}, 9223372036854771712u},
        {"v1, a container's own cgroup mounted as the controller's root", "4:memory:/docker/abc\n",
         {{"memory/memory.limit_in_bytes", "268435456\n"}}, 268435456},
        {"v1 and v2 side by side", "4:memory:/svc\n0::/svc\n",
         {{"memory/svc/memory.limit_in_bytes", "805306368\n"}, {"svc/memory.max", "max\n"}}, 805306368},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto membership = dir.write("self-cgroup", c.membership);
        std::filesystem::create_directories(dir / "cgroup");
        for (const auto& [path, text] : c.files) dir.write("cgroup/" + path, text);
        EXPECT_EQ(HoldableMemory::cgroupLimit(membership, dir / "cgroup"), c.expected);
    }
    test::TempDir empty;
    EXPECT_EQ(HoldableMemory::cgroupLimit(empty / "missing", empty.path()), std::nullopt);
}

}  // namespace
}  // namespace lirvex
