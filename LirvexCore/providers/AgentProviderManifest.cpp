/*
 * Implements the derived queries on provider manifests: mapping an MCP registration to the
 * configuration file it writes into, testing a resolved executable path against a binary identity,
 * and summarising which install surfaces a manifest offers.
 */
#include "LirvexCore/providers/AgentProviderManifest.h"

#include <algorithm>

namespace lirvex {

// Each file case copies its path and key list into a ConfigLocation tagged with the matching
// format. std::visit picks the overload for the variant's active case, and a CLICommand yields
// nullopt.
std::optional<ConfigLocation> MCPRegistration::location() const {
    using Format = ConfigLocation::Format;
    struct Visitor {
        std::optional<ConfigLocation> operator()(const CLICommand&) const { return std::nullopt; }
        std::optional<ConfigLocation> operator()(const JSONFile& c) const {
            return ConfigLocation{Format::json, c.path, c.keyPath};
        }
        std::optional<ConfigLocation> operator()(const JSONCFile& c) const {
            return ConfigLocation{Format::jsonc, c.path, c.keyPath};
        }
        // The table path stands as the key path.
        std::optional<ConfigLocation> operator()(const TOMLFile& c) const {
            return ConfigLocation{Format::toml, c.path, c.table};
        }
        std::optional<ConfigLocation> operator()(const YAMLFile& c) const {
            return ConfigLocation{Format::yaml, c.path, c.keyPath};
        }
    };
    return std::visit(Visitor{}, value);
}

// Contains accepts "/opt/tool/bin/x" for text "tool" and rejects "/usr/bin/x". Excludes turns both
// answers around.
bool BinaryIdentity::accepts(std::string_view resolvedPath) const {
    bool contains = resolvedPath.find(text) != std::string_view::npos;
    return kind == Kind::resolvedPathContains ? contains : !contains;
}

// Every form's set in wakePrimitives is checked, so a form missing from `forms` can still make
// this true.
bool AgentProviderManifest::supportsDirectPush() const {
    return std::any_of(wakePrimitives.begin(), wakePrimitives.end(),
                       [](const auto& entry) { return entry.second.contains(WakePrimitive::httpPush); });
}

// mcpRegistry plays no part in this test or the next; only mcpRegistration, hookSurface and
// skillRoots count.
bool AgentProviderManifest::hasAssemblySurface() const {
    return mcpRegistration.has_value() || hookSurface.has_value() || !skillRoots.empty();
}

bool AgentProviderManifest::isMCPOnly() const {
    return mcpRegistration.has_value() && !hookSurface.has_value() && skillRoots.empty();
}

}  // namespace lirvex
