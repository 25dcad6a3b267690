/*
 * Confines reading, listing and writing of files to one root folder. Relative paths are split and
 * checked by validatedComponents; files() walks the tree and keeps only entries whose link-free
 * location lies under the root's text prefix. readFile opens through a root descriptor with links
 * refused and compares fstat results before and after reading. writeAttachment checks the target
 * in text first, then opens folders one at a time from the root and moves the new file in without
 * overwriting. A process-wide hook, set by ScopedInboxWriteInterlude and guarded by a mutex, runs
 * between a write's checks and its first file call.
 */
#include "LirvexCore/collaboration/DocumentInbox.h"

#include "LirvexCore/foundation/DocumentFormatCatalog.h"
#include "LirvexCore/foundation/ULID.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileSystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/coll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace lirvex {
namespace {

using Kind = LirvexInbox::SecureReadError::Kind;

// Gives each Kind its spelled name, which becomes the exception's message; the return after the
// switch covers a value outside the enumerators and reports it as "unavailable".
std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::invalidPath: return "invalidPath";
        case Kind::unavailable: return "unavailable";
        case Kind::notRegularFile: return "notRegularFile";
        case Kind::tooLarge: return "tooLarge";
        case Kind::changed: return "changed";
    }
    return "unavailable";
}

[[noreturn]] void refuse(Kind kind) { throw LirvexInbox::SecureReadError(kind); }

// Guards writeInterlude, which ScopedInboxWriteInterlude sets and clears and runWriteInterlude
// reads.
std::mutex interludeLock;
std::function<void()> writeInterlude;

// Copies the function under the lock and calls the copy after releasing it, so the interlude runs
// without the lock held and may itself create or end a ScopedInboxWriteInterlude without blocking
// on the non-recursive mutex.
void runWriteInterlude() {
    std::function<void()> interlude;
    {
        std::lock_guard lock(interludeLock);
        interlude = writeInterlude;
    }
    if (interlude) interlude();
}

// Whole seconds plus nanoseconds as a fraction: tv_sec 10 and tv_nsec 500000000 give 10.5.
double seconds(const struct timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The path with every link resolved; none when it does not exist.
std::optional<std::string> resolvedPath(const std::string& path) {
    // With a null buffer realpath allocates its result, freed here by std::free; any failure of
    // realpath, not only a missing path, gives none.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// The links of the part that exists resolved, the missing rest appended as written: where a
// folder about to be made would land.
std::string resolvedAsFarAsItExists(const std::string& path) {
    std::filesystem::path existing(path);
    std::filesystem::path rest;
    // Strips trailing components until a prefix resolves, then puts them back: for "/in/a/b" with
    // only "/in" existing, "b" then "a/b" are held back and appended to the resolved "/in". If
    // even the first component fails to resolve, the path is returned as written.
    while (true) {
        if (auto resolved = resolvedPath(existing.string())) {
            return standardizePath((std::filesystem::path(*resolved) / rest).string());
        }
        if (!existing.has_relative_path()) return path;
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
}

// Only a folder whose lowercased extension names a catalog format marked as a package counts; a
// folder without an extension never does.
bool isPackageFolder(const std::filesystem::path& folder) {
    const std::string extension = Unicode::lowercased(URL::fileURL(folder).pathExtension());
    if (extension.empty()) return false;
    auto format = DocumentFormatCatalog::format(extension);
    return format && DocumentFormatCatalog::entry(*format).isPackage;
}

// Names as a file browser orders them: letter case ignored, digit runs by numeric value.
class FileNameOrder {
public:
    // If the collator cannot be made, collator_ stays null and every comparison falls back to byte
    // order. Numeric collation puts "2" before "10"; secondary strength ignores case but still
    // tells accents apart.
    FileNameOrder() {
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) {
            collator_.reset();
            return;
        }
        collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        collator_->setStrength(icu::Collator::SECONDARY);
    }

    // "Readme.txt" and "readme.txt" compare equal at secondary strength, so the byte comparison
    // decides: 'R' (0x52) sorts before 'r' (0x72). A failed comparison also falls back to bytes.
    bool operator()(const LirvexInbox::File& a, const LirvexInbox::File& b) const {
        if (collator_) {
            UErrorCode status = U_ZERO_ERROR;
            auto order = collator_->compareUTF8(a.relativePath, b.relativePath, status);
            if (U_SUCCESS(status) && order != UCOL_EQUAL) return order == UCOL_LESS;
        }
        return a.relativePath < b.relativePath;  // names equal but for case keep one fixed order
    }

private:
    // Null when the collator could not be created.
    std::unique_ptr<icu::Collator> collator_;
};

// O_NOFOLLOW with O_DIRECTORY makes the open fail when the root itself is a link or not a folder;
// callers then see an invalid descriptor.
FileDescriptor openRoot(const std::filesystem::path& root) {
    return FileDescriptor(::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

LirvexInbox::SecureReadError::SecureReadError(Kind kind) : std::runtime_error(std::string(kindName(kind))), kind_(kind) {}

// Only the text is standardized, so every "under the root" test compares against this spelling.
LirvexInbox::LirvexInbox(const std::filesystem::path& rootURL) : rootURL_(standardizePath(rootURL.string())) {}

// The trailing slash keeps "/in" from claiming "/inbox/x", and it leaves the root itself outside
// its own prefix.
std::string LirvexInbox::rootPrefix() const {
    std::string prefix = rootURL_.string();
    if (!prefix.ends_with('/')) prefix += '/';
    return prefix;
}

// A pure text test: callers standardize or resolve the path first.
bool LirvexInbox::isUnderRoot(std::string_view path) const { return path.starts_with(rootPrefix()); }

// "a/b.txt" gives {"a", "b.txt"}. "a//b" and "a/" both produce an empty piece and give none, as
// does any "." or ".." piece.
std::optional<std::vector<std::string>> LirvexInbox::validatedComponents(std::string_view relativePath) {
    if (relativePath.empty() || relativePath.starts_with('/')) return std::nullopt;
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = relativePath.find('/', start);
        // On the last piece slash is npos, which as a count takes the rest of the string.
        std::string_view piece = relativePath.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        components.emplace_back(piece);
        if (slash == std::string_view::npos) return components;
        start = slash + 1;
    }
}

std::vector<LirvexInbox::File> LirvexInbox::files() const {
    std::vector<File> files;
    std::error_code error;
    namespace fs = std::filesystem;
    // Unreadable subfolders are skipped instead of ending the walk; a root that cannot be opened
    // leaves the list empty.
    fs::recursive_directory_iterator walk(rootURL_, fs::directory_options::skip_permission_denied, error);
    if (error) return files;
    // An error while advancing stops the walk but keeps the files gathered so far.
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(error)) {
        if (error) break;
        const fs::directory_entry& entry = *walk;
        const fs::path path = entry.path();
        std::error_code entryError;
        // is_directory follows links, so a link to a folder is not counted as a folder here and is
        // not pruned as one.
        const bool folder = entry.is_directory(entryError) && !entry.is_symlink(entryError);
        // Hidden names and package folders are dropped, and disable_recursion_pending keeps the
        // walk out of them.
        if (path.filename().string().starts_with('.') || (folder && isPackageFolder(path))) {
            if (folder) walk.disable_recursion_pending();
            continue;
        }
        // An entry is kept only if it resolves, its target is not a folder, it is not itself a
        // link, and its resolved path lies under the root.
        auto resolved = resolvedPath(standardizePath(path.string()));
        if (!resolved) continue;
        struct stat target {};
        if (::stat(resolved->c_str(), &target) != 0 || S_ISDIR(target.st_mode)) continue;
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) continue;
        if (!isUnderRoot(*resolved)) continue;
        auto relative = relativePath(*resolved);
        if (!relative) continue;
        // Modification time and size come from the target's stat.
        files.push_back(File{*relative, *resolved, seconds(target.st_mtim), static_cast<std::int64_t>(target.st_size)});
    }
    const FileNameOrder order;
    // FileNameOrder holds a unique_ptr and cannot be copied, so it is passed as a
    // reference_wrapper.
    std::stable_sort(files.begin(), files.end(), std::cref(order));
    return files;
}

// Links are resolved when the path exists; otherwise the standardized text is used. For root
// "/in", "/in/a/../b.txt" gives "b.txt", and "/in" itself gives none.
std::optional<std::string> LirvexInbox::relativePath(const std::filesystem::path& url) const {
    const std::string standardized = standardizePath(url.string());
    const std::string path = resolvedPath(standardized).value_or(standardized);
    if (!isUnderRoot(path)) return std::nullopt;
    return path.substr(rootPrefix().size());
}

std::optional<std::filesystem::path> LirvexInbox::fileURL(std::string_view relativePath) const {
    if (!validatedComponents(relativePath)) return std::nullopt;
    const std::string candidate = standardizePath(rootPrefix() + std::string(relativePath));
    if (!isUnderRoot(candidate)) return std::nullopt;
    auto resolved = resolvedPath(candidate);
    // A resolved path that differs from the candidate means some component, the root's included,
    // is a link or differs in spelling, and the path is refused.
    if (!resolved || !isUnderRoot(*resolved) || *resolved != candidate) return std::nullopt;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
    if (::lstat(candidate.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return std::nullopt;
    return std::filesystem::path(candidate);
}

LirvexInbox::ReadResult LirvexInbox::readFile(std::string_view relativePath, std::int64_t maximumBytes) const {
    // Limits above maximumByteLimit are refused so that the limit plus one byte still fits.
    if (maximumBytes < 0 || maximumBytes > maximumByteLimit || !validatedComponents(relativePath)) {
        refuse(Kind::invalidPath);
    }
    // The root descriptor lives only until the file is open and is closed right after, so the
    // later checks work on the file descriptor alone.
    FileDescriptor root = openRoot(rootURL_);
    if (!root) refuse(Kind::unavailable);
    FileDescriptor file;
    try {
        // O_NONBLOCK: a named pipe is refused below instead of waiting here for a writer.
        file = FileIO::openFile(root.get(), std::string(relativePath), FileIO::Links::refuseAny,
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } catch (const FileError&) {
        refuse(Kind::unavailable);
    }
    root.reset();

    struct stat before {};
    if (::fstat(file.get(), &before) != 0) refuse(Kind::unavailable);
    // These checks look at the opened descriptor, so they describe the very file that will be
    // read.
    if (!S_ISREG(before.st_mode)) refuse(Kind::notRegularFile);
    if (before.st_size > maximumBytes) refuse(Kind::tooLarge);

    // One byte more than the limit lets the loop notice a file longer than allowed. With a limit
    // of 100 and st_size 40, the buffer is 41 bytes; the last read into the spare byte returns 0
    // and ends the loop.
    const auto ceiling = static_cast<std::uint64_t>(maximumBytes) + 1;
    std::string data(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(before.st_size) + 1,
                                                                       ceiling)),
                     '\0');
    std::size_t filled = 0;
    while (filled < ceiling) {
        if (filled == data.size()) {
            // A file that grew past its stat size doubles the buffer, with a 64 KiB minimum,
            // capped at the ceiling: with 41 bytes full, the buffer becomes min(101, 65536) = 101.
            data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(ceiling, std::max<std::size_t>(filled * 2, 65536))));
        }
        ssize_t got = FileSystemCalls::current().read(file.get(), data.data() + filled, data.size() - filled);
        if (got < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            throw FileError(FileError::Kind::failed, errno, rootPrefix() + std::string(relativePath));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    data.resize(filled);

    struct stat after {};
    if (::fstat(file.get(), &after) != 0) refuse(Kind::unavailable);
    // Any difference in device, inode, size or modification time between the two fstat calls means
    // the file was replaced or written during the read.
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        refuse(Kind::changed);
    }
    // Checks the bytes actually read, not the reported size, against the limit.
    if (filled > static_cast<std::uint64_t>(maximumBytes)) refuse(Kind::tooLarge);
    return ReadResult{std::move(data), seconds(before.st_mtim), static_cast<std::int64_t>(before.st_size)};
}

LirvexInbox::File LirvexInbox::writeAttachment(std::string_view relativePath, std::string_view data) const {
    auto components = validatedComponents(relativePath);
    if (!components) refuse(Kind::invalidPath);
    // Text checks first: the resolved parent must be the root or lie below it. If "a" is a link to
    // a folder outside the root, "a/b.txt" is refused here.
    const std::string target = standardizePath(rootPrefix() + std::string(relativePath));
    if (!isUnderRoot(target)) refuse(Kind::invalidPath);
    const std::string parent = resolvedAsFarAsItExists(std::filesystem::path(target).parent_path().string());
    if (!isUnderRoot(parent) && parent != rootURL_.string()) refuse(Kind::invalidPath);

    // Runs after the text checks and before any folder is opened.
    runWriteInterlude();

    // The checks above only read the tree; what follows does not trust them. Folders are opened
    // (and made) one at a time without following a link, and the new file is moved into place by
    // a call that refuses to overwrite, so a folder swapped for a link meanwhile or a file that
    // appeared meanwhile stops the write instead of redirecting it.
    FileDescriptor root = openRoot(rootURL_);
    // A missing root is reported as missing; other open failures as failed.
    if (!root) throw FileError(errno == ENOENT ? FileError::Kind::missing : FileError::Kind::failed, errno, target);
    std::filesystem::path folderPath;
    // All components but the last form the folder path, so "x/y/z.txt" gives "x/y".
    for (std::size_t i = 0; i + 1 < components->size(); ++i) folderPath /= (*components)[i];
    const std::string& name = components->back();
    try {
        // A file directly in the root reuses the root descriptor itself; otherwise the folders are
        // opened below it with every link refused.
        FileDescriptor folder = folderPath.empty()
                                    ? std::move(root)
                                    : FileIO::openFolder(root.get(), folderPath, true, FileIO::Links::refuseAny);
        FileIO::ReplaceOptions options;
        options.link = FileIO::LinkAtTarget::refuse;
        options.keepModeAndOwner = false;
        options.overwrite = false;
        options.folder = folder.get();
        FileIO::replace(name, data, options);

        struct stat written {};
        // AT_SYMLINK_NOFOLLOW describes the directory entry just written, not anything it might
        // point to, for the returned time and size.
        if (::fstatat(folder.get(), name.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) {
            throw FileError(errno == ENOENT ? FileError::Kind::missing : FileError::Kind::failed, errno, target);
        }
        // url is the textual target, not a resolved path.
        return File{std::string(relativePath), target, seconds(written.st_mtim),
                    static_cast<std::int64_t>(written.st_size)};
    } catch (const FileError& error) {
        // A refused link or an existing file (EEXIST) becomes invalidPath; every other FileError
        // propagates unchanged.
        if (error.kind() == FileError::Kind::linkRefused || error.errorNumber() == EEXIST) refuse(Kind::invalidPath);
        throw;
    }
}

std::string LirvexInbox::attachmentRelativePath(std::string_view extension, double at) {
    // floor makes 1.5 become 1 and -0.5 become -1, so the day always comes from the whole second
    // at or before at.
    const auto whole = static_cast<std::time_t>(std::floor(at));
    struct tm local {};
    ::tzset();  // the zone in force now, also when it changed since the process started
    ::localtime_r(&whole, &local);
    char day[32];
    // tm_year counts from 1900 and tm_mon from 0, so tm_mon 0 prints as "01".
    std::snprintf(day, sizeof day, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::string path = "附件/";
    path += day;
    path += '/';
    path += ULID(at).string();
    path += '.';
    path += extension;
    return path;
}

// Replaces any interlude set earlier.
ScopedInboxWriteInterlude::ScopedInboxWriteInterlude(std::function<void()> interlude) {
    std::lock_guard lock(interludeLock);
    writeInterlude = std::move(interlude);
}

// Leaves no interlude set, whichever scope set the current one.
ScopedInboxWriteInterlude::~ScopedInboxWriteInterlude() {
    std::lock_guard lock(interludeLock);
    writeInterlude = nullptr;
}

}  // namespace lirvex
