#pragma once

#include "LirvexCore/providers/ConfigFileEditor.h"

#include <optional>

namespace lirvex {

// The editor of a YAML settings file: it reads, adds, replaces and removes one entry of a block
// mapping by whole lines (and, on removal, parent keys left empty), leaving every other byte as
// it was. YAML has no sentinel entries.
class YAMLConfigEditor final : public ConfigFileEditor {
public:
    explicit YAMLConfigEditor(std::filesystem::path fileURL) : ConfigFileEditor(std::move(fileURL)) {}

    bool owns(const ConfigEntry& entry) const override;
    std::optional<ConfigValue> value(const ConfigEntry& entry) const override;
    bool upsert(const ConfigEntry& entry) override;
    bool remove(const ConfigEntry& entry) override;
};

}  // namespace lirvex
