/*
 * Finds the running program's path, resolves paths to their link-free form, and walks up to an
 * enclosing ".app" folder.
 */
#include "lirvex/shared/ProgramLocation.h"

#include "LirvexCore/foundation/URL.h"

namespace lirvex {

std::filesystem::path programPath(std::string_view firstArgument) {
    if (firstArgument.find('/') != std::string_view::npos) return std::filesystem::path(firstArgument);
    auto self = runningProgramPath();
    return self.empty() ? std::filesystem::path(firstArgument) : self;
}

std::filesystem::path runningProgramPath() {
    std::error_code error;
    // Read through Linux's /proc entry; any failure gives an empty path, which programPath treats
    // as unknown.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self;
}

std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    std::filesystem::path standard(standardizePath(path.string()));
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(standard, error);
    // weakly_canonical resolves the existing prefix and appends the rest; on failure the
    // standardized path is returned.
    return error ? standard : resolved;
}

std::optional<std::filesystem::path> enclosingAppFolder(
    std::filesystem::path path, const std::function<bool(const std::filesystem::path&)>& accept) {
    while (path.has_relative_path()) {
        // The parent is taken before the test, so the starting path is never a candidate; the loop
        // stops at the root.
        path = path.parent_path();
        if (URL::fileURL(path).pathExtension() == "app" && accept(path)) return path;
    }
    return std::nullopt;
}

}  // namespace lirvex
