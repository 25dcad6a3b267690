/*
 * Resolves user folders from environment variables first, then from the password database or the
 * home folder. Empty variables count as unset throughout; XDG variables must also be absolute,
 * while HOME and TMPDIR are taken as given. desktopDirectory falls back to the user-dirs file
 * under the config folder.
 */
#include "LirvexCore/platform/PlatformPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace lirvex {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty alike give nothing, so an empty HOME falls through to the password database.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// XDG base folders must be absolute; a relative value is ignored as the base-directory rules say.
std::optional<std::filesystem::path> absoluteEnvironmentPath(const char* name) {
    auto value = environment(name);
    // For example XDG_DATA_HOME=data is dropped and ~/.local/share applies.
    if (!value || (*value)[0] != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::filesystem::path> PlatformPaths::homeDirectory() {
    if (auto home = environment("HOME")) return std::filesystem::path(*home);
    // sysconf gives -1 when it knows no bound; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when no entry exists, so both are checked; an empty
    // pw_dir also counts as none.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> PlatformPaths::applicationSupportDirectory() {
    if (auto data = absoluteEnvironmentPath("XDG_DATA_HOME")) return data;
    if (auto home = homeDirectory()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> PlatformPaths::configDirectory() {
    if (auto config = absoluteEnvironmentPath("XDG_CONFIG_HOME")) return config;
    if (auto home = homeDirectory()) return *home / ".config";
    return std::nullopt;
}

std::filesystem::path PlatformPaths::temporaryDirectory() {
    if (auto tmp = environment("TMPDIR")) return std::filesystem::path(*tmp);
    return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> PlatformPaths::desktopDirectory() {
    // Fetched first because both the $HOME expansion and the final fallback need it.
    auto home = homeDirectory();
    if (auto desktop = absoluteEnvironmentPath("XDG_DESKTOP_DIR")) return desktop;
    if (auto config = configDirectory(); config && home) {
        // user-dirs.dirs holds lines such as XDG_DESKTOP_DIR="$HOME/Desktop".
        std::ifstream file(*config / "user-dirs.dirs");
        std::string line;
        const std::string key = "XDG_DESKTOP_DIR=\"";
        while (std::getline(file, line)) {
            // The size check rejects XDG_DESKTOP_DIR=" alone, whose last quote is the opening one;
            // lines that don't match are skipped.
            if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
            std::string value = line.substr(key.size(), line.size() - key.size() - 1);
            // Replaces the five characters of "$HOME": home /home/u with $HOME/Desktop gives
            // /home/u/Desktop. A relative value matches neither branch and the search goes on.
            if (value.rfind("$HOME", 0) == 0) return std::filesystem::path(home->string() + value.substr(5));
            if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
        }
    }
    // Also reached when the file is missing or no line gives a usable value.
    if (home) return *home / "Desktop";
    return std::nullopt;
}

}  // namespace lirvex
