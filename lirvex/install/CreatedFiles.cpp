#include "lirvex/install/CreatedFiles.h"

#include "lirvex/shared/HookInstallPath.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace lirvex::CreatedFiles {
namespace {

void store(const std::set<std::string>& paths) {
    auto file = recordURL();
    if (paths.empty()) {
        ::unlink(file.c_str());
        return;
    }
    try {
        std::filesystem::create_directories(file.parent_path());
        FileIO::replace(file, JSONWriter::write(nlohmann::json(paths), {.pretty = true, .escapeSlashes = false}) + "\n",
                        {.keepModeAndOwner = false, .newFileMode = 0600});
    } catch (const std::exception&) {
    }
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
        auto text = FileIO::readIfPresent(recordURL(), {.budget = FileIO::configurationFileBudget});
        if (!text) return paths;
        auto json = nlohmann::json::parse(*text, nullptr, false);
        if (!json.is_array()) return paths;
        for (const auto& item : json) {
            if (item.is_string()) paths.insert(item.get<std::string>());
        }
    } catch (const std::exception&) {
    }
    return paths;
}

void record(const std::filesystem::path& file) {
    auto paths = recorded();
    if (paths.insert(file.string()).second) store(paths);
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
