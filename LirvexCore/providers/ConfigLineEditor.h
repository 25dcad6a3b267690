#pragma once

#include "LirvexCore/providers/ConfigEditor.h"
#include "LirvexCore/providers/ConfigFileBuffer.h"

#include <filesystem>
#include <string>

namespace lirvex {

// What the TOML and YAML editors share: a file buffer, on which their line-based text editors
// work, each made afresh for every query and edit.
class ConfigLineEditor : public ConfigEditor {
public:
    explicit ConfigLineEditor(std::filesystem::path fileURL) : buffer(std::move(fileURL)) {}

    ConfigFileBuffer buffer;

    const std::filesystem::path& fileURL() const override { return buffer.fileURL; }
    const std::string& text() const override { return buffer.text; }
    void read() override { buffer.read(); }
    bool write() override { return buffer.write(); }
};

}  // namespace lirvex
