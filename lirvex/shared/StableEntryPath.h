#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lirvex {

// The command path that agent-client configurations name. The shim entry `lirvex` in the shim
// folder is a symbolic link to the real program, so configurations keep working when the program
// moves or is updated; without a usable shim the program's own path stands in.
struct StableEntryPath {
    std::string path;
    bool isShim = false;

    // The shim entry when it is a file this user may execute (a link counts by its target),
    // else `fallback` (the running program's path).
    static StableEntryPath resolve(const std::string& fallback);
    // Where the shim entry's link points, as stored in the link; none when it is no link.
    static std::optional<std::filesystem::path> shimTarget();
    // Makes the shim entry a link to `executable` (links resolved). False, changing nothing, when
    // that program is not an executable file or a folder stands at the entry. A link or a regular
    // file at the entry is replaced in one step, so the entry is never missing in between. Missing
    // folders are made 0700. The caller holds the install turn, so no other install makes or
    // removes the entry meanwhile; nothing here waits.
    static bool ensureShim(const std::filesystem::path& executable);
    // Removes the temporary links that makers of the entry killed midway left in the shim folder
    // (".lirvex.lirvex-" and 16 hex digits); one that a running maker holds is left alone. Every
    // failure is ignored.
    static void removeStaleTemporaries();
    // Removes the shim entry (never a folder), stale temporary links, the contract file, and the
    // shim folder when nothing else is left in it. None when the entry and the contract are gone
    // (or were never there); else what stays, "<path>：<system reason>" for each, joined by "；".
    // Failures with the temporary links and the folder are ignored: they run nothing.
    static std::optional<std::string> removeShim();

    friend bool operator==(const StableEntryPath&, const StableEntryPath&) = default;
};

}  // namespace lirvex
