#include "lirvex/install/CreatedFiles.h"

#include "lirvex/shared/HookInstallPath.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/JSONReader.h"
#include "LirvexCore/platform/PrivateFolders.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace lirvex::CreatedFiles {
namespace {

// Each recorded path and whether it is marked made (else it is pending), and the clients whose own
// program an install started.
struct Record {
    std::map<std::string, bool> paths;
    std::set<std::string> clients;

    bool empty() const { return paths.empty() && clients.empty(); }
};

Record read(int folder) {
    Record record;
    try {
        auto text = FileIO::readIfPresent(recordURL().filename(), {.links = FileIO::Links::refuseLast,
                                                                  .budget = FileIO::configurationFileBudget,
                                                                  .folder = folder});
        if (!text) return record;
        auto json = JSONReader::parse(*text);
        if (!json || !json->is_array()) return record;
        for (const auto& item : *json) {
            if (item.is_string()) {
                record.paths[item.get<std::string>()] = true;
            } else if (item.is_object() && item.contains("pending") && item["pending"].is_string()) {
                record.paths.emplace(item["pending"].get<std::string>(), false);
            } else if (item.is_object() && item.contains("client") && item["client"].is_string()) {
                record.clients.insert(item["client"].get<std::string>());
            }
        }
    } catch (const std::exception&) {
    }
    return record;
}

// A snapshot, also read without the install turn: the record is only ever replaced whole.
Record snapshot() {
    try {
        const FileDescriptor folder = HookInstallPath::openOwnFolder(recordURL().parent_path());
        return read(folder.get());
    } catch (const std::exception&) {
        return {};
    }
}

// The record's folder, open for one read, change and write of the record. Only the process that
// holds the install turn (a lock on this folder, see InstallTurn) changes the record, so nothing
// here waits.
class RecordTurn {
public:
    // With `create`, a missing folder is made first; without it, a missing folder means there is
    // no record, and `held` is false with no failure.
    explicit RecordTurn(bool create) {
        const auto folderPath = recordURL().parent_path();
        try {
            if (create) {
                std::error_code error;
                PrivateFolders::createDirectories(folderPath, error);
                if (error) throw FileError(FileError::Kind::failed, error.value(), folderPath.string());
            }
            folder_ = HookInstallPath::openOwnFolder(folderPath);
        } catch (const FileError& error) {
            if (create || error.kind() != FileError::Kind::missing) failure_ = error.what();
        }
    }

    bool held() const { return folder_.isOpen(); }
    const std::optional<std::string>& failure() const { return failure_; }
    Record read() const { return CreatedFiles::read(folder_.get()); }

private:
    FileDescriptor folder_;
    std::optional<std::string> failure_;
};

// Writes the record; called with its folder open. The record sits in one of the program's own
// folders: neither a link at that folder nor one at the record itself is followed, so a link
// planted there never has another file written or read.
std::optional<std::string> store(const Record& record) {
    auto file = recordURL();
    if (record.empty()) {
        try {
            const FileDescriptor folder = HookInstallPath::openOwnFolder(file.parent_path());
            ::unlinkat(folder.get(), file.filename().c_str(), 0);
        } catch (const FileError& error) {
            if (error.kind() != FileError::Kind::missing) return std::string(error.what());
        }
        return std::nullopt;
    }
    auto entries = nlohmann::json::array();
    for (const auto& [path, made] : record.paths) {
        entries.push_back(made ? nlohmann::json(path) : nlohmann::json{{"pending", path}});
    }
    for (const auto& client : record.clients) entries.push_back(nlohmann::json{{"client", client}});
    std::string bytes;
    try {
        bytes = JSONWriter::write(entries, {.pretty = true, .escapeSlashes = false}) + "\n";
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return HookInstallPath::writeOwnFile(file, bytes);
}

std::string failed(const std::string& reason) { return "新建文件的记录没有写成：" + reason; }

// A folder's entry in the record carries a trailing "/", so no file's path ever equals it.
std::string folderEntry(const std::filesystem::path& folder) { return folder.string() + "/"; }

bool isFolderEntry(const std::string& path) { return path.size() > 1 && path.ends_with('/'); }

bool isLink(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool isFolder(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The file's text; none when it is gone or cannot be read.
std::optional<std::string> textOf(const std::filesystem::path& file) {
    try {
        return FileIO::readIfPresent(file, {.budget = FileIO::configurationFileBudget});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::filesystem::path recordURL() { return HookInstallPath::installReportURL().parent_path() / "install-created.json"; }

std::set<std::string> recorded() {
    std::set<std::string> paths;
    for (const auto& [path, made] : snapshot().paths) {
        if (made) paths.insert(path);
    }
    return paths;
}

std::set<std::string> pending() {
    std::set<std::string> paths;
    for (const auto& [path, made] : snapshot().paths) {
        if (!made) paths.insert(path);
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

PendingWrite beforeWriting(const std::filesystem::path& file, Recording recording) {
    PendingWrite pending{.file = file, .fileExisted = false, .missingFolders = {}, .recording = recording, .failure = {}};
    struct stat info {};
    pending.fileExisted = ::stat(file.c_str(), &info) == 0;
    for (auto folder = file.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        if (::lstat(folder.c_str(), &info) == 0 || errno != ENOENT) break;
        pending.missingFolders.push_back(folder);
    }
    std::vector<std::string> entries;
    if (!pending.fileExisted && recording == Recording::fileAndFolders) entries.push_back(reachedFile(file).string());
    for (const auto& folder : pending.missingFolders) entries.push_back(folderEntry(folder));
    if (entries.empty()) return pending;

    RecordTurn turn(true);
    if (!turn.held()) {
        pending.failure = turn.failure();
        return pending;
    }
    auto record = turn.read();
    bool added = false;
    for (auto& entry : entries) added = record.paths.emplace(std::move(entry), false).second || added;
    if (added) pending.failure = store(record);
    return pending;
}

std::optional<std::string> afterWriting(const PendingWrite& pending, bool wroteFile) {
    // What is pending on the write's path was made, if it exists, by this install or by one that
    // was killed before it marked it; this one finishes the record rather than take it for the
    // person's.
    const auto record = snapshot();
    auto isPending = [&](const std::string& path) {
        auto at = record.paths.find(path);
        return at != record.paths.end() && !at->second;
    };
    std::vector<std::string> made;
    if (pending.recording == Recording::fileAndFolders) {
        const auto file = reachedFile(pending.file).string();
        if (isFile(file) && ((wroteFile && !pending.fileExisted) || isPending(file))) made.push_back(file);
    }
    for (auto folder = pending.file.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        const bool wasMissing = std::find(pending.missingFolders.begin(), pending.missingFolders.end(), folder) !=
                                pending.missingFolders.end();
        if ((wasMissing || isPending(folderEntry(folder))) && isFolder(folder)) made.push_back(folderEntry(folder));
    }
    auto before = pending.failure ? std::optional<std::string>(failed(*pending.failure)) : std::nullopt;
    if (made.empty()) return before;

    RecordTurn turn(true);
    if (!turn.held()) return failed(turn.failure().value_or(recordURL().string()));
    auto current = turn.read();
    bool changed = false;
    for (const auto& path : made) {
        auto [at, added] = current.paths.emplace(path, true);
        if (added || !at->second) changed = true;
        at->second = true;
    }
    if (!changed) return before;
    if (auto failure = store(current)) return failed(*failure);
    return std::nullopt;
}

bool removeIfEmpty(const std::filesystem::path& file) {
    RecordTurn turn(false);
    if (!turn.held()) return false;
    auto record = turn.read();
    const auto reached = reachedFile(file);
    // Earlier versions recorded the path as given, a person's link included; such a link
    // was never made by the installer, so it is only forgotten, and what it leads to is left too.
    const bool recordedReached = record.paths.contains(reached.string());
    const bool recordedAsGiven = record.paths.contains(file.string());
    if (!recordedReached && !recordedAsGiven) return false;
    std::optional<std::string> text;
    try {
        text = FileIO::readIfPresent(reached, {.budget = FileIO::configurationFileBudget});
    } catch (const std::exception&) {
        return false;
    }
    if (text && !isEmptyDocument(*text)) return false;
    bool removed = text && recordedReached && !isLink(reached) && ::unlink(reached.c_str()) == 0;
    record.paths.erase(reached.string());
    record.paths.erase(file.string());
    store(record);
    return removed;
}

void removeLeftovers() {
    RecordTurn turn(false);
    if (!turn.held()) return;
    auto record = turn.read();
    if (record.paths.empty()) return;
    bool changed = false;
    std::vector<std::string> folders;
    for (auto at = record.paths.begin(); at != record.paths.end();) {
        const std::string& path = at->first;
        if (isFolderEntry(path)) {
            folders.push_back(path);
            ++at;
            continue;
        }
        // Only a regular file is taken away; a link standing there now is the person's.
        bool forget = !isFile(path);
        if (!forget) {
            auto text = textOf(path);
            forget = text && isEmptyDocument(*text) && ::unlink(path.c_str()) == 0;
        }
        if (forget) {
            at = record.paths.erase(at);
            changed = true;
        } else {
            ++at;
        }
    }
    // A folder's path is longer than that of any folder above it, so the longest go first.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& entry : folders) {
        const std::string folder = entry.substr(0, entry.size() - 1);
        // rmdir takes only an empty folder and never follows a link at it; whatever stands there
        // that is no folder any more (a file, a link) is no longer the installer's.
        if (::rmdir(folder.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
            record.paths.erase(entry);
            changed = true;
        }
    }
    if (changed) store(record);
}

std::set<std::string> startedClients() { return snapshot().clients; }

std::optional<std::string> recordClientStarted(const std::string& clientID) {
    RecordTurn turn(true);
    if (!turn.held()) return failed(turn.failure().value_or(recordURL().string()));
    auto record = turn.read();
    if (!record.clients.insert(clientID).second) return std::nullopt;
    if (auto failure = store(record)) return failed(*failure);
    return std::nullopt;
}

void forgetClient(const std::string& clientID) {
    RecordTurn turn(false);
    if (!turn.held()) return;
    auto record = turn.read();
    if (record.clients.erase(clientID) > 0) store(record);
}

bool isEmptyDocument(std::string_view text) {
    auto content = trimmed(text);
    return content.empty() || content == "{}";
}

}  // namespace lirvex::CreatedFiles
