#include "LirvexCore/platform/UserDefaults.h"

#include "LirvexCore/platform/FileOperations.h"
#include "LirvexCore/platform/PlatformLog.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/platform/SecureRandom.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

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

// Writes the bytes beside the target under a fresh name, flushes them and renames them over it.
bool replaceAtomically(const std::filesystem::path& target, const std::string& bytes) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(SecureRandom::next64()));
    std::string name = ".";
    name.append(target.filename().string()).append(1, '.').append(suffix).append(".tmp");
    std::filesystem::path temporary = target.parent_path() / name;
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        log().error(errorText("cannot create", temporary, errno));
        return false;
    }
    int error = FileOperations::writeAll(fd.get(), bytes);
    if (error == 0) error = FileOperations::sync(fd.get());
    fd.reset();
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        log().error(errorText("cannot replace", target, error));
        ::unlink(temporary.c_str());
        return false;
    }
    FileDescriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) FileOperations::sync(folder.get());
    return true;
}

nlohmann::json parseObject(const std::filesystem::path& file) {
    int error = 0;
    std::string content = FileOperations::readWholeFile(file, error);
    if (error != 0) {
        if (error != ENOENT) log().error(errorText("cannot read", file, error));
        return nlohmann::json::object();
    }
    auto parsed = nlohmann::json::parse(content, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        log().error("ignoring unreadable defaults file " + file.string());
        return nlohmann::json::object();
    }
    return parsed;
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
    while (::flock(lockedFolder.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            log().error(errorText("cannot lock", folder, errno));
            return false;
        }
    }
    auto all = parseObject(*file_);
    apply(all);
    return replaceAtomically(*file_, all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace lirvex
