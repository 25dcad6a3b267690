#include "lirvex/install/OurEntry.h"

#include "lirvex/shared/HookInstallPath.h"
#include "lirvex/shared/ProgramLocation.h"

#include <filesystem>
#include <optional>

namespace lirvex::OurEntry {
namespace {

using Path = std::filesystem::path;

// The path with "." and ".." taken out and its folder's links resolved; none for a relative one.
std::optional<Path> placeOf(std::string_view text) {
    const Path path = Path(text).lexically_normal();
    if (!path.is_absolute()) return std::nullopt;
    if (!path.has_filename()) return path;
    std::error_code error;
    const Path folder = std::filesystem::weakly_canonical(path.parent_path(), error);
    return (error ? path.parent_path() : folder) / path.filename();
}

// Where the path finally leads, every link followed as far as the path exists.
std::optional<Path> targetOf(std::string_view text) {
    const auto place = placeOf(text);
    if (!place) return std::nullopt;
    return resolvedPath(*place);
}

bool leadsTo(std::string_view command, const Path& destination) {
    if (samePlace(command, destination.string())) return true;
    const auto from = targetOf(command);
    return from && from == targetOf(destination.string());
}

}  // namespace

bool samePlace(std::string_view first, std::string_view second) {
    const auto one = placeOf(first);
    return one && one == placeOf(second);
}

bool runs(std::string_view command, const StableEntryPath& entry) {
    if (command.empty()) return false;
    return leadsTo(command, HookInstallPath::shimEntryURL()) || leadsTo(command, runningProgramPath()) ||
           (!entry.path.empty() && leadsTo(command, entry.path));
}

}  // namespace lirvex::OurEntry
