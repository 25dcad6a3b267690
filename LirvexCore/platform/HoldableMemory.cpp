#include "LirvexCore/platform/HoldableMemory.h"

#include "LirvexCore/platform/PhysicalMemory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {
namespace {

std::optional<std::string> fileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return text.str();
}

// A limit file's figure: a whole number of bytes on one line; "max" and anything else is none.
std::optional<std::size_t> limitIn(const std::filesystem::path& file) {
    const auto text = fileText(file);
    if (!text) return std::nullopt;
    std::string_view figure(*text);
    while (!figure.empty() && (figure.back() == '\n' || figure.back() == ' ')) figure.remove_suffix(1);
    std::size_t bytes = 0;
    const auto [end, error] = std::from_chars(figure.data(), figure.data() + figure.size(), bytes);
    if (figure.empty() || error != std::errc() || end != figure.data() + figure.size()) return std::nullopt;
    return bytes;
}

std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The smallest `fileName` limit of the cgroup at `cgroupPath` under `base` and of those above it,
// up to `base` itself. A path that leaves its hierarchy (a cgroup outside the process's cgroup
// namespace shows as "/../…") names nothing this process can see.
std::optional<std::size_t> smallestOnTheWayUp(const std::filesystem::path& base, std::string_view cgroupPath,
                                              const char* fileName) {
    std::vector<std::string> parts;
    for (const auto& part : std::filesystem::path(cgroupPath).relative_path()) {
        const std::string name = part.string();
        if (name == ".." || name == ".") return std::nullopt;
        if (!name.empty()) parts.push_back(name);
    }
    std::optional<std::size_t> smallest;
    for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
        std::filesystem::path folder = base;
        for (std::size_t i = 0; i < depth; ++i) folder /= parts[i];
        smallest = smaller(smallest, limitIn(folder / fileName));
    }
    return smallest;
}

// The room `resource`'s soft limit leaves above what the process maps under it now; none when
// the limit is infinite. One byte, not none, where the process already maps all it may.
std::optional<std::size_t> roomUnder(int resource, std::string_view mappedField, const std::string& status) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::size_t mapped = 0;
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() <= mappedField.size() || line.compare(0, mappedField.size(), mappedField) != 0 ||
            line[mappedField.size()] != ':') {
            continue;
        }
        const char* digits = line.c_str() + mappedField.size() + 1;
        while (*digits == ' ' || *digits == '\t') ++digits;
        std::size_t kilobytes = 0;
        std::from_chars(digits, line.c_str() + line.size(), kilobytes);
        mapped = kilobytes * 1024;
    }
    const auto cap = static_cast<std::size_t>(limit.rlim_cur);
    return cap > mapped ? cap - mapped : 1;
}

std::size_t processLimits() {
    std::optional<std::size_t> smallest = HoldableMemory::cgroupLimit("/proc/self/cgroup", "/sys/fs/cgroup");
    const std::string status = fileText("/proc/self/status").value_or("");
    smallest = smaller(smallest, roomUnder(RLIMIT_AS, "VmSize", status));
    smallest = smaller(smallest, roomUnder(RLIMIT_DATA, "VmData", status));
    return smallest.value_or(0);
}

// The process whose limits `limitsRead` holds; 0 before any read.
std::atomic<pid_t> limitsReadBy{0};
std::atomic<std::size_t> limitsRead{0};

}  // namespace

std::optional<std::size_t> HoldableMemory::cgroupLimit(const std::filesystem::path& membership,
                                                       const std::filesystem::path& mount) {
    const auto text = fileText(membership);
    if (!text) return std::nullopt;
    std::optional<std::size_t> smallest;
    std::istringstream lines(*text);
    std::string line;
    // Each line is "hierarchy:controllers:path"; the unified hierarchy's has no controllers.
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const std::string_view path = std::string_view(line).substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            smallest = smaller(smallest, smallestOnTheWayUp(mount, path, "memory.max"));
            continue;
        }
        bool memory = false;
        for (std::size_t start = 0; start <= controllers.size();) {
            const auto comma = std::min(controllers.find(',', start), controllers.size());
            memory = memory || controllers.substr(start, comma - start) == "memory";
            start = comma + 1;
        }
        if (memory) smallest = smaller(smallest, smallestOnTheWayUp(mount / "memory", path, "memory.limit_in_bytes"));
    }
    return smallest;
}

std::size_t HoldableMemory::bytes() {
    const pid_t self = ::getpid();
    std::size_t limits = 0;
    if (limitsReadBy.load(std::memory_order_acquire) == self) {
        limits = limitsRead.load(std::memory_order_relaxed);
    } else {
        limits = processLimits();
        limitsRead.store(limits, std::memory_order_relaxed);
        limitsReadBy.store(self, std::memory_order_release);
    }
    const std::size_t physical = PhysicalMemory::bytes();
    if (physical == 0) return limits;
    if (limits == 0) return physical;
    return std::min(physical, limits);
}

}  // namespace lirvex
