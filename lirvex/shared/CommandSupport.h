#pragma once

#include "LirvexCore/annotations/AnnotationStoreError.h"
#include "LirvexCore/foundation/Result.h"
#include "lirvex/shared/CommandEnvironment.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// What the commands, the hook and the MCP tools all reach for: the stores as the command line
// opens them, the reader's socket, and the excerpts their texts quote.
namespace lirvex {

class AnnotationStore;
class CollabStore;

// $LIRVEX_ANNOTATION_DB (empty counts as unset, "~" is the home folder), else the store's default
// database.
std::filesystem::path annotationDatabaseURL(const CommandEnvironment& environment);

// The annotation store over `annotationDatabaseURL` in the command-line role when its file exists;
// no store when the file, or a folder on its path, does not exist; nothing is created. A path that
// cannot be looked at (a folder this user may not enter, an I/O error) is no proof that there is no
// database: it fails with `unavailable`, the path and the system's reason.
Result<std::unique_ptr<AnnotationStore>, AnnotationStoreError> openAnnotationStoreIfPresent(
    const CommandEnvironment& environment);

// The collaboration store as a command-line process appends to it, for one call; its database
// opens on the first operation.
std::unique_ptr<CollabStore> openCollabStore(const CommandEnvironment& environment);

// The text with every run of white space and line breaks folded to one space and the ends trimmed;
// past `limit` characters, its first `limit` characters and "…".
std::string condensedExcerpt(std::string_view text, std::size_t limit);

// "Lirvex/mcp.sock" under Application Support, or under the temporary folder without one. Nothing
// on disk is looked at.
std::filesystem::path defaultSocketURL();

}  // namespace lirvex
