#pragma once

#include "LirvexCore/providers/ConfigLineEditor.h"
#include "LirvexCore/providers/YAMLTextEditor.h"

namespace lirvex {

// The editor of a YAML settings file: it reads, adds, replaces and removes one entry of a block
// mapping by whole lines (and, on removal, parent keys left empty), leaving every other byte as
// it was. YAML has no sentinel entries.
class YAMLConfigEditor final : public ConfigLineEditor<YAMLTextEditor> {
public:
    using ConfigLineEditor::ConfigLineEditor;
};

}  // namespace lirvex
