#include "lirvex/commands/HookMarkers.h"

#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileOperations.h"
#include "lirvex/shared/HookInstallPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace lirvex {
namespace {

constexpr std::string_view sessionsKind = "sessions";
constexpr std::string_view externalChangeKind = "external-change";
// Leaves room below the file-name limit for the temporary name a marker is written under.
constexpr std::size_t longestMarkerName = 200;
// Earlier versions wrote a marker through a temporary of their own, ".<name>.<16 hex>.tmp", which a
// killed hook left behind. Those writers held no lock on it, so only an old one is taken for a
// dead writer's: a live writer has it for the moment of one small write.
constexpr std::string_view oldTemporaryTail = ".tmp";
constexpr std::size_t oldTemporaryDigits = 16;
constexpr std::time_t oldTemporaryAgeSeconds = 60;

bool isAlphanumeric(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isPlainComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.size() <= longestMarkerName;
}

// Opens `name` in `folder` as a folder, never through a link; with `create`, made first when
// missing. Invalid when it cannot be.
FileDescriptor folderIn(int folder, const char* name, bool create) {
    if (create && ::mkdirat(folder, name, 0777) != 0 && errno != EEXIST) return {};
    return FileDescriptor(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The contract's folder. The folders above it are followed (the person may keep the data folder
// elsewhere through a link); the contract's folder itself is not. Invalid when it is missing
// (without `create`) or a link. Told without exceptions: hook processes look for markers on every
// event.
FileDescriptor contractFolder(const std::filesystem::path& directory, bool create) {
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
    return own;
}

// The folder a marker of `kind` for `providerID` goes in: "<kind>/<providerID>" in the contract's
// folder. Neither it nor the two folders above it is followed, so a link planted at any of them
// never has a marker made where it leads. Invalid when one is missing (without `create`) or a link.
FileDescriptor markerFolder(const std::filesystem::path& directory, std::string_view kind,
                            const std::string& providerID, bool create) {
    const FileDescriptor own = contractFolder(directory, create);
    if (!own) return {};
    FileDescriptor kindFolder = folderIn(own.get(), std::string(kind).c_str(), create);
    if (!kindFolder) return {};
    return folderIn(kindFolder.get(), providerID.c_str(), create);
}

bool isLowerCaseHex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ".<name>.<16 hex>.tmp" for some name, old enough that its writer is gone.
bool isOldStaleTemporary(int folder, std::string_view candidate) {
    constexpr std::size_t tail = 1 + oldTemporaryDigits + oldTemporaryTail.size();
    if (candidate.size() <= 1 + tail || candidate.front() != '.' || !candidate.ends_with(oldTemporaryTail)) {
        return false;
    }
    const std::string_view digits = candidate.substr(candidate.size() - tail + 1, oldTemporaryDigits);
    if (candidate[candidate.size() - tail] != '.' || !isLowerCaseHex(digits)) return false;
    struct stat status {};
    if (::fstatat(folder, std::string(candidate).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return std::time(nullptr) - status.st_mtim.tv_sec >= oldTemporaryAgeSeconds;
}

// A temporary the file layer's replacement gives some marker's name: "." + the name + a suffix of
// this length (see FileIO::temporaryName), which the layer's own pattern for that name accepts.
// Marker names are short enough never to be shortened for it.
constexpr std::size_t replacementSuffixLength = std::string_view(".lirvex-").size() + 16;

bool isReplacementTemporary(int folder, std::string_view candidate) {
    if (candidate.size() <= 1 + replacementSuffixLength || candidate.front() != '.') return false;
    const std::string_view name = candidate.substr(1, candidate.size() - 1 - replacementSuffixLength);
    return FileIO::temporaryNamePattern(name, folder).matches(candidate);
}

// Removes the temporaries that killed writers left in one marker folder: the file layer's, held
// locked by a live writer and so never taken from one, and the earlier versions' old ones.
std::size_t removeStaleTemporariesIn(int folder) {
    return FileIO::removeStaleTemporaries(folder, [folder](std::string_view candidate) {
        return isReplacementTemporary(folder, candidate) || isOldStaleTemporary(folder, candidate);
    });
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

// Written through the file layer's atomic replacement in the folder opened without links, so
// concurrent writers leave one whole file and nothing planted in the folder is written through: a
// link at the marker's name is taken away first, and one planted again meanwhile is refused. The
// temporaries that killed writers left in the folder, for any marker, go with the write.
void HookMarkers::write(std::string_view kind, const std::string& providerID,
                        const std::optional<std::string>& sessionID) const {
    if (!sessionID || sessionID->empty()) return;
    auto path = markerURL(kind, providerID, *sessionID);
    if (!path) return;
    const FileDescriptor folder = markerFolder(directory_, kind, providerID, true);
    if (!folder) return;
    const std::string name = path->filename().string();
    struct stat status {};
    if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
    try {
        FileIO::replace(name, ISO8601::format(now_()),
                        {.link = FileIO::LinkAtTarget::refuse,
                         .keepModeAndOwner = false,
                         .newFileMode = 0600,
                         .folder = folder.get()});
    } catch (const std::exception&) {
        // The fact is offered again next time.
    }
    removeStaleTemporariesIn(folder.get());
}

std::size_t HookMarkers::removeStaleTemporaries(const std::filesystem::path& contractDirectory) {
    const FileDescriptor own = contractFolder(contractDirectory, false);
    if (!own) return 0;
    std::size_t removed = 0;
    for (std::string_view kind : {sessionsKind, externalChangeKind}) {
        const FileDescriptor kindFolder = folderIn(own.get(), std::string(kind).c_str(), false);
        if (!kindFolder) continue;
        const auto providers = FileIO::folderNames(kindFolder.get());
        if (!providers) continue;
        for (const std::string& provider : *providers) {
            const FileDescriptor folder = folderIn(kindFolder.get(), provider.c_str(), false);
            if (folder) removed += removeStaleTemporariesIn(folder.get());
        }
    }
    return removed;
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
