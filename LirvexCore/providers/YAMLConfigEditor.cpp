/*
 * Forwards each entry operation to a YAMLTextEditor built over this editor. Reads get the line
 * editor from lineEditorOn. Writes hand editedText() to editLines, whose callback runs the line
 * editor's upsert or remove and returns whether it changed anything.
 */
#include "LirvexCore/providers/YAMLConfigEditor.h"

#include "LirvexCore/providers/internal/ConfigLineEdits.h"
#include "LirvexCore/providers/internal/YAMLTextEditor.h"

namespace lirvex {

bool YAMLConfigEditor::owns(const ConfigEntry& entry) const { return lineEditorOn<YAMLTextEditor>(*this).owns(entry); }

std::optional<ConfigValue> YAMLConfigEditor::value(const ConfigEntry& entry) const {
    return lineEditorOn<YAMLTextEditor>(*this).value(entry);
}

bool YAMLConfigEditor::upsert(const ConfigEntry& entry) {
    return editLines<YAMLTextEditor>(*this, editedText(), [&](YAMLTextEditor& lines) { return lines.upsert(entry); });
}

bool YAMLConfigEditor::remove(const ConfigEntry& entry) {
    return editLines<YAMLTextEditor>(*this, editedText(), [&](YAMLTextEditor& lines) { return lines.remove(entry); });
}

}  // namespace lirvex
