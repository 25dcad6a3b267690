#include "lirvex/shared/StableEntryPath.h"

#include "lirvex/shared/HookInstallPath.h"
#include "lirvex/shared/ProgramLocation.h"

#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileLocks.h"
#include "LirvexCore/platform/FileOperations.h"
#include "LirvexCore/platform/PrivateFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace lirvex {
namespace {

bool isExecutableFile(const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// The names in a folder other than "." and ".."; none when it cannot be listed.
std::optional<std::vector<std::string>> folderNames(const std::filesystem::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return std::nullopt;
    std::vector<std::string> names;
    while (auto* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

// A link cannot be locked, so the entry's temporary link is guarded by the shim folder instead:
// whoever makes one holds the folder locked from before it exists until it has taken the entry's
// place or is gone. Seen under the lock, such a link was left by a maker that was killed.
// This removes the entry's temporary links in the folder; the caller holds the folder locked.
void removeTemporaryLinks(int folder) {
    const auto names = FileIO::folderNames(folder);
    if (!names) return;
    const auto pattern = FileIO::temporaryNamePattern("lirvex", folder);
    for (const auto& name : *names) {
        struct stat info {};
        if (!pattern.matches(name) || ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(info.st_mode)) {
            continue;
        }
        ::unlinkat(folder, name.c_str(), 0);
    }
}

}  // namespace

StableEntryPath StableEntryPath::resolve(const std::string& fallback) {
    auto entry = HookInstallPath::shimEntryURL();
    if (isExecutableFile(entry)) return {entry.string(), true};
    return {fallback, false};
}

std::optional<std::filesystem::path> StableEntryPath::shimTarget() {
    std::error_code error;
    auto target = std::filesystem::read_symlink(HookInstallPath::shimEntryURL(), error);
    if (error) return std::nullopt;
    return target;
}

bool StableEntryPath::ensureShim(const std::filesystem::path& executable) {
    auto program = resolvedPath(executable);
    if (!isExecutableFile(program)) return false;
    auto folderPath = HookInstallPath::shimDirectoryURL();
    // Every hook runs the entry, so nobody else may swap it: folders made here are 0700 whatever
    // the umask.
    std::error_code error;
    PrivateFolders::createDirectories(folderPath, error);
    if (error) return false;
    // The shim folder is the program's own: a link planted at it is not followed, so the entry is
    // never made (nor a file of that name replaced) where the link leads.
    FileDescriptor folder;
    try {
        folder = HookInstallPath::openOwnFolder(folderPath);
    } catch (const FileError&) {
        return false;
    }
    struct stat info {};
    if (::fstatat(folder.get(), "lirvex", &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(info.st_mode) &&
        !S_ISREG(info.st_mode)) {
        return false;
    }

    // The new link is made beside the entry and renamed over it, so a hook that starts meanwhile
    // finds the old link or the new one, never nothing. The folder is held while the link exists,
    // so it is never taken for one a killed maker left. Only a maker outside the install turn (an
    // earlier version of the program) can hold it now: its link is left to it, as the
    // temporary names never meet, and this one goes ahead without waiting. On a filesystem
    // without locks the link is still made, but a stale one cannot be told from a live one and is
    // left alone.
    if (FileLocks::lockExclusive(folder.get(), std::chrono::milliseconds(0)) == FileLocks::Outcome::locked) {
        removeTemporaryLinks(folder.get());
    }
    const std::string temporary = FileIO::temporaryName("lirvex", folder.get());
    if (::symlinkat(program.c_str(), folder.get(), temporary.c_str()) != 0) return false;
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), "lirvex") != 0) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

void StableEntryPath::removeStaleTemporaries() {
    FileDescriptor folder;
    try {
        folder = HookInstallPath::openOwnFolder(HookInstallPath::shimDirectoryURL());
    } catch (const FileError&) {
        return;
    }
    // A maker at work now holds the lock; its link is left to it, and a stale one to the next run.
    if (FileLocks::lockExclusive(folder.get(), std::chrono::milliseconds(0)) == FileLocks::Outcome::locked) {
        removeTemporaryLinks(folder.get());
    }
}

std::optional<std::string> StableEntryPath::removeShim() {
    removeStaleTemporaries();
    auto folder = HookInstallPath::shimDirectoryURL();
    std::optional<std::string> failures;
    // Nothing at the path, or no folder where the path needs one, leaves nothing to remove; a
    // folder at the entry is not ours to remove.
    const auto remove = [&](const std::filesystem::path& file) {
        if (::unlink(file.c_str()) == 0) return;
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == EISDIR) return;
        const auto clause = file.string() + "：" + FileOperations::errorDescription(error);
        failures = failures ? *failures + "；" + clause : clause;
    };
    remove(folder / "lirvex");
    remove(HookInstallPath::contractURL());
    auto names = folderNames(folder);
    if (!names) return failures;
    for (const auto& name : *names) {
        if (name != ".DS_Store") return failures;
    }
    if (!names->empty()) ::unlink((folder / ".DS_Store").c_str());
    ::rmdir(folder.c_str());
    return failures;
}

}  // namespace lirvex
