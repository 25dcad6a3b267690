#pragma once

// The programs the benchmarks compare against, each resolved once to its absolute path and named
// on standard error, so that a figure always says which program it was measured against.
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::bench {

namespace baseline_detail {

// A version manager's shim (anything in a folder named "shims", or a script standing in for the
// program) is not the program: its own start, often ten times the program's, would be counted as
// the baseline's.
inline bool isShim(const std::filesystem::path& candidate) {
    std::error_code error;
    const auto real = std::filesystem::canonical(candidate, error);
    for (const auto& path : {candidate, error ? candidate : real}) {
        for (const auto& part : path) {
            if (part == "shims") return true;
        }
    }
    std::ifstream file(candidate, std::ios::binary);
    char head[2] = {};
    file.read(head, 2);
    return file.gcount() == 2 && head[0] == '#' && head[1] == '!';
}

inline bool isProgram(const std::filesystem::path& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

inline std::string resolve(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return isProgram(name) ? std::string(name) : std::string();
    // The search path first, then the system's own folders, where Debian's packages put them.
    std::vector<std::filesystem::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            const auto colon = rest.find(':');
            const auto folder = rest.substr(0, colon);
            if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    folders.emplace_back("/usr/bin");
    folders.emplace_back("/bin");
    for (const auto& folder : folders) {
        const auto candidate = folder / name;
        if (isProgram(candidate) && !isShim(candidate)) return candidate.string();
    }
    return {};
}

}  // namespace baseline_detail

// The absolute path of the real program `name` (or `name` itself when it is a path), empty when
// there is none; the first call for a name prints "baseline <name>: <path>".
inline const std::string& baselineProgram(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> resolved;
    const std::lock_guard lock(mutex);
    if (const auto found = resolved.find(name); found != resolved.end()) return found->second;
    const auto& path = resolved.emplace(std::string(name), baseline_detail::resolve(name)).first->second;
    if (path.empty()) {
        std::fprintf(stderr, "baseline %.*s: not found (run scripts/setup)\n", static_cast<int>(name.size()), name.data());
    } else {
        std::fprintf(stderr, "baseline %.*s: %s\n", static_cast<int>(name.size()), name.data(), path.c_str());
    }
    return path;
}

}  // namespace lirvex::bench
