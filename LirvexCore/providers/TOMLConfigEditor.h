#pragma once

#include "LirvexCore/providers/ConfigEditor.h"
#include "LirvexCore/providers/ConfigFileBuffer.h"
#include "LirvexCore/providers/TOMLTextEditor.h"

#include <filesystem>
#include <string>
#include <vector>

namespace lirvex {

// The editor of a TOML settings file. A plain entry is the standard table path.key (the MCP
// server, for example [mcp_servers.lirvex]); an entry with a sentinel is a marked block, an
// array-of-tables [[path]] whose header follows the comment "# <sentinel> <key>", so several
// blocks of one path live side by side (the installer keeps one hook block per event so, with the
// sentinel "lirvex:hook"). Only the entry's own lines change.
class TOMLConfigEditor final : public ConfigEditor {
public:
    explicit TOMLConfigEditor(std::filesystem::path fileURL) : buffer(std::move(fileURL)) {}

    ConfigFileBuffer buffer;

    const std::filesystem::path& fileURL() const override { return buffer.fileURL; }
    const std::string& text() const override { return buffer.text; }
    void read() override { buffer.read(); }
    bool owns(const ConfigEntry& entry) const override { return textEditor().owns(entry); }
    std::optional<ConfigValue> value(const ConfigEntry& entry) const override { return textEditor().value(entry); }
    bool upsert(const ConfigEntry& entry) override;
    bool remove(const ConfigEntry& entry) override;
    bool write() override { return buffer.write(); }

    // The keys of the marked blocks of a path, in file order (repeats kept).
    std::vector<std::string> sentinelKeys(const std::vector<std::string>& path, const std::string& sentinel) const {
        return textEditor().sentinelKeys(path, sentinel);
    }

private:
    TOMLTextEditor textEditor() const { return TOMLTextEditor(buffer.fileURL.string(), buffer.text); }
    // Runs an edit on a text editor over the current text; keeps its lines only when it changed.
    template <class Edit>
    bool edit(Edit&& operation) {
        TOMLTextEditor editor = textEditor();
        if (!operation(editor)) return false;
        buffer.text = editor.buffer.text();
        return true;
    }
};

inline bool TOMLConfigEditor::upsert(const ConfigEntry& entry) {
    return edit([&](TOMLTextEditor& editor) { return editor.upsert(entry); });
}

inline bool TOMLConfigEditor::remove(const ConfigEntry& entry) {
    return edit([&](TOMLTextEditor& editor) { return editor.remove(entry); });
}

}  // namespace lirvex
