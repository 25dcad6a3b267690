#include "lirvex/commands/HookMarkers.h"

#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/platform/SecureRandom.h"
#include "lirvex/shared/HookInstallPath.h"

#include "LirvexCore/platform/FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdio>

namespace lirvex {
namespace {

constexpr std::string_view sessionsKind = "sessions";
constexpr std::string_view externalChangeKind = "external-change";
// Leaves room below the file-name limit for the temporary name a marker is written under.
constexpr std::size_t longestMarkerName = 200;

bool isAlphanumeric(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isPlainComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.size() <= longestMarkerName;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Opens `name` in `folder` as a folder, never through a link; with `create`, made first when
// missing. Invalid when it cannot be.
FileDescriptor folderIn(int folder, const char* name, bool create) {
    if (create && ::mkdirat(folder, name, 0777) != 0 && errno != EEXIST) return {};
    return FileDescriptor(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder a marker of `kind` for `providerID` goes in: "<kind>/<providerID>" in the contract's
// folder. The folders above the contract's are followed (the person may keep the data folder
// elsewhere through a link); the contract's folder and the two below it are not, so a link planted
// at any of them never has a marker made where it leads. Invalid when one is missing (without
// `create`) or a link. Told without exceptions: hook processes look for markers on every event.
FileDescriptor markerFolder(const std::filesystem::path& directory, std::string_view kind,
                            const std::string& providerID, bool create) {
    FileDescriptor own;
    const std::filesystem::path name = directory.filename();
    if (name.empty()) {
        own = FileDescriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
        const std::filesystem::path parent = directory.parent_path().empty() ? "." : directory.parent_path();
        if (create) {
            std::error_code ignored;
            std::filesystem::create_directories(parent, ignored);
        }
        FileDescriptor above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!above) return {};
        own = folderIn(above.get(), name.c_str(), create);
    }
    if (!own) return {};
    FileDescriptor kindFolder = folderIn(own.get(), std::string(kind).c_str(), create);
    if (!kindFolder) return {};
    return folderIn(kindFolder.get(), providerID.c_str(), create);
}

}  // namespace

std::filesystem::path HookMarkers::contractDirectory(const CommandEnvironment&) {
    return HookInstallPath::contractURL().parent_path();
}

std::optional<std::string> HookMarkers::escapedSessionID(std::string_view sessionID) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sessionID.data());
    const auto length = static_cast<std::int32_t>(sessionID.size());
    for (std::int32_t index = 0; index < length;) {
        std::int32_t start = index;
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c >= 0 && isAlphanumeric(c)) {
            out.append(sessionID.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
            continue;
        }
        for (std::int32_t byte = start; byte < index; ++byte) {
            out += '%';
            out += hex[bytes[byte] >> 4];
            out += hex[bytes[byte] & 0x0F];
        }
    }
    if (!isPlainComponent(out)) return std::nullopt;
    return out;
}

HookMarkers::HookMarkers(std::filesystem::path directory, std::function<double()> now)
    : directory_(std::move(directory)), now_(std::move(now)) {}

std::optional<std::filesystem::path> HookMarkers::markerURL(std::string_view kind, const std::string& providerID,
                                                            const std::string& sessionID) const {
    if (!isPlainComponent(providerID)) return std::nullopt;
    auto name = escapedSessionID(sessionID);
    if (!name) return std::nullopt;
    return directory_ / kind / providerID / *name;
}

std::optional<std::filesystem::path> HookMarkers::sessionMarkerURL(const std::string& providerID,
                                                                   const std::string& sessionID) const {
    return markerURL(sessionsKind, providerID, sessionID);
}

std::optional<std::filesystem::path> HookMarkers::externalChangeMarkerURL(const std::string& providerID,
                                                                          const std::string& sessionID) const {
    return markerURL(externalChangeKind, providerID, sessionID);
}

bool HookMarkers::exists(std::string_view kind, const std::string& providerID,
                         const std::optional<std::string>& sessionID) const {
    if (!sessionID || sessionID->empty()) return true;
    auto path = markerURL(kind, providerID, *sessionID);
    if (!path) return false;
    const FileDescriptor folder = markerFolder(directory_, kind, providerID, false);
    struct stat status {};
    return folder && ::fstatat(folder.get(), path->filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// A fresh file that cannot be a link or an existing file (so nothing planted in the folder is
// written through), moved over the marker in one step, so concurrent writers leave one whole file.
void HookMarkers::write(std::string_view kind, const std::string& providerID,
                        const std::optional<std::string>& sessionID) const {
    if (!sessionID || sessionID->empty()) return;
    auto path = markerURL(kind, providerID, *sessionID);
    if (!path) return;
    const FileDescriptor folder = markerFolder(directory_, kind, providerID, true);
    if (!folder) return;
    const std::string name = path->filename().string();
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(SecureRandom::next64()));
    const std::string temporary = "." + name + "." + suffix + ".tmp";
    int fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool written = writeAll(fd, ISO8601::format(now_()));
    written = ::close(fd) == 0 && written;
    if (!written || ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
    }
}

bool HookMarkers::sessionMarkerExists(const std::string& providerID,
                                      const std::optional<std::string>& sessionID) const {
    return exists(sessionsKind, providerID, sessionID);
}

bool HookMarkers::externalChangeMarkerExists(const std::string& providerID,
                                             const std::optional<std::string>& sessionID) const {
    return exists(externalChangeKind, providerID, sessionID);
}

void HookMarkers::writeSessionMarker(const std::string& providerID, const std::optional<std::string>& sessionID) const {
    write(sessionsKind, providerID, sessionID);
}

void HookMarkers::writeExternalChangeMarker(const std::string& providerID,
                                            const std::optional<std::string>& sessionID) const {
    write(externalChangeKind, providerID, sessionID);
}

}  // namespace lirvex
