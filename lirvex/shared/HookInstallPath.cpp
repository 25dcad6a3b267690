#include "lirvex/shared/HookInstallPath.h"

#include "lirvex/shared/ProgramLocation.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/PlatformPaths.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace lirvex::HookInstallPath {
namespace {

// An empty value names no file; it counts as unset rather than as the working folder.
std::optional<std::filesystem::path> pathVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::error_code error;
    auto absolute = std::filesystem::absolute(value, error);
    return error ? std::filesystem::path(value) : absolute;
}

// Missing folders are made readable by this user only: the contract and the report say which
// program the person's agent clients run.
bool createPrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool writePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
    if (!createPrivateFolders(file.parent_path())) return false;
    try {
        FileIO::replace(file, bytes, {.keepModeAndOwner = false, .newFileMode = 0600});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<nlohmann::json> contractObject() {
    try {
        auto bytes = FileIO::readIfPresent(contractURL(), {.budget = FileIO::configurationFileBudget});
        if (!bytes) return std::nullopt;
        auto object = nlohmann::json::parse(*bytes, nullptr, false);
        if (!object.is_object()) return std::nullopt;
        auto binary = object.find("binary");
        if (binary == object.end() || !binary->is_string()) return std::nullopt;
        return object;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isShellSafe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

std::filesystem::path contractURL() {
    if (auto overridden = pathVariable("LIRVEX_HOOK_CONTRACT")) return *overridden;
    auto base = PlatformPaths::applicationSupportDirectory().value_or(PlatformPaths::temporaryDirectory());
    return base / "Lirvex" / "hook-contract.json";
}

std::filesystem::path installReportURL() {
    if (auto overridden = pathVariable("LIRVEX_INSTALL_REPORT")) return *overridden;
    return contractURL().parent_path() / "install-report.json";
}

std::filesystem::path shimDirectoryURL() {
    if (auto overridden = pathVariable("LIRVEX_SHIM_DIR")) return *overridden;
    auto home = PlatformPaths::homeDirectory().value_or(PlatformPaths::temporaryDirectory());
    return home / ".lirvex" / "bin";
}

std::filesystem::path shimEntryURL() { return shimDirectoryURL() / "lirvex"; }

std::optional<Contract> readContract() {
    auto object = contractObject();
    if (!object) return std::nullopt;
    Contract contract;
    contract.binary = (*object)["binary"].get<std::string>();
    auto version = object->find("version");
    contract.version = version != object->end() && version->is_string() ? version->get<std::string>() : "0";
    auto stamp = object->find("stamp");
    if (stamp != object->end() && stamp->is_object()) contract.stamp = BuildStamp::fromJSONObject(*stamp);
    return contract;
}

bool writeContract(const std::filesystem::path& binary, const std::string& version,
                   const std::optional<BuildStamp>& stamp) {
    std::string bytes;
    try {
        nlohmann::json object = {{"binary", resolvedPath(binary).string()}, {"version", version}};
        if (stamp) object["stamp"] = stamp->jsonObject();
        bytes = JSONWriter::write(object);
    } catch (const std::exception&) {
        return false;
    }
    return writePrivateFile(contractURL(), bytes);
}

bool writeInstallReport(std::string_view bytes) { return writePrivateFile(installReportURL(), bytes); }

std::optional<std::string> mismatchNotice(const std::filesystem::path& executablePath) {
    auto object = contractObject();
    if (!object) return std::nullopt;
    const auto& stored = (*object)["binary"].get_ref<const std::string&>();
    auto current = resolvedPath(executablePath).string();
    if (current == stored) return std::nullopt;
    auto repairPath = needsShellQuoting(stored) ? shellQuoted(stored) : stored;
    return "Lirvex：这个 hook 跑的不是当前 Lirvex 带的那个 lirvex（配置里指向 " + current + "）。" + "跑一次 `" +
           repairPath + " install-claude` 把接入修好，" + "否则注入的内容可能是旧版格式。";
}

bool needsShellQuoting(std::string_view path) {
    for (unsigned char c : path) {
        if (!isShellSafe(c)) return true;
    }
    return false;
}

std::string shellQuoted(std::string_view path) {
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace lirvex::HookInstallPath
