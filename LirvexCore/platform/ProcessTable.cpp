#include "LirvexCore/platform/ProcessTable.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace lirvex {
namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

// The moment the system booted, in whole seconds since 1970 ("btime" of /proc/stat).
std::optional<long long> bootTime() {
    auto stat = readSmallFile("/proc/stat");
    if (!stat) return std::nullopt;
    std::istringstream lines(*stat);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("btime ", 0) == 0) {
            char* end = nullptr;
            long long value = std::strtoll(line.c_str() + 6, &end, 10);
            if (end != line.c_str() + 6) return value;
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
    std::istringstream rest(stat->substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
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
