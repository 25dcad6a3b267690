#pragma once

#include "LirvexCore/providers/JSONConfigEditor.h"

namespace lirvex {

// The editor of a settings file in the JSONC dialect (comments and trailing commas): the JSON
// editor with the scanner's lenient mode on and "JSONC" in its messages. Comments outside the
// bytes an edit touches stay byte for byte; a trailing-comma style is kept.
class JSONCConfigEditor final : public JSONConfigEditor {
public:
    explicit JSONCConfigEditor(std::filesystem::path fileURL) : JSONConfigEditor(std::move(fileURL), true, "JSONC") {}
};

}  // namespace lirvex
