#pragma once

#include "LirvexCore/providers/ConfigFileEditor.h"

#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// The editor of a TOML settings file. A plain entry is the standard table path.key (the MCP
// server, for example [mcp_servers.lirvex]); an entry with a sentinel is a marked block, an
// array-of-tables [[path]] whose header follows the comment "# <sentinel> <key>", so several
// blocks of one path live side by side (the installer keeps one hook block per event so, with the
// sentinel "lirvex:hook"). Only the entry's own lines change.
class TOMLConfigEditor final : public ConfigFileEditor {
public:
    explicit TOMLConfigEditor(std::filesystem::path fileURL) : ConfigFileEditor(std::move(fileURL)) {}

    bool owns(const ConfigEntry& entry) const override;
    std::optional<ConfigValue> value(const ConfigEntry& entry) const override;
    bool upsert(const ConfigEntry& entry) override;
    bool remove(const ConfigEntry& entry) override;

    // The keys of the marked blocks of a path, in file order (repeats kept).
    std::vector<std::string> sentinelKeys(const std::vector<std::string>& path, const std::string& sentinel) const;
};

}  // namespace lirvex
