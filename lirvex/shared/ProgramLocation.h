#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace lirvex {

// The path of the program started as `firstArgument`: a name without "/" was found on the search
// path, not in the working folder, so the kernel's record of the running program stands for it.
std::filesystem::path programPath(std::string_view firstArgument);
// The kernel's record of the running program: absolute, with every link resolved.
std::filesystem::path runningProgramPath();

// Standardized and with every symbolic link resolved, as far as the path exists.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// The nearest ".app" folder above `path` (the path itself excluded) that `accept` takes; folders
// it declines are passed over and the walk goes on upwards.
std::optional<std::filesystem::path> enclosingAppFolder(
    std::filesystem::path path, const std::function<bool(const std::filesystem::path&)>& accept);

}  // namespace lirvex
