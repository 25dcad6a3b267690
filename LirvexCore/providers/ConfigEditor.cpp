/*
 * Defines entry equality, which compares path, key and sentinel text by canonical equivalence, and
 * builds the editor error whose message joins location, reason and the refusal suffix.
 */
#include "LirvexCore/providers/ConfigEditor.h"

namespace lirvex {

bool operator==(const ConfigEntry& a, const ConfigEntry& b) {
    if (!configPathEqual(a.path, b.path) || !configTextEqual(a.key, b.key) || !(a.value == b.value)) return false;
    // A sentinel on only one side makes the entries differ; two absent sentinels are equal.
    if (a.sentinel.has_value() != b.sentinel.has_value()) return false;
    return !a.sentinel || configTextEqual(*a.sentinel, *b.sentinel);
}

ConfigEditorError::ConfigEditorError(Kind kind, std::string location, std::string reason)
    : std::runtime_error(location + " " + reason + "，拒绝改写"),
      kind_(kind),
      location_(std::move(location)),
      reason_(std::move(reason)) {}

}  // namespace lirvex
