#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// Finds the reader bundle, hands files and addresses to it, and links the command it carries
// into a folder of the search path.
struct AppLauncher {
    static constexpr std::string_view bundleIdentifier = "app.lirvex.Lirvex";

    // $LIRVEX_APP_PATH alone when set (reporting when it names nothing), else the bundle around
    // this program, else the fixed places. An absolute, standardized path.
    static std::optional<std::filesystem::path> locateApp(const CommandEnvironment& environment);

    // Starts the reader with the file paths of the file URLs as its launch arguments and every
    // URL to open; the failure text, or nothing on success.
    static std::optional<std::string> open(const std::vector<std::string>& urls, const std::filesystem::path& bundle);

    // `lirvex --install`: 0 or 1.
    static int installCommandLineTool(const CommandEnvironment& environment);

    // The command inside a bundle.
    static std::filesystem::path embeddedCommand(const std::filesystem::path& bundle);
    // The hint shown after linking into a folder that the search path lacks; none for a folder
    // under "/usr/local" or one the search path already names.
    static std::optional<std::string> searchPathHint(const std::string& folder, const std::string& searchPath);
};

}  // namespace lirvex
