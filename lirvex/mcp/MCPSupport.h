#pragma once

#include "lirvex/commands/CommandEnvironment.h"

#include <filesystem>
#include <memory>

namespace lirvex {

class AnnotationStore;

// $LIRVEX_ANNOTATION_DB (empty counts as unset, "~" is the home folder), else the store's default
// database.
std::filesystem::path annotationDatabaseURL(const CommandEnvironment& environment);

// The annotation store over `annotationDatabaseURL` in the command-line role when its file exists;
// nothing otherwise, and nothing is created.
std::unique_ptr<AnnotationStore> openAnnotationStoreIfPresent(const CommandEnvironment& environment);

// "Lirvex/mcp.sock" under Application Support, or under the temporary folder without one. Nothing
// on disk is looked at.
std::filesystem::path defaultSocketURL();

}  // namespace lirvex
