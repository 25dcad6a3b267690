#include "LirvexCore/platform/HoldableMemory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {
namespace {

// Calls `line` with each line of the file at `path`, without its line break, until it returns
// false; false when the file cannot be opened or read. Plain reads into a buffer on the stack: this
// runs at the start of every parse under a limit, where a stream's set-up would cost more than the
// reading. A line longer than the buffer is passed over; nothing read here needs one (/proc's
// status has a long line only for a process in thousands of groups, before the figures we read).
template <class Line>
bool forEachLine(const char* path, Line&& line) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    std::size_t filled = 0;
    bool overlong = false;
    bool readable = true;
    bool more = true;
    while (more) {
        const ssize_t count = ::read(fd, buffer + filled, sizeof buffer - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            readable = false;
            break;
        }
        if (count == 0) {
            if (filled > 0 && !overlong) line(std::string_view(buffer, filled));
            break;
        }
        filled += static_cast<std::size_t>(count);
        std::size_t start = 0;
        while (more) {
            const auto* newline = static_cast<const char*>(std::memchr(buffer + start, '\n', filled - start));
            if (!newline) break;
            const auto end = static_cast<std::size_t>(newline - buffer);
            if (!overlong) more = line(std::string_view(buffer + start, end - start));
            overlong = false;
            start = end + 1;
        }
        if (start == 0 && filled == sizeof buffer) {
            overlong = true;
            filled = 0;
            continue;
        }
        std::memmove(buffer, buffer + start, filled - start);
        filled -= start;
    }
    ::close(fd);
    return readable;
}

std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A whole number with nothing but blanks around it.
std::optional<std::size_t> number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The figure after `key` and the separator that follows it on `line` ("VmSize:" in status, "anon "
// in memory.stat), or none when the line is another key's.
std::optional<std::size_t> figureOf(std::string_view line, std::string_view key, char separator) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != separator) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(key.size() + 1);
    if (rest.size() >= 3 && rest.substr(rest.size() - 3) == " kB") rest.remove_suffix(3);
    return number(rest);
}

// What `limit` leaves above `used`; nothing where it is all used.
std::size_t left(std::size_t limit, std::size_t used) { return limit > used ? limit - used : 0; }

// The room the soft address-space and data limits leave above what the process maps under each.
// Status is read only when one is finite, and only as far as the figures it needs.
std::optional<std::size_t> rlimitRoom(const char* status) {
    rlimit addressSpace{};
    rlimit data{};
    const bool limitsAddressSpace = ::getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY;
    const bool limitsData = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!limitsAddressSpace && !limitsData) return std::nullopt;
    std::size_t mapped = 0;
    std::size_t dataMapped = 0;
    int wanted = int{limitsAddressSpace} + int{limitsData};
    forEachLine(status, [&](std::string_view line) {
        if (limitsAddressSpace) {
            if (const auto kilobytes = figureOf(line, "VmSize", ':')) {
                mapped = *kilobytes * 1024;
                --wanted;
            }
        }
        if (limitsData) {
            if (const auto kilobytes = figureOf(line, "VmData", ':')) {
                dataMapped = *kilobytes * 1024;
                --wanted;
            }
        }
        return wanted > 0;
    });
    std::optional<std::size_t> room;
    if (limitsAddressSpace) room = left(static_cast<std::size_t>(addressSpace.rlim_cur), mapped);
    if (limitsData) room = smaller(room, left(static_cast<std::size_t>(data.rlim_cur), dataMapped));
    return room;
}

// A cgroup of the process's, or one above it, whose memory is limited: the files its room is read
// from.
struct LimitedCgroup {
    std::string limitFile;
    std::string statFile;
    // v1's kernel memory, which its memory.stat leaves out; empty for v2.
    std::string kernelFile;
    bool v1 = false;
};

// cgroup v1 says "no limit" with the largest page-aligned figure its counter holds
// (9223372036854771712 with 4 KiB pages), not "max"; no machine has memory of that order.
constexpr std::size_t noLimitFrom = std::size_t{1} << 62;

std::optional<std::size_t> limitIn(const char* file) {
    std::optional<std::size_t> limit;
    forEachLine(file, [&](std::string_view line) {
        limit = number(line);
        return false;
    });
    if (limit && *limit >= noLimitFrom) return std::nullopt;
    return limit;
}

// A sum that stops at the largest figure rather than wrapping round, should a file hold nonsense.
std::size_t plus(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// What the cgroup holds, with the cgroups below it, and cannot give back under its limit: its
// anonymous memory, its tmpfs and shared memory (`shmem`, counted with the page cache but never
// dropped, as it has no file behind it), and the kernel memory charged to it, less the part of the
// slab the kernel reclaims as it does page cache.
//
// v2 has `kernel` on kernels from 5.18, the whole of it: stacks, page tables, per-cpu data, vmalloc
// and slab, each also listed on its own, so where `kernel` is given they are not added again.
// Network buffers (`sock`) are charged beside it, not in it. Older kernels give only the items.
//
// v1 names its figures `total_rss` and `total_shmem` (with the cgroups below) or, on kernels without
// hierarchy, `rss` and `shmem`; its kernel memory is in a file of its own, where the kernel
// accounts it.
std::size_t unreclaimableIn(const LimitedCgroup& cgroup) {
    if (cgroup.v1) {
        std::optional<std::size_t> rss, totalRss, shmem, totalShmem;
        forEachLine(cgroup.statFile.c_str(), [&](std::string_view line) {
            for (auto [key, slot] : {std::pair{"rss", &rss}, std::pair{"total_rss", &totalRss},
                                     std::pair{"shmem", &shmem}, std::pair{"total_shmem", &totalShmem}}) {
                if (const auto figure = figureOf(line, key, ' ')) *slot = figure;
            }
            return true;
        });
        std::optional<std::size_t> kernel;
        forEachLine(cgroup.kernelFile.c_str(), [&](std::string_view line) {
            kernel = number(line);
            return false;
        });
        return plus(plus((totalRss ? totalRss : rss).value_or(0), (totalShmem ? totalShmem : shmem).value_or(0)),
                    kernel.value_or(0));
    }
    std::size_t held = 0;
    std::optional<std::size_t> kernel;
    std::size_t kernelItems = 0;
    std::size_t slabReclaimable = 0;
    forEachLine(cgroup.statFile.c_str(), [&](std::string_view line) {
        for (const char* key : {"anon", "shmem", "sock"}) {
            if (const auto figure = figureOf(line, key, ' ')) held = plus(held, *figure);
        }
        for (const char* key :
             {"kernel_stack", "pagetables", "sec_pagetables", "percpu", "vmalloc", "slab_unreclaimable"}) {
            if (const auto figure = figureOf(line, key, ' ')) kernelItems = plus(kernelItems, *figure);
        }
        if (const auto figure = figureOf(line, "kernel", ' ')) kernel = figure;
        if (const auto figure = figureOf(line, "slab_reclaimable", ' ')) slabReclaimable = *figure;
        return true;
    });
    return plus(held, kernel ? left(*kernel, slabReclaimable) : kernelItems);
}

std::optional<std::size_t> roomIn(const std::vector<LimitedCgroup>& cgroups) {
    std::optional<std::size_t> smallest;
    for (const LimitedCgroup& cgroup : cgroups) {
        const auto limit = limitIn(cgroup.limitFile.c_str());
        if (!limit) continue;
        smallest = smaller(smallest, left(*limit, unreclaimableIn(cgroup)));
    }
    return smallest;
}

// The mount table escapes a blank, a tab, a line break and a backslash in a path as three octal
// digits after a backslash.
std::string unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto digit = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
            if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
                out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool listsMemory(std::string_view list) {
    for (std::size_t start = 0; start <= list.size();) {
        const auto comma = std::min(list.find(',', start), list.size());
        if (list.substr(start, comma - start) == "memory") return true;
        start = comma + 1;
    }
    return false;
}

// The names on the way from the mount's root (as the process's cgroup file shows it) down to
// `cgroupPath`; none when the cgroup is not below the mount's root or lies outside the process's
// cgroup namespace (shown as "/../…").
std::optional<std::vector<std::string>> namesBelow(std::string_view mountRoot, std::string_view cgroupPath) {
    auto split = [](std::string_view path) {
        std::vector<std::string> names;
        for (std::size_t start = 0; start < path.size();) {
            const auto slash = std::min(path.find('/', start), path.size());
            if (slash > start) names.emplace_back(path.substr(start, slash - start));
            start = slash + 1;
        }
        return names;
    };
    const auto root = split(mountRoot);
    auto names = split(cgroupPath);
    for (const auto& name : names) {
        if (name == ".." || name == ".") return std::nullopt;
    }
    if (names.size() < root.size() || !std::equal(root.begin(), root.end(), names.begin())) return std::nullopt;
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(root.size()));
    return names;
}

// One hierarchy the process belongs to that may hold a memory limit.
struct Membership {
    std::string path;
    bool found = false;
    bool mounted = false;
};

std::vector<LimitedCgroup> limitedCgroups(const HoldableMemory::Places& places) {
    // "hierarchy:controllers:path"; v2's line is "0::path".
    Membership v2;
    Membership v1;
    const std::string cgroupFile = (places.process / "cgroup").string();
    forEachLine(cgroupFile.c_str(), [&](std::string_view line) {
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) return true;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            v2 = {std::string(path), true};
        } else if (listsMemory(controllers)) {
            v1 = {std::string(path), true};
        }
        return true;
    });
    std::vector<LimitedCgroup> limited;
    if (!v2.found && !v1.found) return limited;
    // Each cgroup from the process's own up to the mount's root, whose limits bound it too.
    auto addLimited = [&](const std::filesystem::path& mountPoint, const std::vector<std::string>& names, bool isV1) {
        for (std::size_t depth = names.size() + 1; depth-- > 0;) {
            std::filesystem::path folder = mountPoint;
            for (std::size_t i = 0; i < depth; ++i) folder /= names[i];
            std::string limitFile = (folder / (isV1 ? "memory.limit_in_bytes" : "memory.max")).string();
            if (!limitIn(limitFile.c_str())) continue;
            limited.push_back({std::move(limitFile), (folder / "memory.stat").string(),
                               isV1 ? (folder / "memory.kmem.usage_in_bytes").string() : std::string(), isV1});
        }
    };
    // "id parent major:minor root mount-point options [optional fields] - type source super-options"
    const std::string mountTable = (places.process / "mountinfo").string();
    forEachLine(mountTable.c_str(), [&](std::string_view line) {
        std::vector<std::string_view> fields;
        for (std::size_t start = 0; start <= line.size();) {
            const auto blank = std::min(line.find(' ', start), line.size());
            fields.push_back(line.substr(start, blank - start));
            start = blank + 1;
        }
        const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 6 || separator - fields.begin() < 6 || fields.end() - separator < 4) return true;
        const std::string_view type = separator[1];
        const std::string_view superOptions = separator[3];
        Membership* membership = nullptr;
        if (type == "cgroup2") membership = &v2;
        if (type == "cgroup" && listsMemory(superOptions)) membership = &v1;
        if (!membership || !membership->found || membership->mounted) return true;
        const auto names = namesBelow(unescaped(fields[3]), membership->path);
        if (!names) return true;
        membership->mounted = true;
        const std::filesystem::path mountPoint = places.root / std::filesystem::path(unescaped(fields[4])).relative_path();
        addLimited(mountPoint, *names, membership == &v1);
        return (v2.found && !v2.mounted) || (v1.found && !v1.mounted);
    });
    return limited;
}

}  // namespace

std::optional<std::size_t> HoldableMemory::cgroupRoom(const Places& places) { return roomIn(limitedCgroups(places)); }

std::optional<std::size_t> HoldableMemory::room() {
    static const std::vector<LimitedCgroup> cgroups = limitedCgroups(Places{});
    std::optional<std::size_t> smallest = rlimitRoom("/proc/self/status");
    if (!cgroups.empty()) smallest = smaller(smallest, roomIn(cgroups));
    return smallest;
}

}  // namespace lirvex
