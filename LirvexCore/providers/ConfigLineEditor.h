#pragma once

#include "LirvexCore/providers/ConfigEditor.h"
#include "LirvexCore/providers/ConfigFileBuffer.h"

#include <filesystem>
#include <string>

namespace lirvex {

// What the TOML and YAML editors share: a file buffer, and a line-based text editor (TextEditor,
// built from the file's path and the current text) made afresh for every query and edit. An edit
// keeps the edited lines only when it reports a change, so a refused or idle edit leaves the text
// exactly as it was.
template <class TextEditor>
class ConfigLineEditor : public ConfigEditor {
public:
    explicit ConfigLineEditor(std::filesystem::path fileURL) : buffer(std::move(fileURL)) {}

    ConfigFileBuffer buffer;

    const std::filesystem::path& fileURL() const override { return buffer.fileURL; }
    const std::string& text() const override { return buffer.text; }
    void read() override { buffer.read(); }
    bool owns(const ConfigEntry& entry) const override { return textEditor().owns(entry); }
    std::optional<ConfigValue> value(const ConfigEntry& entry) const override { return textEditor().value(entry); }
    bool upsert(const ConfigEntry& entry) override { return edit([&](TextEditor& editor) { return editor.upsert(entry); }); }
    bool remove(const ConfigEntry& entry) override { return edit([&](TextEditor& editor) { return editor.remove(entry); }); }
    bool write() override { return buffer.write(); }

protected:
    TextEditor textEditor() const { return TextEditor(buffer.fileURL.string(), buffer.text); }

    template <class Edit>
    bool edit(Edit&& operation) {
        TextEditor editor = textEditor();
        if (!operation(editor)) return false;
        buffer.text = editor.buffer.text();
        return true;
    }
};

}  // namespace lirvex
