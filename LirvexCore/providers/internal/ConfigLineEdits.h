#pragma once

#include "LirvexCore/providers/ConfigEditor.h"

#include <string>
#include <utility>

namespace lirvex {

// The line-based text editor (TextEditor, built from the file's path and the current text) that
// answers one query or makes one edit of a TOML or YAML editor.
template <class TextEditor>
TextEditor lineEditorOn(const ConfigEditor& editor) {
    return TextEditor(editor.fileURL().string(), editor.text());
}

// Runs an edit on a fresh text editor and keeps the edited lines in `text` only when the edit
// reports a change, so a refused or idle edit leaves the text exactly as it was.
template <class TextEditor, class Edit>
bool editLines(const ConfigEditor& editor, std::string& text, Edit&& operation) {
    TextEditor lines = lineEditorOn<TextEditor>(editor);
    if (!std::forward<Edit>(operation)(lines)) return false;
    text = lines.buffer.text();
    return true;
}

}  // namespace lirvex
