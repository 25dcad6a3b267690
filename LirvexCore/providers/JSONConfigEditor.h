#pragma once

#include "LirvexCore/providers/ConfigFileEditor.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace lirvex {

// The layout in which new JSON text is written: the document gives the line break and the indent
// unit, the receiving object the other three.
struct JSONLayout {
    std::string newline = "\n";
    std::string indentUnit = "  ";
    std::string keySeparator = ": ";
    std::string itemSeparator;
    bool multiline = true;

    friend bool operator==(const JSONLayout&, const JSONLayout&) = default;
};

// The editor of a JSON settings file with an object at its root. It places one member inside the
// nested objects named by an entry's path, and takes it out again, by splicing bytes: everything
// outside the bytes it inserts or deletes stays exactly as it was. New text follows the layout it
// finds (line breaks, indent unit, spacing around colons and commas). Every operation scans the
// current text afresh; nothing is cached.
class JSONConfigEditor : public ConfigFileEditor {
public:
    explicit JSONConfigEditor(std::filesystem::path fileURL) : JSONConfigEditor(std::move(fileURL), false, "JSON") {}

    bool owns(const ConfigEntry& entry) const override;
    std::optional<ConfigValue> value(const ConfigEntry& entry) const override;
    bool upsert(const ConfigEntry& entry) override;
    bool remove(const ConfigEntry& entry) override;

    // A JSON string literal: quote, backslash and the control bytes escaped, every other byte
    // (the slash and non-ASCII included) copied.
    static std::string quoted(std::string_view text);
    // A value as JSON text at the current indent; throws `unsupported` for a NaN or infinity.
    std::string render(const ConfigValue& value, std::string_view indent, const JSONLayout& layout) const;
    // The spaces and tabs that start the line holding a byte position.
    static std::string lineIndent(std::string_view bytes, std::size_t position);
    // Where a new line may begin after `position` (just after a value or comma) before `limit`:
    // the line break reached across blanks (and, in JSONC, comments), else `position` itself.
    std::size_t lineEnd(std::string_view bytes, std::size_t position, std::size_t limit) const;
    // The same, telling whether the line ends in a line comment (which runs up to `position`).
    struct LineEnd {
        std::size_t position;
        bool afterLineComment;
    };
    LineEnd scanLineEnd(std::string_view bytes, std::size_t position, std::size_t limit) const;

protected:
    JSONConfigEditor(std::filesystem::path fileURL, bool lenient, std::string formatName)
        : ConfigFileEditor(std::move(fileURL)), lenient_(lenient), formatName_(std::move(formatName)) {}

private:
    bool lenient_;
    std::string formatName_;
};

}  // namespace lirvex
