#include "LirvexCore/foundation/VerifiedAtomicFileWriter.h"

#include "LirvexCore/foundation/UUID.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/FileOperations.h"
#include "LirvexCore/platform/FileSystemCalls.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileLocks.h"
#include "LirvexCore/platform/SHA256.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <thread>
#include <vector>

namespace lirvex::VerifiedAtomicFileWriter {

namespace {

using Kind = WriteError::Kind;

// Read-only, never through a symbolic link. Non-blocking so that a FIFO put in the file's place
// cannot stall the open waiting for a writer; it is then refused as not a regular file.
constexpr int readOnlyNoFollow = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

constexpr std::size_t chunkSize = 65536;

std::optional<std::string> classified(Kind kind, int error) {
    if (kind == Kind::targetChanged || kind == Kind::unsupportedFileType) return std::nullopt;
    switch (error) {
        case EPERM:
        case EACCES: return "没有写入这份文件的权限；调整权限，或「另存副本」保住改动";
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ESTALE: return "文件所在的磁盘已断开或文件不在原处；重新连接后会自动重试，也可「另存副本」";
        case ENOSPC:
        case EDQUOT: return "磁盘空间不足，改动暂时写不进去；清出空间后会自动重试";
        case EROFS: return "文件所在的位置是只读的；可以「另存副本」把改动保到别处";
        default: return std::nullopt;
    }
}

std::string describe(Kind kind, int error) {
    if (auto message = classified(kind, error)) return *message;
    const std::string name = "（" + FileOperations::errorName(error) + "）";
    // The exchange itself never answers this: it is a save that waited in vain for its turn.
    if (kind == Kind::replaceFailed && error == EWOULDBLOCK) {
        return "同一文件夹里的另一次保存迟迟没有结束，这次没有替换文件" + name;
    }
    switch (kind) {
        case Kind::openFailed: return "打不开文件" + name;
        case Kind::readFailed: return "读取文件失败" + name;
        case Kind::writeFailed: return "写入新内容失败" + name;
        case Kind::syncFailed: return "新内容没能写到磁盘上" + name;
        case Kind::metadataCopyFailed: return "没能把文件的权限和属性带到新内容上" + name;
        case Kind::replaceFailed: return "替换文件失败" + name;
        case Kind::rollbackFailed: return "撤回替换失败" + name;
        case Kind::targetChanged: return "文件在读取之后被改动过";
        case Kind::unsupportedFileType: return "这不是普通文件";
    }
    return {};
}

bool carriesErrorNumber(Kind kind) { return kind != Kind::targetChanged && kind != Kind::unsupportedFileType; }

// ---- Digests

constexpr std::uint64_t fnvOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t fnvPrime = 1099511628211ULL;

void feed(std::uint64_t& hash, std::string_view bytes) {
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= fnvPrime;
    }
}

// Attributes that macOS sets or updates by itself when a file is downloaded or merely opened;
// they are no change made by a person or an agent.
constexpr std::string_view ignoredAttributes[] = {
    "com.apple.lastuseddate#PS", "com.apple.macl", "com.apple.provenance", "com.apple.quarantine"};

std::uint64_t metadataDigest(int fd) {
    std::vector<std::string> listed;
    if (int error = FileOperations::extendedAttributeNames(fd, listed)) throw WriteError(Kind::readFailed, error);
    struct Name {
        std::string text;       // as UTF-8, ill-formed sequences replaced
        const std::string* raw; // as the system knows it, to read the value by
    };
    std::vector<Name> names;
    for (const std::string& raw : listed) {
        std::string text = Unicode::isValidUTF8(raw) ? raw : Unicode::toUTF8(Unicode::toUTF16(raw));
        if (std::ranges::find(ignoredAttributes, text) != std::end(ignoredAttributes)) continue;
        names.push_back({std::move(text), &raw});
    }
    std::sort(names.begin(), names.end(),
              [](const Name& a, const Name& b) { return a.text != b.text ? a.text < b.text : *a.raw < *b.raw; });

    std::uint64_t hash = fnvOffsetBasis;
    std::string value;
    for (const Name& name : names) {
        feed(hash, name.text);
        if (int error = FileOperations::extendedAttribute(fd, *name.raw, value)) {
            throw WriteError(Kind::readFailed, error);
        }
        feed(hash, value);
    }
    feed(hash, FileOperations::extendedAccessControlText(fd));
    return hash;
}

bool sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the whole file from offset 0 in 64 KiB chunks, hashing as it goes, and builds its
// identity; the bytes are kept in `keep` when one is given.
FileRevisionIdentity readIdentity(int fd, std::string* keep = nullptr) {
    struct stat first {};
    if (::fstat(fd, &first) != 0) throw WriteError(Kind::readFailed, errno);
    if (!S_ISREG(first.st_mode)) throw WriteError(Kind::unsupportedFileType);
    if (::lseek(fd, 0, SEEK_SET) < 0) throw WriteError(Kind::readFailed, errno);

    std::string chunk;
    std::string& buffer = keep != nullptr ? *keep : chunk;
    if (keep != nullptr) buffer.reserve(static_cast<std::size_t>(first.st_size) + chunkSize);
    SHA256 hasher;
    std::size_t total = 0;
    // One byte past the size the status gave is enough to see that the file grew; reading on would
    // only fill memory with a revision that is refused anyway.
    const std::size_t readLimit = static_cast<std::size_t>(first.st_size) + 1;
    while (total < readLimit) {
        const std::size_t at = keep != nullptr ? total : 0;
        const std::size_t want = std::min(chunkSize, readLimit - total);
        buffer.resize(at + want);
        ssize_t got = FileSystemCalls::current().read(fd, buffer.data() + at, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw WriteError(Kind::readFailed, errno);
        }
        if (got == 0) {
            buffer.resize(at);
            break;
        }
        hasher.update(buffer.data() + at, static_cast<std::size_t>(got));
        total += static_cast<std::size_t>(got);
        if (keep != nullptr) buffer.resize(total);
    }

    struct stat second {};
    if (::fstat(fd, &second) != 0) throw WriteError(Kind::readFailed, errno);
    if (!sameStatus(first, second) || total != static_cast<std::size_t>(first.st_size)) {
        throw WriteError(Kind::targetChanged);
    }
    std::uint32_t flags = 0;
    if (int error = FileOperations::inodeFlags(fd, flags)) throw WriteError(Kind::readFailed, error);

    const SHA256::Digest digest = hasher.finalize();
    std::uint64_t byteDigest = 0;
    for (int i = 0; i < 8; ++i) byteDigest = (byteDigest << 8) | digest[static_cast<std::size_t>(i)];

    FileRevisionIdentity identity;
    identity.device = static_cast<std::uint64_t>(first.st_dev);
    identity.inode = static_cast<std::uint64_t>(first.st_ino);
    identity.size = static_cast<std::int64_t>(first.st_size);
    identity.permissions = static_cast<std::uint16_t>(first.st_mode & 07777);
    identity.owner = second.st_uid;
    identity.group = second.st_gid;
    identity.flags = flags;
    identity.modificationSeconds = static_cast<std::int64_t>(first.st_mtim.tv_sec);
    identity.modificationNanoseconds = static_cast<std::int64_t>(first.st_mtim.tv_nsec);
    identity.byteDigest = byteDigest;
    identity.metadataDigest = metadataDigest(fd);
    return identity;
}

// ---- Replacing

FileDescriptor openIn(int folder, const std::string& name, int flags, mode_t mode = 0) {
    FileDescriptor fd(::openat(folder, name.c_str(), flags, mode));
    if (!fd) throw WriteError(Kind::openFailed, errno);
    return fd;
}

// The identity of whatever the name holds now; none when it cannot be opened or read.
std::optional<FileRevisionIdentity> identityAt(int folder, const std::string& name) {
    FileDescriptor fd(::openat(folder, name.c_str(), readOnlyNoFollow));
    if (!fd) return std::nullopt;
    try {
        return readIdentity(fd.get());
    } catch (const WriteError&) {
        return std::nullopt;
    }
}

constexpr std::string_view temporaryMark = ".lirvex-save-";
constexpr std::size_t uuidLength = 36;

// "." + the file's name + ".lirvex-save-" + a new UUID. A name too long for the folder once the
// suffix is added is shortened (at a character boundary) rather than making the save impossible;
// the UUID keeps the result unique.
std::string temporaryName(const std::string& name, int folder) {
    return FileIO::hiddenName(name, std::string(temporaryMark) + UUID::random(), folder);
}

// Exactly what UUID::random writes: upper-case hex digits 8-4-4-4-12, version 4, variant 8 to B.
bool isRandomUUIDText(std::string_view text) {
    if (text.size() != uuidLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'A' || text[19] == 'B');
}

// A save holds an exclusive lock on its temporary file from its creation (made under the folder's
// turn, so no one sees it before it is locked) until the save ends. A temporary file of this
// file's name pattern that can be locked is therefore left by a save that was killed (or by one
// that has already exchanged and will only unlink it), and goes (see FileIO::removeStaleTemporaries).
// Called with the folder's turn held.
std::size_t removeStaleTemporariesInTurn(int folder, std::string_view name) {
    const FileIO::TemporaryNamePattern pattern(name, temporaryMark, uuidLength, isRandomUUIDText, folder);
    return FileIO::removeStaleTemporaries(folder,
                                          [&](std::string_view candidate) { return pattern.matches(candidate); });
}

// Removes the temporary file when the replacement stops before the exchange.
class TemporaryFile {
public:
    TemporaryFile(int folder, const std::string& name) : folder_(folder), name_(name) {}
    ~TemporaryFile() {
        if (armed_) ::unlinkat(folder_, name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void keep() { armed_ = false; }

private:
    int folder_;
    const std::string& name_;
    bool armed_ = true;
};

// Lirvex saves into one folder take turns from the exchange to the end of the check and undo. The
// check can tell one other writer's change from our own; when three or more saves exchange and
// undo at once, their undos swap each other's files, and a save reported as done can end up under
// a hidden temporary name while the target holds a file whose writer was told the target changed.
// With the turn held, only writers outside Lirvex remain, and the check handles a single one.
//
// The wait is bounded: a save stuck behind a stopped or hung process fails with an error the
// person sees (replaceFailed, EWOULDBLOCK) instead of freezing the editor, and the target is not
// touched. A turn lasts one exchange and one read of the previous file, well under a second even
// for a file of a hundred megabytes, so the limit leaves room for several saves queued ahead.
class FolderTurn {
public:
    FolderTurn(int folder, std::chrono::milliseconds wait) {
        switch (FileLocks::lockExclusive(folder, wait)) {
        case FileLocks::Outcome::locked: folder_ = folder; return;
        // A filesystem that keeps no locks (some network and FUSE mounts) cannot make saves
        // take turns; they go ahead without one, which still holds against any one other
        // writer at a time, rather than never saving there at all.
        case FileLocks::Outcome::unavailable: return;
        case FileLocks::Outcome::busy: throw WriteError(Kind::replaceFailed, EWOULDBLOCK);
        }
    }
    ~FolderTurn() { release(); }
    FolderTurn(const FolderTurn&) = delete;
    FolderTurn& operator=(const FolderTurn&) = delete;

    void release() {
        if (folder_ >= 0) ::flock(folder_, LOCK_UN);
        folder_ = -1;
    }

private:
    int folder_ = -1;
};

}  // namespace

WriteError::WriteError(Kind kind, std::int32_t errorNumber)
    : std::runtime_error(describe(kind, errorNumber)),
      kind_(kind),
      errorNumber_(carriesErrorNumber(kind) ? errorNumber : 0) {}

std::optional<std::int32_t> WriteError::platformErrorCode() const {
    if (!carriesErrorNumber(kind_)) return std::nullopt;
    return errorNumber_;
}

std::optional<std::string> classifiedFailureMessage(const WriteError& error) {
    return classified(error.kind(), error.platformErrorCode().value_or(0));
}

Revision readRevision(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), readOnlyNoFollow));
    if (!fd) throw WriteError(Kind::openFailed, errno);
    return readRevision(fd.get());
}

FileRevisionIdentity readRevisionIdentity(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), readOnlyNoFollow));
    if (!fd) throw WriteError(Kind::openFailed, errno);
    return readIdentity(fd.get());
}

Revision readRevision(int validatedDescriptor) {
    Revision revision;
    revision.identity = readIdentity(validatedDescriptor, &revision.data);
    return revision;
}

ReplacementResult replace(std::string_view data, const std::filesystem::path& target,
                          const FileRevisionIdentity& expected, std::chrono::milliseconds folderTurnWait) {
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") {
        // A folder, or a path with a slash at the end: refused the way reading it is refused.
        readRevision(target);
        throw WriteError(Kind::unsupportedFileType);
    }
    // Everything below goes through the folder's descriptor, so the target, the temporary file and
    // both exchanges stay in the one folder even if its path changes meanwhile.
    const std::filesystem::path folderPath = target.has_parent_path() ? target.parent_path() : ".";
    FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) throw WriteError(Kind::openFailed, errno);

    FileDescriptor original = openIn(folder.get(), name, readOnlyNoFollow);
    if (readIdentity(original.get()) != expected) throw WriteError(Kind::targetChanged);

    const std::string temporary = temporaryName(name, folder.get());
    FileDescriptor fresh;
    std::optional<TemporaryFile> cleanup;
    {
        FolderTurn turn(folder.get(), folderTurnWait);
        removeStaleTemporariesInTurn(folder.get(), name);
        fresh = openIn(folder.get(), temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        cleanup.emplace(folder.get(), temporary);
        // Marks the file as this live save's until the descriptor closes; a new file is free.
        [[maybe_unused]] const int locked = ::flock(fresh.get(), LOCK_EX | LOCK_NB);
    }

    if (int error = FileOperations::copyMetadata(original.get(), fresh.get())) {
        throw WriteError(Kind::metadataCopyFailed, error);
    }
    if (::ftruncate(fresh.get(), 0) != 0 || ::lseek(fresh.get(), 0, SEEK_SET) < 0) {
        throw WriteError(Kind::writeFailed, errno);
    }
    if (int error = FileOperations::writeAll(fresh.get(), data)) throw WriteError(Kind::writeFailed, error);
    if (int error = FileOperations::sync(fresh.get())) throw WriteError(Kind::syncFailed, error);
    const FileRevisionIdentity written = readIdentity(fresh.get());

    FolderTurn turn(folder.get(), folderTurnWait);
    if (int error = FileOperations::exchange(folder.get(), temporary, name)) {
        throw WriteError(Kind::replaceFailed, error);
    }
    cleanup->keep();  // the temporary name now holds the previous file

    if (identityAt(folder.get(), temporary) == expected) {
        turn.release();
        const int syncError = FileOperations::sync(folder.get());
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        using Replacement = ReplacementResult;
        return Replacement{written, syncError == 0 ? Replacement::Durability(Replacement::Durable{})
                                                   : Replacement::Durability(Replacement::DirectorySyncFailed{syncError})};
    }

    // Another writer replaced the target after it was compared: give the name back to its file.
    if (int error = FileOperations::exchange(folder.get(), temporary, name)) {
        throw WriteError(Kind::rollbackFailed, error);
    }
    if (identityAt(folder.get(), temporary) == written) {
        // Only our own new bytes are left under the temporary name, and the caller still has them.
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        throw WriteError(Kind::targetChanged);
    }
    // Yet another writer replaced the target between the two exchanges, and the undo moved its
    // file away: put it back. What the temporary name holds now is someone's file and stays.
    if (int error = FileOperations::exchange(folder.get(), temporary, name)) {
        throw WriteError(Kind::rollbackFailed, error);
    }
    throw WriteError(Kind::targetChanged);
}

std::size_t removeStaleTemporaries(int folder, std::string_view name, std::chrono::milliseconds folderTurnWait) {
    try {
        FolderTurn turn(folder, folderTurnWait);
        return removeStaleTemporariesInTurn(folder, name);
    } catch (const WriteError&) {
        return 0;
    }
}

}  // namespace lirvex::VerifiedAtomicFileWriter
