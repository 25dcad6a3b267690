#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lirvex {

// The configuration files that did not exist before the installer wrote them. Removing the
// program's entries leaves such a file as an empty document; only a file recorded here, and only
// while it holds nothing but that empty document, is deleted again, so a file the person made
// themselves is never taken away. Kept as a JSON array of paths beside the install report; the
// record goes when its last path does. It is never read or written through a link (see
// HookInstallPath::openOwnFolder). Failures to read it are ignored: the worst case is an empty
// file left behind.
namespace CreatedFiles {

std::filesystem::path recordURL();
std::set<std::string> recorded();
// The reason, for the person to see, when the record could not be written.
std::optional<std::string> record(const std::filesystem::path& file);
// Deletes the file when it is recorded and holds an empty document; true when it did.
bool removeIfEmpty(const std::filesystem::path& file);
// Only whitespace, or an empty JSON object and whitespace.
bool isEmptyDocument(std::string_view text);

}  // namespace CreatedFiles
}  // namespace lirvex
