#pragma once

#include "LirvexCore/providers/AgentProviderManifest.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The person's own agent-client manifests: one JSON file per client in the provider folder,
// named by the client's identifier plus ".json". Problems with these files are warnings, never
// errors: each bad file is skipped with one text that starts with its file name.
struct UserProviders {
    static constexpr std::string_view directoryEnvironmentKey = "LIRVEX_PROVIDERS_DIR";

    struct Load {
        std::vector<AgentProviderManifest> manifests;  // accepted, in file-name order
        std::vector<std::string> warnings;             // one per skipped file, in file-name order

        friend bool operator==(const Load&, const Load&) = default;
    };

    // $LIRVEX_PROVIDERS_DIR (an empty value counts as unset; a leading "~" is the home folder),
    // else ".lirvex/providers" in the home folder.
    static std::filesystem::path directoryURL();

    // Reads every non-hidden "*.json" file (extension in any case) of the folder, without
    // descending. A folder that cannot be listed gives nothing; never fails.
    static Load load(const std::filesystem::path& folder);

    // Non-empty; lower-case ASCII letters, digits and "-"; the first a letter or a digit. Only an
    // identifier that passes is ever used as a file name.
    static bool isValidID(std::string_view id);

    // Writes the manifest, pretty-printed with sorted keys, to "<id>.json" in the folder (made
    // with its parents when missing), replacing the file atomically and keeping its permission
    // bits. Throws std::system_error as the file system reported it; for an invalid identifier a
    // std::filesystem::filesystem_error with std::errc::invalid_argument, before touching
    // anything. A failed write leaves any earlier file as it was.
    static std::filesystem::path write(const AgentProviderManifest& manifest, const std::filesystem::path& folder);

    // Deletes "<id>.json" from the folder; false when there is no such file. Throws as `write`
    // does.
    static bool remove(std::string_view id, const std::filesystem::path& folder);

    // The skeleton of a user manifest: the person's declarations and nothing assumed beyond
    // them. Does not check the identifier; callers check it with `isValidID` first.
    static AgentProviderManifest templateManifest(std::string id, std::string displayName,
                                                  std::set<ProviderRegion> regions,
                                                  std::optional<MCPRegistration> mcpRegistration,
                                                  std::vector<std::string> skillRoots,
                                                  std::optional<HookSurface> hookSurface);
};

}  // namespace lirvex
