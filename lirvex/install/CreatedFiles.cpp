#include "lirvex/install/CreatedFiles.h"

#include "lirvex/shared/HookInstallPath.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/JSONReader.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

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

std::optional<std::string> record(const std::filesystem::path& file) {
    auto paths = recorded();
    if (!paths.insert(file.string()).second) return std::nullopt;
    if (auto failure = store(paths)) return "新建文件的记录没有写成：" + *failure;
    return std::nullopt;
}

bool removeIfEmpty(const std::filesystem::path& file) {
    auto paths = recorded();
    if (!paths.contains(file.string())) return false;
    std::optional<std::string> text;
    try {
        text = FileIO::readIfPresent(file, {.budget = FileIO::configurationFileBudget});
    } catch (const std::exception&) {
        return false;
    }
    if (text && !isEmptyDocument(*text)) return false;
    bool removed = text && ::unlink(file.c_str()) == 0;
    paths.erase(file.string());
    store(paths);
    return removed;
}

bool isEmptyDocument(std::string_view text) {
    auto content = trimmed(text);
    return content.empty() || content == "{}";
}

}  // namespace lirvex::CreatedFiles
