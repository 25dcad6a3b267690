#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace lirvex::test {

// The user a root test run acts as where it needs one that permission bits bind.
inline constexpr uid_t nobodyUser = 65534;
inline constexpr gid_t nobodyGroup = 65534;

// Whether the user nobody can look `path` up: every folder above it lets nobody through. Asked of
// a child process that becomes nobody, so it takes root to ask; false otherwise.
bool nobodyReaches(const std::filesystem::path& path);

// Where a test makes a folder it hands to the user nobody: the temporary folder when nobody can
// reach it, else "/tmp" (the suite's temporary folder is private, and a clone's folders may be
// closed to others, as root's home is); nothing when nobody reaches neither. A run that is not
// root's acts as nobody else, and gets the temporary folder.
std::optional<std::filesystem::path> placeForNobody();
inline constexpr const char* noPlaceForNobody = "the user nobody can reach neither the temporary folder nor /tmp";

// `program`, or where nobody cannot reach it (a build inside a closed folder) a copy of it in
// `folder`, which nobody reaches.
std::filesystem::path programForNobody(const std::filesystem::path& program, const std::filesystem::path& folder);

}  // namespace lirvex::test
