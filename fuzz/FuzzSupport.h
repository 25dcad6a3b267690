#pragma once

// What every fuzz target shares: a broken invariant stops the run loudly, and the configuration
// editors' common first step (load a text, apply one edit, check a refusal left it alone).
#include "LirvexCore/providers/ConfigEditor.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace lirvex::fuzz {

inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

inline void check(bool condition, const char* what, const std::string& before, const std::string& after) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n--- before\n%s\n--- after\n%s\n", what, before.c_str(), after.c_str());
        std::abort();
    }
}

// Loads `text` into the editor and applies the upsert or removal. True when the text changed; a
// refused edit and one that reports no change must both leave the text exactly as it was. The
// refusal, if any, goes to `refusal` when given.
template <class Editor>
bool applyEdit(Editor& editor, const std::string& text, const ConfigEntry& entry, bool upsert,
               std::optional<ConfigEditorError>* refusal = nullptr) {
    editor.loadForTesting(text);
    bool changed = false;
    try {
        changed = upsert ? editor.upsert(entry) : editor.remove(entry);
    } catch (const ConfigEditorError& error) {
        check(editor.text() == text, "a refused edit changed the text", text, editor.text());
        if (refusal) *refusal = error;
        return false;
    }
    if (!changed) check(editor.text() == text, "an edit that reported no change changed the text", text, editor.text());
    return changed;
}

// The line editors keep a UTF-8 byte-order mark in front of whatever the lines become.
inline void checkByteOrderMarkKept(const std::string& before, const std::string& after) {
    check(before.starts_with("\xEF\xBB\xBF") == after.starts_with("\xEF\xBB\xBF"), "the byte-order mark came or went",
          before, after);
}

}  // namespace lirvex::fuzz
