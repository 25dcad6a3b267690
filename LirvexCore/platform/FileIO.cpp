#include "LirvexCore/platform/FileIO.h"

#include "LirvexCore/platform/FileSystemCalls.h"
#include "LirvexCore/platform/HugePages.h"
#include "LirvexCore/platform/SecureRandom.h"

#include <dirent.h>
#include <sys/file.h>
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

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A temporary file of a replacement, held locked while it is in use (see removeStaleTemporaries)
// and removed unless it took the target's place.
class TemporaryFile {
public:
    TemporaryFile(int folder, std::string name, int fd) : folder_(folder), name_(std::move(name)), fd_(fd) {}
    ~TemporaryFile() {
        // Removed before the lock goes, so that it is never seen under its name unheld.
        if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
        if (fd_ >= 0) ::close(fd_);
        if (holder_ >= 0) ::close(holder_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile(TemporaryFile&& other) noexcept
        : folder_(other.folder_),
          name_(std::exchange(other.name_, {})),
          fd_(std::exchange(other.fd_, -1)),
          holder_(std::exchange(other.holder_, -1)) {}

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    // Locks the new file as a live writer's. Another writer of the same file may have found it
    // between its creation and this lock and be removing it as a dead writer's: then it is no
    // longer ours (the lock is refused, or the name no longer holds the file), and false is
    // returned with the name given up. On a filesystem that keeps no locks nobody removes it, and
    // it is used unlocked. A second descriptor of the same open file keeps the lock through
    // `close`, until the file has taken its place. Returns an error number in `error` when that
    // descriptor cannot be had.
    bool hold(int& error) {
        error = 0;
        int locked;
        while ((locked = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0) return errno == EWOULDBLOCK ? giveUp() : true;
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd_, &opened) != 0) {
            error = errno;
            return false;
        }
        if (::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, named)) {
            return giveUp();
        }
        holder_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (holder_ < 0) error = errno;
        return holder_ >= 0;
    }
    // Close reports a failed delayed write on some filesystems; it counts.
    int close() {
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }
    // The file has taken the target's name: nothing to remove, nothing left to hold.
    void keep() {
        name_.clear();
        if (holder_ >= 0) ::close(std::exchange(holder_, -1));
    }

private:
    bool giveUp() {
        name_.clear();
        return false;
    }

    int folder_;
    std::string name_;
    int fd_;
    int holder_ = -1;
};

TemporaryFile createTemporary(int folder, const std::string& name, mode_t mode, const std::string& path) {
    constexpr int attempts = 8;
    int error = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string temporary = temporaryName(name, folder);
        int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno != EEXIST) fail(errno, path);
            error = EEXIST;
            continue;
        }
        TemporaryFile file(folder, std::move(temporary), fd);
        if (file.hold(error)) return file;
        if (error != 0) fail(error, path);
        error = EWOULDBLOCK;
    }
    fail(error, path);
}

// Gives the temporary file the target's name; without `overwrite` only while that name is free.
// A filesystem without the no-replace move gets a hard link instead (`linked`), which refuses an
// existing name just as well and leaves the temporary name to be removed.
int moveIntoPlace(int folder, const std::string& from, const std::string& to, bool overwrite, bool& linked) {
    const unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
    if (FileSystemCalls::current().renameat2(folder, from.c_str(), folder, to.c_str(), flags) == 0) return 0;
    if (overwrite || errno != EINVAL) return errno;
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
    linked = true;
    return 0;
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

TemporaryNamePattern::TemporaryNamePattern(std::string_view name, std::string_view mark, std::size_t tailLength,
                                           bool (*isTail)(std::string_view), int folder)
    : prefix_(hiddenName(name, std::string(mark) + std::string(tailLength, '0'), folder)),
      tailLength_(tailLength),
      isTail_(isTail) {
    prefix_.resize(prefix_.size() - tailLength_);
}

bool TemporaryNamePattern::matches(std::string_view candidate) const {
    return candidate.size() == prefix_.size() + tailLength_ && candidate.starts_with(prefix_) &&
           isTail_(candidate.substr(prefix_.size()));
}

namespace {

constexpr std::string_view temporaryMark = ".lirvex-";
constexpr std::size_t temporaryDigits = 16;

bool isLowerCaseHex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TemporaryNamePattern temporaryNamePattern(std::string_view name, int folder) {
    return TemporaryNamePattern(name, temporaryMark, temporaryDigits, isLowerCaseHex, folder);
}

std::optional<std::vector<std::string>> folderNames(int folder) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::nullopt;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(entries);
    return names;
}

std::size_t removeStaleTemporaries(int folder, const std::function<bool(std::string_view)>& isTemporary) {
    constexpr int readOnlyNoFollow = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const auto names = folderNames(folder);
    if (!names) return 0;
    std::size_t removed = 0;
    for (const std::string& candidate : *names) {
        if (!isTemporary(candidate)) continue;
        struct stat named {};
        if (::fstatat(folder, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
        FileDescriptor fd(::openat(folder, candidate.c_str(), readOnlyNoFollow));
        struct stat opened {};
        if (!fd || ::fstat(fd.get(), &opened) != 0 || !sameFile(opened, named)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat now {};
        if (::fstatat(folder, candidate.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, opened)) continue;
        if (::unlinkat(folder, candidate.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

std::size_t removeStaleTemporariesBeside(const std::filesystem::path& file) {
    const std::filesystem::path parent = file.parent_path().empty() ? "." : file.parent_path();
    const FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return 0;
    const auto pattern = temporaryNamePattern(file.filename().string(), folder.get());
    return removeStaleTemporaries(folder.get(), [&](std::string_view candidate) { return pattern.matches(candidate); });
}

std::string temporaryName(std::string_view name, int folder) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(SecureRandom::next64()));
    return hiddenName(name, std::string(temporaryMark) + digits, folder);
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
    // A bare name lives in the working folder, which AT_FDCWD names but cannot flush: that folder is
    // opened like any other, so the one flushed at the end is the one that holds the new name.
    if (!parent.empty() || options.folder == AT_FDCWD) {
        const char* folderPath = parent.empty() ? "." : parent.c_str();
        parentFolder = FileDescriptor(::openat(options.folder, folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parentFolder) fail(errno, path);
        folder = parentFolder.get();
    }
    Destination destination = resolveDestination(folder, file.filename().string(), options.link, path);
    if (!options.overwrite && destination.existing) fail(EEXIST, path);
    const bool carry = options.keepModeAndOwner && destination.existing;

    removeStaleTemporaries(destination.folder, [pattern = temporaryNamePattern(destination.name, destination.folder)](
                                                   std::string_view candidate) { return pattern.matches(candidate); });
    // A file that replaces another is private until it has that file's bits.
    TemporaryFile temporary = createTemporary(destination.folder, destination.name,
                                              carry ? 0600 : options.newFileMode, path);
    int error = carry ? carryOwnerAndMode(temporary.fd(), *destination.existing) : 0;
    if (error == 0) error = FileOperations::writeAll(temporary.fd(), bytes);
    if (error == 0) error = FileOperations::sync(temporary.fd());
    if (error == 0) error = temporary.close();
    bool linked = false;
    if (error == 0) {
        error = moveIntoPlace(destination.folder, temporary.name(), destination.name, options.overwrite, linked);
    }
    if (error != 0) fail(error, path);
    if (linked) ::unlinkat(destination.folder, temporary.name().c_str(), 0);
    temporary.keep();
    // The new name lasts a crash only once the folder is on disk too.
    if (int synced = FileOperations::sync(destination.folder)) fail(synced, path);
}

}  // namespace FileIO
}  // namespace lirvex
