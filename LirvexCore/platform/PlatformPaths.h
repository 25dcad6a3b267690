#pragma once

#include <filesystem>
#include <optional>

namespace lirvex {

// Where the system's folders are on Linux. Every process goes through these so the command-line
// program and the reader agree on the `Lirvex/…` locations.
struct PlatformPaths {
    // $XDG_DATA_HOME, else ~/.local/share; none when no home folder can be found.
    static std::optional<std::filesystem::path> applicationSupportDirectory();
    // $TMPDIR, else /tmp.
    static std::filesystem::path temporaryDirectory();
    // $HOME, else the password database's entry for this user.
    static std::optional<std::filesystem::path> homeDirectory();
    // $XDG_DESKTOP_DIR or the user-dirs file's desktop entry, else ~/Desktop.
    static std::optional<std::filesystem::path> desktopDirectory();
    // $XDG_CONFIG_HOME, else ~/.config.
    static std::optional<std::filesystem::path> configDirectory();
};

}  // namespace lirvex
