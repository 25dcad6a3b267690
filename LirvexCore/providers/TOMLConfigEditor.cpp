/*
 * Gives the file-backed TOML editor its behaviour by handing each operation to a TOMLTextEditor
 * over the file's text, through the shared line-edit helpers.
 */
#include "LirvexCore/providers/TOMLConfigEditor.h"

#include "LirvexCore/providers/internal/ConfigLineEdits.h"
#include "LirvexCore/providers/internal/TOMLTextEditor.h"

namespace lirvex {

bool TOMLConfigEditor::owns(const ConfigEntry& entry) const { return lineEditorOn<TOMLTextEditor>(*this).owns(entry); }

std::optional<ConfigValue> TOMLConfigEditor::value(const ConfigEntry& entry) const {
    return lineEditorOn<TOMLTextEditor>(*this).value(entry);
}

bool TOMLConfigEditor::upsert(const ConfigEntry& entry) {
    // Writes go through editLines, which gets editedText() and the edit to run. Reads go through
    // lineEditorOn and so never change the text. The bool returned is the TOMLTextEditor's answer
    // to whether the entry changed.
    return editLines<TOMLTextEditor>(*this, editedText(), [&](TOMLTextEditor& lines) { return lines.upsert(entry); });
}

bool TOMLConfigEditor::remove(const ConfigEntry& entry) {
    return editLines<TOMLTextEditor>(*this, editedText(), [&](TOMLTextEditor& lines) { return lines.remove(entry); });
}

std::vector<std::string> TOMLConfigEditor::sentinelKeys(const std::vector<std::string>& path,
                                                        const std::string& sentinel) const {
    return lineEditorOn<TOMLTextEditor>(*this).sentinelKeys(path, sentinel);
}

}  // namespace lirvex
