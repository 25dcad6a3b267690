#include "lirvex/shared/StableEntryPath.h"

#include "lirvex/shared/HookInstallPath.h"
#include "lirvex/shared/ProgramLocation.h"

#include "LirvexCore/platform/FileIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    std::error_code error;
    std::filesystem::create_directories(folderPath, error);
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
    // finds the old link or the new one, never nothing.
    const std::string temporary = FileIO::temporaryName("lirvex", folder.get());
    if (::symlinkat(program.c_str(), folder.get(), temporary.c_str()) != 0) return false;
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), "lirvex") != 0) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

void StableEntryPath::removeShim() {
    auto folder = HookInstallPath::shimDirectoryURL();
    ::unlink((folder / "lirvex").c_str());
    ::unlink(HookInstallPath::contractURL().c_str());
    auto names = folderNames(folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (name != ".DS_Store") return;
    }
    if (!names->empty()) ::unlink((folder / ".DS_Store").c_str());
    ::rmdir(folder.c_str());
}

}  // namespace lirvex
