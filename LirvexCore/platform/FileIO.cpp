#include "LirvexCore/platform/FileIO.h"

#include "LirvexCore/platform/FileSystemCalls.h"
#include "LirvexCore/platform/HugePages.h"
#include "LirvexCore/platform/SecureRandom.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace lirvex {
namespace {

std::string reasonFor(FileError::Kind kind, int errorNumber, std::uint64_t budget) {
    switch (kind) {
        case FileError::Kind::notRegularFile:
            // A folder says so in the system's words; the other kinds have no error of their own.
            return errorNumber == EISDIR ? FileOperations::errorDescription(EISDIR) : "不是普通文件";
        case FileError::Kind::tooLarge: return "超过 " + std::to_string(budget) + " 字节的上限";
        case FileError::Kind::linkRefused: return "是符号链接，不跟随";
        case FileError::Kind::missing:
        case FileError::Kind::failed: break;
    }
    return FileOperations::errorDescription(errorNumber);
}

}  // namespace

FileError::FileError(Kind kind, int errorNumber, std::string path, std::uint64_t budget)
    : std::system_error(errorNumber, std::generic_category()),
      kind_(kind),
      path_(std::move(path)),
      budget_(budget),
      reason_(reasonFor(kind, errorNumber, budget)),
      message_(path_ + "：" + reason_) {}

namespace FileIO {
namespace {

[[noreturn]] void fail(int errorNumber, const std::string& path) {
    throw FileError(errorNumber == ENOENT ? FileError::Kind::missing : FileError::Kind::failed, errorNumber, path);
}

bool isLink(int folder, const std::string& name) {
    struct stat status {};
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// The non-empty components of a path.
std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) components.emplace_back(path, start, slash - start);
        start = slash + 1;
    }
    return components;
}

// Opens `path` one component at a time from `base`: every component but the last as a folder,
// the last with `lastFlags`; with `create`, every folder among them is made first when missing. A component is not followed when it is
// a link and `links` says so: refused, even where the system would only report "not a folder".
FileDescriptor openComponents(int base, const std::filesystem::path& path, Links links, bool create, int lastFlags) {
    const std::string text = path.string();
    const std::vector<std::string> components = componentsOf(text);
    FileDescriptor current;
    int folder = base;
    if (text.starts_with('/')) {
        current = FileDescriptor(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current) fail(errno, "/");
        folder = current.get();
    }
    if (components.empty()) {
        FileDescriptor self(::openat(folder, ".", lastFlags));
        if (!self) fail(errno, text);
        return self;
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        const bool noFollow = links == Links::refuseAny || (links == Links::refuseLast && last);
        const std::string& name = components[i];
        int flags = last ? lastFlags : O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        if (noFollow) flags |= O_NOFOLLOW;
        const bool folderHere = !last || (lastFlags & O_DIRECTORY) != 0;
        if (create && folderHere && ::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, text);
        FileDescriptor next(::openat(folder, name.c_str(), flags));
        if (!next) {
            const int error = errno;
            if (noFollow && (error == ELOOP || error == ENOTDIR) && isLink(folder, name)) {
                throw FileError(FileError::Kind::linkRefused, ELOOP, text);
            }
            fail(error, text);
        }
        current = std::move(next);
        folder = current.get();
    }
    return current;
}

std::string readAll(int fd, const std::string& path, std::uint64_t budget, std::uint64_t sizeHint) {
    const std::uint64_t ceiling = budget == unlimited ? budget : budget + 1;
    // One byte more than the size, so that the end of the file shows without growing the buffer.
    // Files that tell no size (/proc, pipes) start from one page and double, so that a short
    // answer is not read into 64 KiB cleared first.
    constexpr std::uint64_t firstPage = 4096;
    const auto initial =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeHint == 0 ? firstPage : sizeHint + 1, ceiling));
    std::string bytes;
    bytes.reserve(initial);
    HugePages::advise(bytes.data(), initial);
    bytes.resize(initial);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > budget) throw FileError(FileError::Kind::tooLarge, EFBIG, path, budget);
            bytes.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(ceiling, std::max<std::uint64_t>(bytes.size() * 2, firstPage))));
        }
        ssize_t got = FileSystemCalls::current().read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno, path);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > budget) throw FileError(FileError::Kind::tooLarge, EFBIG, path, budget);
    bytes.resize(filled);
    return bytes;
}

// A file or folder name that can stand as the last component of a replacement.
bool isPlainName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The folder and name a replacement writes to: the target itself, or with `follow` the file
// its chain of links leads to (a link's text is read relative to the folder holding it).
struct Destination {
    FileDescriptor ownFolder;  // set once a link led to another folder
    int folder;
    std::string name;
    std::optional<struct stat> existing;
};

Destination resolveDestination(int folder, std::string name, LinkAtTarget link, const std::string& path) {
    Destination destination{FileDescriptor(), folder, std::move(name), std::nullopt};
    for (int hops = 0; hops <= 40; ++hops) {
        if (!isPlainName(destination.name)) throw FileError(FileError::Kind::failed, EISDIR, path);
        struct stat status {};
        if (::fstatat(destination.folder, destination.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return destination;
            fail(errno, path);
        }
        if (!S_ISLNK(status.st_mode)) {
            destination.existing = status;
            return destination;
        }
        if (link == LinkAtTarget::refuse) throw FileError(FileError::Kind::linkRefused, ELOOP, path);
        std::string target(PATH_MAX, '\0');
        ssize_t length = ::readlinkat(destination.folder, destination.name.c_str(), target.data(), target.size());
        if (length < 0) fail(errno, path);
        target.resize(static_cast<std::size_t>(length));
        const std::size_t slash = target.rfind('/');
        if (slash != std::string::npos) {
            const std::string folderText = slash == 0 ? std::string("/") : target.substr(0, slash);
            FileDescriptor next(::openat(destination.folder, folderText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!next) fail(errno, path);
            destination.ownFolder = std::move(next);
            destination.folder = destination.ownFolder.get();
            target.erase(0, slash + 1);
        }
        destination.name = std::move(target);
    }
    throw FileError(FileError::Kind::failed, ELOOP, path);
}

// Removes the temporary file unless it took the target's place.
class TemporaryFile {
public:
    TemporaryFile(int folder, std::string name, int fd) : folder_(folder), name_(std::move(name)), fd_(fd) {}
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Close reports a failed delayed write on some filesystems; it counts.
    int close() {
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }
    void keep() { name_.clear(); }

private:
    int folder_;
    std::string name_;
    int fd_;
};

TemporaryFile createTemporary(int folder, const std::string& name, mode_t mode, const std::string& path) {
    for (int attempt = 0;; ++attempt) {
        std::string temporary = temporaryName(name, folder);
        int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return TemporaryFile(folder, std::move(temporary), fd);
        if (errno != EEXIST || attempt == 8) fail(errno, path);
    }
}

// The owner and permission bits of the file being replaced, on the new one. The owner only where
// this process may give it (as root, or the group for a member of it); otherwise the new file is
// ours, as any file we write. The bits come after the owner: changing it clears the set-id bits.
int carryOwnerAndMode(int fd, const struct stat& existing) {
    struct stat created {};
    if (::fstat(fd, &created) != 0) return errno;
    if (created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) {
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 && created.st_gid != existing.st_gid) {
            [[maybe_unused]] int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
        }
    }
    if (FileSystemCalls::current().fchmod(fd, existing.st_mode & 07777) != 0) return errno;
    return 0;
}

}  // namespace

namespace {

// A missing file is an answer, not a failure, for `readIfPresent`: it is told without throwing,
// since the first exception a process throws costs it more than the read (hook processes check
// several optional files on every prompt).
std::optional<OpenedFile> openFile(const std::filesystem::path& file, const ReadOptions& options, bool missingIsNone) {
    const std::string path = file.string();
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (options.nonBlocking ? O_NONBLOCK : 0);
    OpenedFile opened;
    FileDescriptor& fd = opened.descriptor;
    if (options.links == Links::refuseAny) {
        try {
            fd = openComponents(options.folder, file, Links::refuseAny, false, flags);
        } catch (const FileError& error) {
            if (missingIsNone && error.kind() == FileError::Kind::missing) return std::nullopt;
            throw;
        }
    } else {
        if (options.links == Links::refuseLast) flags |= O_NOFOLLOW;
        fd = FileDescriptor(::openat(options.folder, path.c_str(), flags));
        if (!fd) {
            if (errno == ELOOP && options.links == Links::refuseLast) {
                throw FileError(FileError::Kind::linkRefused, ELOOP, path);
            }
            if (missingIsNone && errno == ENOENT) return std::nullopt;
            fail(errno, path);
        }
    }
    struct stat& status = opened.status;
    if (::fstat(fd.get(), &status) != 0) fail(errno, path);
    const bool regular = S_ISREG(status.st_mode);
    if (options.regularFileOnly && !regular) {
        throw FileError(FileError::Kind::notRegularFile, S_ISDIR(status.st_mode) ? EISDIR : EINVAL, path);
    }
    if (opened.size() > options.budget) throw FileError(FileError::Kind::tooLarge, EFBIG, path, options.budget);
    return opened;
}

std::optional<std::string> readFile(const std::filesystem::path& file, const ReadOptions& options, bool missingIsNone) {
    auto opened = openFile(file, options, missingIsNone);
    if (!opened) return std::nullopt;
    return readAll(opened->descriptor.get(), file.string(), options.budget, opened->size());
}

}  // namespace

std::uint64_t OpenedFile::size() const {
    return S_ISREG(status.st_mode) && status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

OpenedFile openForReading(const std::filesystem::path& file, const ReadOptions& options) {
    return std::move(*openFile(file, options, false));
}

std::string read(const std::filesystem::path& file, const ReadOptions& options) {
    return *readFile(file, options, false);
}

std::optional<std::string> readIfPresent(const std::filesystem::path& file, const ReadOptions& options) {
    return readFile(file, options, true);
}

std::string hiddenName(std::string_view name, std::string_view suffix, int folder) {
    long longest = ::fpathconf(folder, _PC_NAME_MAX);
    if (longest <= 0) longest = NAME_MAX;
    const auto limit = static_cast<std::size_t>(longest);
    const std::size_t room = limit > suffix.size() + 1 ? limit - suffix.size() - 1 : 0;
    std::size_t keep = std::min(name.size(), room);
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::string hidden(".");
    hidden.append(name.substr(0, keep)).append(suffix);
    return hidden;
}

std::string temporaryName(std::string_view name, int folder) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(SecureRandom::next64()));
    return hiddenName(name, std::string(".lirvex-") + digits, folder);
}

FileDescriptor openFolder(int base, const std::filesystem::path& path, bool create, Links links) {
    return openComponents(base, path, links, create, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

FileDescriptor openFile(int base, const std::filesystem::path& path, Links links, int flags) {
    return openComponents(base, path, links, false, flags);
}

void replace(const std::filesystem::path& file, std::string_view bytes, const ReplaceOptions& options) {
    const std::string path = file.string();
    const std::filesystem::path parent = file.parent_path();
    FileDescriptor parentFolder;
    int folder = options.folder;
    if (!parent.empty()) {
        parentFolder = FileDescriptor(::openat(options.folder, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parentFolder) fail(errno, path);
        folder = parentFolder.get();
    }
    Destination destination = resolveDestination(folder, file.filename().string(), options.link, path);
    if (!options.overwrite && destination.existing) fail(EEXIST, path);
    const bool carry = options.keepModeAndOwner && destination.existing;

    // A file that replaces another is private until it has that file's bits.
    TemporaryFile temporary = createTemporary(destination.folder, destination.name,
                                              carry ? 0600 : options.newFileMode, path);
    int error = carry ? carryOwnerAndMode(temporary.fd(), *destination.existing) : 0;
    if (error == 0) error = FileOperations::writeAll(temporary.fd(), bytes);
    if (error == 0) error = FileOperations::sync(temporary.fd());
    if (error == 0) error = temporary.close();
    if (error == 0 && FileSystemCalls::current().renameat2(destination.folder, temporary.name().c_str(),
                                                           destination.folder, destination.name.c_str(),
                                                           options.overwrite ? 0 : RENAME_NOREPLACE) != 0) {
        error = errno;
    }
    if (error != 0) fail(error, path);
    temporary.keep();
    // The new name lasts a crash only once the folder is on disk too.
    if (int synced = FileOperations::sync(destination.folder)) fail(synced, path);
}

}  // namespace FileIO
}  // namespace lirvex
