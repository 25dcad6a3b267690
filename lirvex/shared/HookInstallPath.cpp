/*
 * Works out where the install-time files live, and reads and writes the hook contract there. Each
 * location is recomputed from environment variables on every call, and the report defaults to the
 * contract's folder. Every write goes through writeOwnFile: missing folders are made with mode
 * 0700, the target folder is opened refusing a link at its last component, and the file is swapped
 * in with mode 0600. contractObject is the single reader that checks the contract's shape, so its
 * callers can take the "binary" string directly.
 */
#include "lirvex/shared/HookInstallPath.h"

#include "lirvex/shared/ProgramLocation.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/platform/JSONReader.h"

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
    // If the working folder cannot be resolved, the value is used as given.
    auto absolute = std::filesystem::absolute(value, error);
    return error ? std::filesystem::path(value) : absolute;
}

// Missing folders are made readable by this user only: the contract and the report say which
// program the person's agent clients run.
// The error number when it fails.
int createPrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (partial == partial.root_path()) continue;
        // The first component of an absolute path is the root, which is skipped. EEXIST is
        // tolerated, so existing folders keep their own modes and only folders made here get 0700.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat info {};
    // EEXIST would also pass a regular file sitting at a component's name, so the whole path is
    // checked once more: a file there gives ENOTDIR, a directory gives 0.
    if (::stat(folder.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

bool writePrivateFile(const std::filesystem::path& file, std::string_view bytes, std::string* failure) {
    auto error = writeOwnFile(file, bytes);
    if (error && failure) *failure = *error;
    return !error;
}

std::optional<nlohmann::json> contractObject() {
    // Every read, parse or shape failure, whether thrown or returned, yields none, so a damaged
    // contract is treated like a missing one.
    try {
        auto bytes = FileIO::readIfPresent(contractURL(), {.budget = FileIO::configurationFileBudget});
        if (!bytes) return std::nullopt;
        auto object = JSONReader::parse(*bytes);
        if (!object || !object->is_object()) return std::nullopt;
        auto binary = object->find("binary");
        // This string check is what lets readContract and mismatchNotice call get on "binary"
        // without guarding it.
        if (binary == object->end() || !binary->is_string()) return std::nullopt;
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
    // Because the report's default follows the contract's folder, LIRVEX_HOOK_CONTRACT alone moves
    // both files.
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
    // A missing or non-string version reads as "0"; a stamp is parsed only when it is an object.
    contract.version = version != object->end() && version->is_string() ? version->get<std::string>() : "0";
    auto stamp = object->find("stamp");
    if (stamp != object->end() && stamp->is_object()) contract.stamp = BuildStamp::fromJSONObject(*stamp);
    return contract;
}

bool writeContract(const std::filesystem::path& binary, const std::string& version,
                   const std::optional<BuildStamp>& stamp, std::string* failure) {
    std::string bytes;
    try {
        // The binary is stored with its links resolved, so mismatchNotice, which resolves the
        // running program the same way, compares like with like.
        nlohmann::json object = {{"binary", resolvedPath(binary).string()}, {"version", version}};
        if (stamp) object["stamp"] = stamp->jsonObject();
        bytes = JSONWriter::write(object);
    } catch (const std::exception& error) {
        if (failure) *failure = error.what();
        return false;
    }
    return writePrivateFile(contractURL(), bytes, failure);
}

bool writeInstallReport(std::string_view bytes, std::string* failure) {
    return writePrivateFile(installReportURL(), bytes, failure);
}

FileDescriptor openOwnFolder(const std::filesystem::path& folder) {
    const std::filesystem::path name = folder.filename();
    // A path ending in "/", "." or ".." has no plain last name to open beneath its parent, so it
    // is opened whole with links followed.
    if (name.empty() || name == "." || name == "..") {
        return FileIO::openFolder(AT_FDCWD, folder, false, FileIO::Links::follow);
    }
    const std::filesystem::path parent = folder.parent_path();
    FileDescriptor above = FileIO::openFolder(AT_FDCWD, parent.empty() ? "." : parent, false, FileIO::Links::follow);
    try {
        // Only the last component is opened relative to the parent's descriptor. A link at the
        // folder itself is refused, while links above it still resolve.
        return FileIO::openFolder(above.get(), name, false, FileIO::Links::refuseLast);
    } catch (const FileError& error) {
        // Told with the whole path rather than the bare name it was opened by.
        throw FileError(error.kind(), error.errorNumber(), folder.string());
    }
}

std::optional<std::string> writeOwnFile(const std::filesystem::path& file, std::string_view bytes) {
    const std::filesystem::path folderPath = file.parent_path().empty() ? "." : file.parent_path();
    if (int error = createPrivateFolders(folderPath)) {
        return folderPath.string() + "：" + FileOperations::errorDescription(error);
    }
    try {
        const FileDescriptor folder = openOwnFolder(folderPath);
        try {
            // keepModeAndOwner is off, so the replacement always gets 0600, and a link at the
            // file's name is refused rather than written through.
            FileIO::replace(file.filename(), bytes,
                            {.link = FileIO::LinkAtTarget::refuse, .keepModeAndOwner = false, .newFileMode = 0600,
                             .folder = folder.get()});
        } catch (const FileError& error) {
            // The error is raised again with the whole file path, which the outer catch returns as
            // the message.
            throw FileError(error.kind(), error.errorNumber(), file.string());
        }
        return std::nullopt;
    } catch (const FileError& error) {
        return error.what();
    }
}

std::optional<std::string> mismatchNotice(const std::filesystem::path& executablePath) {
    auto object = contractObject();
    if (!object) return std::nullopt;
    const auto& stored = (*object)["binary"].get_ref<const std::string&>();
    auto current = resolvedPath(executablePath).string();
    // Both sides are resolved paths, compared as exact strings.
    if (current == stored) return std::nullopt;
    // The repair command is quoted only when the stored path holds a character outside the
    // shell-safe set, so ordinary paths are shown unchanged.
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
            // Each inner quote closes the quoting, adds an escaped quote and reopens it: a'b
            // becomes 'a'\''b'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace lirvex::HookInstallPath
