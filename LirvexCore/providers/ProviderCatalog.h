#pragma once

#include "LirvexCore/providers/AgentProviderManifest.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The agent clients the system knows: seventeen built-in manifests, merged with the person's own
// manifests from the provider folder. Nothing else in the system names a client in code.
// Lookups never fail and may be called from any thread.
struct ProviderCatalog {
    // One immutable manifest per built-in client, each built once on first use.
    static const AgentProviderManifest& claudeCode();
    static const AgentProviderManifest& codex();
    static const AgentProviderManifest& deepseekDSH();
    static const AgentProviderManifest& kimiCLI();
    static const AgentProviderManifest& kimiCode();
    static const AgentProviderManifest& codeBuddy();
    static const AgentProviderManifest& cursor();
    static const AgentProviderManifest& claudeDesktop();
    static const AgentProviderManifest& cursorAgent();
    static const AgentProviderManifest& copilotVSCode();
    static const AgentProviderManifest& copilotCLI();
    static const AgentProviderManifest& devin();
    static const AgentProviderManifest& openCode();
    static const AgentProviderManifest& qwenCode();
    static const AgentProviderManifest& qwenWork();
    static const AgentProviderManifest& traeCN();
    // The fallback client, "MCP 客户端".
    static const AgentProviderManifest& genericMCP();

    // The seventeen built-ins in catalog order, copies of the constants above.
    static const std::vector<AgentProviderManifest>& builtin();

    // The merged catalog: built-in positions first (a user manifest with the same identifier in
    // a built-in's place), then the user's other manifests in file-name order. Recomputed on each
    // call, so a reload shows in the next lookup.
    static std::vector<AgentProviderManifest> all();
    // Identifiers of the user manifests last loaded.
    static std::set<std::string> userProviderIDs();
    // Loads the provider folder, replaces the cached user manifests (also with nothing) and
    // returns the load's warnings followed by one notice per user manifest overriding a built-in.
    static std::vector<std::string> reloadUserProviders(const std::filesystem::path& folder);


    static std::optional<AgentProviderManifest> manifest(std::string_view id);
    // The manifests listed in the region, in catalog order.
    static std::vector<AgentProviderManifest> visible(ProviderRegion region);
    // What a person may pick: the visible manifests without the generic fallback.
    static std::vector<AgentProviderManifest> selectable(ProviderRegion region);
    // The visible manifests the installer has something to put in place for.
    static std::vector<AgentProviderManifest> installable(ProviderRegion region);
    // The display name of the visible manifest with the reported identifier, else the generic
    // client's name.
    static std::string displayName(const std::optional<std::string>& reportedID, ProviderRegion region);
};

}  // namespace lirvex
