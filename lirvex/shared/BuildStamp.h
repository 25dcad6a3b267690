#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// The identity of a build of the reader bundle that contains the program: two processes come from
// the same build exactly when their stamps are equal.
struct BuildStamp {
    std::string version;  // "CFBundleShortVersionString", "0" when absent or not a string
    std::string build;    // "CFBundleVersion", likewise
    std::string bundlePath;  // standardized, symbolic links resolved
    std::int64_t plistModified = 0;  // Info.plist's modification time in whole seconds, 0 when unknown

    // The running program's stamp, computed on first use and kept for the process's life (an
    // absent one too).
    static const std::optional<BuildStamp>& current();
    // The stamp of the program started as `firstArgument` (the first process argument): the
    // bundle whose main program it is, else the bundle around it.
    static std::optional<BuildStamp> ofProgram(std::string_view firstArgument);

    // Nothing when "Contents/Info.plist" cannot be read or is no dictionary.
    static std::optional<BuildStamp> fromBundle(const std::filesystem::path& bundle);
    // The nearest ".app" folder above the executable (links resolved first); nothing when there is
    // none or it cannot be read.
    static std::optional<BuildStamp> fromExecutablePath(const std::filesystem::path& executable);

    // "version", "build", "bundle_path", "plist_modified".
    nlohmann::json jsonObject() const;
    static std::optional<BuildStamp> fromJSONObject(const nlohmann::json& object);

    friend bool operator==(const BuildStamp&, const BuildStamp&) = default;
};

}  // namespace lirvex
