/*
 * Builds the command a hook entry runs and tells our entries apart by how their commands end:
 * hookCommand always ends with the first suffix ownedHookSuffixes returns, so hasOwnedSuffix
 * matches both its quoted and plain forms.
 */
#include "lirvex/install/AgentHookStore.h"

#include "lirvex/shared/HookInstallPath.h"

namespace lirvex {

std::string hookCommand(std::string_view entryPath, std::string_view providerID) {
    bool quote = false;
    for (char c : entryPath) {
        // Each character is checked alone, and '+' never causes quoting; any one flagged character
        // quotes the whole path.
        if (c != '+' && HookInstallPath::needsShellQuoting(std::string_view(&c, 1))) quote = true;
    }
    std::string command = quote ? HookInstallPath::shellQuoted(entryPath) : std::string(entryPath);
    command += " hook ";
    command += providerID;
    return command;
}

std::vector<std::string> ownedHookSuffixes(std::string_view providerID, const std::vector<std::string>& legacySuffixes) {
    // The current ending comes first and the older ones after it; a repeated ending only matches
    // twice.
    std::vector<std::string> suffixes{" hook " + std::string(providerID)};
    suffixes.insert(suffixes.end(), legacySuffixes.begin(), legacySuffixes.end());
    return suffixes;
}

bool hasOwnedSuffix(std::string_view command, const std::vector<std::string>& suffixes) {
    for (const auto& suffix : suffixes) {
        if (command.ends_with(suffix)) return true;
    }
    return false;
}

}  // namespace lirvex
