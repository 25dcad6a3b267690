#include "LirvexCore/platform/ProcessTable.h"

#include "LirvexCore/platform/FileIO.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace lirvex {
namespace {

// A small file of /proc, read whole; none when it cannot be read. No streams: a hook process
// reads its ancestors' files at every event, and a first stream sets up the C++ locale.
std::optional<std::string> readSmallFile(const std::string& path) {
    try {
        return FileIO::readIfPresent(path, {.budget = 1u << 20});
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// The moment the system booted, in whole seconds since 1970 ("btime" of /proc/stat).
std::optional<long long> bootTime() {
    auto stat = readSmallFile("/proc/stat");
    if (!stat) return std::nullopt;
    std::string_view rest(*stat);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("btime ")) {
            const std::string digits(line.substr(6));
            char* stop = nullptr;
            long long value = std::strtoll(digits.c_str(), &stop, 10);
            if (stop != digits.c_str()) return value;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessTable::Process> ProcessTable::read(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;

    // "pid (comm) state ppid …": the name may itself hold spaces and parentheses, so it ends at
    // the last ")".
    std::size_t open = stat->find('(');
    std::size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    if (std::strtol(stat->c_str(), nullptr, 10) != pid) return std::nullopt;

    std::vector<std::string> fields;  // fields[0] is field 3 (state)
    const std::string_view rest = std::string_view(*stat).substr(close + 1);
    for (std::size_t at = rest.find_first_not_of(" \t\n"); at != std::string_view::npos;) {
        const std::size_t end = rest.find_first_of(" \t\n", at);
        fields.emplace_back(rest.substr(at, end - at));
        at = end == std::string_view::npos ? end : rest.find_first_not_of(" \t\n", end);
    }
    constexpr std::size_t parentField = 4 - 3, startTimeField = 22 - 3;
    if (fields.size() <= startTimeField) return std::nullopt;

    // Read once per process: a walk up the process tree asks for every ancestor.
    static const std::optional<long long> boot = bootTime();
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!boot || ticksPerSecond <= 0) return std::nullopt;

    Process process;
    process.pid = pid;
    process.parent = static_cast<std::int32_t>(std::strtol(fields[parentField].c_str(), nullptr, 10));
    process.name = stat->substr(open + 1, close - open - 1);
    unsigned long long ticks = std::strtoull(fields[startTimeField].c_str(), nullptr, 10);
    double seconds = static_cast<double>(*boot) + static_cast<double>(ticks) / static_cast<double>(ticksPerSecond);
    process.startedAt = std::round(seconds * 1e6) / 1e6;
    return process;
}

}  // namespace lirvex
