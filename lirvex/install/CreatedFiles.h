#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The configuration files and folders that did not exist before the installer wrote them.
// Removing the program's entries leaves such a file as an empty document; only a file recorded
// here, and only while it holds nothing but that empty document, is deleted again, so a file the
// person made themselves is never taken away. A folder recorded here goes once it is empty. Kept as
// a JSON array of paths beside the install report, a folder's path ending in "/" (older versions
// keep such entries and never match them against a file); the record goes when its last path
// does. It is never read or written through a link (see HookInstallPath::openOwnFolder). Failures
// to read it are ignored: the worst case is an empty file or folder left behind.
namespace CreatedFiles {

std::filesystem::path recordURL();
std::set<std::string> recorded();
// The file a write at `path` reaches: `path` itself, or where the links at it lead. A write
// through a person's link creates the file it leads to, never the link, and only that file is
// recorded and later removed.
std::filesystem::path reachedFile(const std::filesystem::path& path);

// What a write at a path may create: the file it reaches, and the folders missing above the path
// that the write makes on its way.
struct PendingWrite {
    std::filesystem::path file;
    bool fileExisted = false;
    std::vector<std::filesystem::path> missingFolders;  // deepest first
};
PendingWrite beforeWriting(const std::filesystem::path& file);
// Records what the write really made: the reached file when it did not exist before and
// `wroteFile` says the write went through, and the folders that exist now where there were none.
// The reason when the record could not be written.
std::optional<std::string> afterWriting(const PendingWrite& pending, bool wroteFile);

// Deletes the file the path reaches when that file is recorded and holds an empty document; a
// link at the path is left in place. True when a file was deleted.
bool removeIfEmpty(const std::filesystem::path& file);
// Removes each recorded folder that is empty now, deepest first, and forgets those that are gone.
// A folder with anything in it stays recorded, for a later uninstall. Failures are ignored.
void removeEmptyFolders();
// Only whitespace, or an empty JSON object and whitespace.
bool isEmptyDocument(std::string_view text);

}  // namespace CreatedFiles
}  // namespace lirvex
