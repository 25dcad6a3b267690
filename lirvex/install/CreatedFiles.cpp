#include "lirvex/install/CreatedFiles.h"

#include "lirvex/shared/HookInstallPath.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/JSONReader.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lirvex::CreatedFiles {
namespace {

// The record sits in one of the program's own folders: neither a link at that folder nor one at
// the record itself is followed, so a link planted there never has another file written or read.
std::optional<std::string> store(const std::set<std::string>& paths) {
    auto file = recordURL();
    if (paths.empty()) {
        try {
            const FileDescriptor folder = HookInstallPath::openOwnFolder(file.parent_path());
            ::unlinkat(folder.get(), file.filename().c_str(), 0);
        } catch (const FileError& error) {
            if (error.kind() != FileError::Kind::missing) return std::string(error.what());
        }
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes = JSONWriter::write(nlohmann::json(paths), {.pretty = true, .escapeSlashes = false}) + "\n";
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return HookInstallPath::writeOwnFile(file, bytes);
}

// A folder's entry in the record carries a trailing "/", so no file's path ever equals it.
std::string folderEntry(const std::filesystem::path& folder) { return folder.string() + "/"; }

bool isLink(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool isFolder(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

std::filesystem::path recordURL() { return HookInstallPath::installReportURL().parent_path() / "install-created.json"; }

std::set<std::string> recorded() {
    std::set<std::string> paths;
    try {
        const auto file = recordURL();
        const FileDescriptor folder = HookInstallPath::openOwnFolder(file.parent_path());
        auto text = FileIO::readIfPresent(file.filename(), {.links = FileIO::Links::refuseLast,
                                                            .budget = FileIO::configurationFileBudget,
                                                            .folder = folder.get()});
        if (!text) return paths;
        auto json = JSONReader::parse(*text);
        if (!json || !json->is_array()) return paths;
        for (const auto& item : *json) {
            if (item.is_string()) paths.insert(item.get<std::string>());
        }
    } catch (const std::exception&) {
    }
    return paths;
}

std::filesystem::path reachedFile(const std::filesystem::path& path) {
    // As many links as the kernel follows before it gives up with ELOOP.
    constexpr int linkLimit = 40;
    std::filesystem::path file = path;
    for (int step = 0; step < linkLimit && isLink(file); ++step) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(file, error);
        if (error) break;
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return file;
}

PendingWrite beforeWriting(const std::filesystem::path& file) {
    PendingWrite pending{.file = file, .fileExisted = false, .missingFolders = {}};
    struct stat info {};
    pending.fileExisted = ::stat(file.c_str(), &info) == 0;
    for (auto folder = file.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        if (::lstat(folder.c_str(), &info) == 0 || errno != ENOENT) break;
        pending.missingFolders.push_back(folder);
    }
    return pending;
}

std::optional<std::string> afterWriting(const PendingWrite& pending, bool wroteFile) {
    std::vector<std::string> made;
    if (wroteFile && !pending.fileExisted) made.push_back(reachedFile(pending.file).string());
    for (const auto& folder : pending.missingFolders) {
        if (isFolder(folder)) made.push_back(folderEntry(folder));
    }
    if (made.empty()) return std::nullopt;
    auto paths = recorded();
    bool added = false;
    for (auto& path : made) added = paths.insert(std::move(path)).second || added;
    if (!added) return std::nullopt;
    if (auto failure = store(paths)) return "新建文件的记录没有写成：" + *failure;
    return std::nullopt;
}

bool removeIfEmpty(const std::filesystem::path& file) {
    auto paths = recorded();
    const auto reached = reachedFile(file);
    // Earlier versions recorded the path as given, a person's link included; such a link
    // was never made by the installer, so it is only forgotten, and what it leads to is left too.
    const bool recordedReached = paths.contains(reached.string());
    const bool recordedAsGiven = paths.contains(file.string());
    if (!recordedReached && !recordedAsGiven) return false;
    std::optional<std::string> text;
    try {
        text = FileIO::readIfPresent(reached, {.budget = FileIO::configurationFileBudget});
    } catch (const std::exception&) {
        return false;
    }
    if (text && !isEmptyDocument(*text)) return false;
    bool removed = text && recordedReached && !isLink(reached) && ::unlink(reached.c_str()) == 0;
    paths.erase(reached.string());
    paths.erase(file.string());
    store(paths);
    return removed;
}

void removeEmptyFolders() {
    auto paths = recorded();
    std::vector<std::string> folders;
    for (const auto& path : paths) {
        if (path.size() > 1 && path.ends_with('/')) folders.push_back(path);
    }
    if (folders.empty()) return;
    // A folder's path is longer than that of any folder above it, so the longest go first.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    bool changed = false;
    for (const auto& entry : folders) {
        const std::string folder = entry.substr(0, entry.size() - 1);
        // rmdir takes only an empty folder and never follows a link at it; whatever stands there
        // that is no folder any more (a file, a link) is no longer the installer's.
        if (::rmdir(folder.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
            paths.erase(entry);
            changed = true;
        }
    }
    if (changed) store(paths);
}

bool isEmptyDocument(std::string_view text) {
    auto content = trimmed(text);
    return content.empty() || content == "{}";
}

}  // namespace lirvex::CreatedFiles
