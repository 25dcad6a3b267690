#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// The reader application as a program on Linux. A reader bundle is a "Lirvex.app" folder holding
// "Contents/Info.plist" and the program "Contents/MacOS/<CFBundleExecutable>".
struct Workspace {
    struct OpenConfiguration {
        // Whether the reader should come to the front; the reader decides what that means here.
        bool activates = true;
        // Handed to the reader before the URLs.
        std::vector<std::string> arguments;
    };

    // "CFBundleIdentifier" of the bundle's Info.plist when it is a string.
    static std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);
    // "Contents/MacOS/<CFBundleExecutable>" when the Info.plist names a program.
    static std::optional<std::filesystem::path> executableURL(const std::filesystem::path& bundle);

    // Linux keeps no register of applications by identifier: always nothing.
    static std::optional<std::filesystem::path> urlForApplication(const std::string& bundleIdentifier);

    // Starts the bundle's program (no shell) with the configuration's arguments followed by the
    // URLs, detached from this process's session and standard streams. Returns the failure text
    // when the program cannot be started, nothing on success; the reader's own later exit is not
    // waited for.
    static std::optional<std::string> open(const std::vector<std::string>& urls, const std::filesystem::path& bundle,
                                           const OpenConfiguration& configuration);

    // Whether a process of this user runs the bundle's program.
    static bool isRunning(const std::filesystem::path& bundle);
};

}  // namespace lirvex
