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
// person made themselves is never taken away. A folder recorded here goes once it is empty.
//
// What a write may create is recorded before the write, as pending, and marked made once it
// exists: an install killed in between leaves a pending entry, never a file nobody knows was
// the installer's. A later install that finds a pending path made marks it made for the install
// that was killed. Uninstall treats both alike, as both hold only what the installer put there
// until the person adds to them.
//
// The record also names each client whose own program an install started (its "mcp add"), from
// before the program runs until an uninstall has cleaned that client: what such a program
// registers lies in the client's own files, which an install killed before it wrote anything else
// leaves no other trace of.
//
// Kept as a JSON array beside the install report: a made path as a string, a pending one as
// {"pending": path}, a folder's path ending in "/" (so no file's path ever equals it), a client as
// {"client": id}. Older versions read only the strings. The record goes when its last path and
// client do. It is changed only by a
// command that holds the install turn (InstallTurn, a lock on the record's folder), so every read,
// change and write of it is one step against other installs and uninstalls, and none waits. It is
// never read or written through a link (see HookInstallPath::openOwnFolder). Failures to read it
// are ignored: the worst case is an empty file or folder left behind.
namespace CreatedFiles {

std::filesystem::path recordURL();
// The paths marked made, and those recorded pending.
std::set<std::string> recorded();
std::set<std::string> pending();
// The file a write at `path` reaches: `path` itself, or where the links at it lead. A write
// through a person's link creates the file it leads to, never the link, and only that file is
// recorded and later removed.
std::filesystem::path reachedFile(const std::filesystem::path& path);

enum class Recording {
    fileAndFolders,
    // The file is removed by a rule of its own (the skill file, the shim): only the folders made
    // on the way to it are recorded.
    foldersOnly,
};

// What a write at a path may create: the file it reaches, and the folders missing above the path
// that the write makes on its way.
struct PendingWrite {
    std::filesystem::path file;
    bool fileExisted = false;
    std::vector<std::filesystem::path> missingFolders;  // deepest first
    Recording recording = Recording::fileAndFolders;
    // Why what the write may create could not be recorded before it.
    std::optional<std::string> failure;
};
// Records as pending what a write at `file` may create. The write goes ahead when that fails;
// `afterWriting` reports it.
PendingWrite beforeWriting(const std::filesystem::path& file, Recording recording = Recording::fileAndFolders);
// Marks made what exists now on the write's path of what it recorded or an earlier install left
// pending: the reached file when `wroteFile` says the write made it or it is pending, and the
// folders above it that were missing or are pending. A step that finds its file already in place
// calls it without a write, to finish what a killed install left. The reason when the record
// could not be written, before or after.
std::optional<std::string> afterWriting(const PendingWrite& pending, bool wroteFile);

// Deletes the file the path reaches when that file is recorded, made or pending, and holds an
// empty document; a link at the path is left in place. True when a file was deleted.
bool removeIfEmpty(const std::filesystem::path& file);
// Goes through the whole record: a recorded file that holds an empty document is deleted, one
// that is gone is forgotten; then each recorded folder that is empty now is removed, deepest
// first. A file or folder with anything of the person's in it stays recorded, for a later
// uninstall. Failures are ignored.
void removeLeftovers();
// The clients whose own program an install started and no uninstall has cleaned since.
std::set<std::string> startedClients();
// Names the client before its program runs; the reason when the record could not be written.
std::optional<std::string> recordClientStarted(const std::string& clientID);
// After an uninstall cleaned the client. Failures are ignored.
void forgetClient(const std::string& clientID);

// Only whitespace, or an empty JSON object and whitespace.
bool isEmptyDocument(std::string_view text);

}  // namespace CreatedFiles
}  // namespace lirvex
