#include "LirvexCore/platform/UserDefaults.h"

#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileLocks.h"
#include "LirvexCore/platform/FileOperations.h"
#include "LirvexCore/platform/FileSystemCalls.h"
#include "LirvexCore/platform/JSONReader.h"
#include "LirvexCore/platform/PlatformLog.h"
#include "LirvexCore/platform/PlatformPaths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

namespace lirvex {
namespace {

const PlatformLog& log() {
    static const PlatformLog instance("defaults");
    return instance;
}

// Suites without a file, shared by every store of the same name in this process.
struct MemorySuites {
    std::mutex mutex;
    std::map<std::string, nlohmann::json, std::less<>> suites;
};
MemorySuites& memorySuites() {
    static auto* instance = new MemorySuites;
    return *instance;
}

std::string errorText(const std::string& what, const std::filesystem::path& path, int error) {
    return what + " " + path.string() + ": " + FileOperations::errorDescription(error);
}

// The file as a JSON object: none when it is missing; an error when it cannot be read; a parse
// that failed, or a value that is not an object, when it can be read but is not one.
struct Contents {
    std::optional<nlohmann::json> object;
    std::optional<FileError> readError;
    bool unparsable = false;
};

Contents readContents(const std::filesystem::path& file) {
    Contents contents;
    std::optional<std::string> bytes;
    try {
        // Without blocking and within a budget: a named pipe or a link to an endless file at the
        // path is refused instead of hanging every reader of a switch.
        bytes = FileIO::readIfPresent(file, {.budget = FileIO::configurationFileBudget});
    } catch (const FileError& error) {
        contents.readError = error;
        return contents;
    }
    if (!bytes) return contents;
    // A file nested too deeply to be written back, or holding a NUL byte, counts as one that is
    // not JSON and is kept aside.
    auto parsed = JSONReader::parse(*bytes);
    if (!parsed || !parsed->is_object()) {
        contents.unparsable = true;
        return contents;
    }
    contents.object = std::move(*parsed);
    return contents;
}

nlohmann::json parseObject(const std::filesystem::path& file) {
    Contents contents = readContents(file);
    if (contents.readError) log().error("cannot read " + std::string(contents.readError->what()));
    if (contents.unparsable) log().error("ignoring unreadable defaults file " + file.string());
    return contents.object ? std::move(*contents.object) : nlohmann::json::object();
}

// "<file>.unreadable-<UTC time>", numbered when a file of that name already exists.
std::filesystem::path keptAsideName(const std::filesystem::path& file, int number) {
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    if (::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = file.filename().string() + ".unreadable-" + stamp;
    if (number > 0) name += "-" + std::to_string(number);
    return file.parent_path() / name;
}

// Moves a file that does not hold a JSON object out of the way before a write replaces it, so
// that switches a person or another program wrote there by hand are not lost without a trace.
bool keepAside(const std::filesystem::path& file) {
    for (int number = 0; number < 100; ++number) {
        const std::filesystem::path aside = keptAsideName(file, number);
        if (FileSystemCalls::current().renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) ==
            0) {
            log().error("kept unreadable defaults file " + file.string() + " as " + aside.string());
            return true;
        }
        if (errno != EEXIST) {
            log().error(errorText("cannot keep aside unreadable", file, errno));
            return false;
        }
    }
    log().error(errorText("cannot keep aside unreadable", file, EEXIST));
    return false;
}

// The way a text reads as a truth value in the user-defaults store.
bool textBoolean(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

UserDefaults::UserDefaults(std::string suiteName) : suiteName_(std::move(suiteName)) {
    if (auto config = PlatformPaths::configDirectory()) file_ = *config / "lirvex" / (suiteName_ + ".json");
}

UserDefaults::UserDefaults(std::string suiteName, std::filesystem::path file)
    : suiteName_(std::move(suiteName)), file_(std::move(file)) {}

nlohmann::json UserDefaults::read() const {
    if (file_) return parseObject(*file_);
    auto& memory = memorySuites();
    std::lock_guard lock(memory.mutex);
    auto found = memory.suites.find(suiteName_);
    return found == memory.suites.end() ? nlohmann::json::object() : found->second;
}

std::optional<nlohmann::json> UserDefaults::object(std::string_view key) const {
    auto all = read();
    auto found = all.find(key);
    if (found == all.end()) return std::nullopt;
    return *found;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
    if (value->is_number_float()) return value->get<double>() != 0.0;
    if (value->is_string()) return textBoolean(value->get<std::string>());
    return false;
}

bool UserDefaults::set(std::string_view key, const nlohmann::json& value) { return update(key, &value); }

bool UserDefaults::setBoolean(std::string_view key, bool value) { return set(key, nlohmann::json(value)); }

bool UserDefaults::removeObject(std::string_view key) { return update(key, nullptr); }

bool UserDefaults::update(std::string_view key, const nlohmann::json* value) {
    auto apply = [&](nlohmann::json& all) {
        if (value) all[std::string(key)] = *value;
        else all.erase(std::string(key));
    };
    if (!file_) {
        auto& memory = memorySuites();
        std::lock_guard lock(memory.mutex);
        auto& all = memory.suites.try_emplace(suiteName_, nlohmann::json::object()).first->second;
        apply(all);
        return true;
    }
    std::error_code error;
    std::filesystem::path folder = file_->parent_path();
    std::filesystem::create_directories(folder, error);
    if (error) {
        log().error("cannot create " + folder.string() + ": " + error.message());
        return false;
    }
    // The folder's lock makes read, change and replace one step against other writers.
    FileDescriptor lockedFolder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lockedFolder) {
        log().error(errorText("cannot open", folder, errno));
        return false;
    }
    // A writer holds the lock for one read and one replace; one that holds it for seconds was
    // stopped midway, and the change is dropped rather than wait for as long as it stays stopped.
    switch (FileLocks::lockExclusive(lockedFolder.get(), lockWait)) {
    case FileLocks::Outcome::locked: break;
    case FileLocks::Outcome::unavailable: log().error(errorText("cannot lock", folder, errno)); return false;
    case FileLocks::Outcome::busy: log().error(errorText("cannot lock", folder, EWOULDBLOCK)); return false;
    }
    Contents contents = readContents(*file_);
    if (contents.readError) {
        // The file may hold switches this write would lose; it stays as it is.
        log().error("cannot read " + std::string(contents.readError->what()));
        return false;
    }
    if (contents.unparsable && !keepAside(*file_)) return false;
    auto all = contents.object ? std::move(*contents.object) : nlohmann::json::object();
    apply(all);
    try {
        // Settings are the person's own: a file made here is private; an existing one keeps its
        // bits, and a link at the path stays, its file replaced.
        FileIO::replace(*file_, all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                        {.newFileMode = 0600});
    } catch (const FileError& error) {
        log().error("cannot replace " + std::string(error.what()));
        return false;
    }
    return true;
}

}  // namespace lirvex
