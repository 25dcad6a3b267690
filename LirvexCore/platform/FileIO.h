#pragma once

#include "LirvexCore/platform/FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lirvex {

// Why a file could not be read or replaced. Each user turns it into its own error and message;
// `kind` tells the cases apart without looking at error numbers.
class FileError : public std::system_error {
public:
    enum class Kind {
        missing,         // nothing at the path (ENOENT)
        notRegularFile,  // a folder, a named pipe, a device, a socket
        tooLarge,        // more bytes than the reader's budget
        linkRefused,     // a symbolic link where the caller follows none
        failed,          // any other failure; `errorNumber` says which
    };

    FileError(Kind kind, int errorNumber, std::string path, std::uint64_t budget = 0);

    Kind kind() const { return kind_; }
    // The system's error number; for the kinds the system did not report: EISDIR or EINVAL for
    // a file that is not regular, EFBIG for one over budget, ELOOP for a refused link.
    int errorNumber() const { return code().value(); }
    const std::string& path() const { return path_; }
    std::uint64_t budget() const { return budget_; }
    // The reason alone, in the words shown to the person: the system's description of the error,
    // or "不是普通文件", "超过 N 字节的上限", "是符号链接，不跟随".
    const std::string& reason() const { return reason_; }
    // The path, "：" and the reason.
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string path_;
    std::uint64_t budget_;
    std::string reason_;
    std::string message_;
};

// Whole-file reads and atomic replacements, the one way the core reads and writes the small files
// it owns or edits for the person (configuration files, manifests, settings, pack files, kept
// copies). Reads, writes, flushes, renames and permission changes go through
// `FileSystemCalls::current()`, so tests can make any of them fail.
namespace FileIO {

inline constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
// Configuration files and settings are a few kilobytes; a budget far above that still stops a
// link to an endless or enormous file before it exhausts memory.
inline constexpr std::uint64_t configurationFileBudget = 16ull << 20;

// Which symbolic links on a path are followed.
enum class Links {
    follow,      // every one
    refuseLast,  // the file itself must not be a link; folders on the way may be
    refuseAny,   // none at all: every component is opened in turn and a link anywhere is refused
};

struct ReadOptions {
    Links links = Links::follow;
    // Anything else is refused as `notRegularFile` before a byte is read.
    bool regularFileOnly = true;
    // Opens with O_NONBLOCK, so that a named pipe is refused instead of waiting for a writer.
    bool nonBlocking = true;
    // Refused as `tooLarge` before more than this many bytes are read.
    std::uint64_t budget = unlimited;
    // A relative path starts here: an open folder, or AT_FDCWD.
    int folder = AT_FDCWD;
};

// The whole content of the file. Throws FileError.
std::string read(const std::filesystem::path& file, const ReadOptions& options = {});
// The same, with none for a missing file (ENOENT) instead of an error.
std::optional<std::string> readIfPresent(const std::filesystem::path& file, const ReadOptions& options = {});

// A file opened for reading, and its status as it was opened.
struct OpenedFile {
    FileDescriptor descriptor;
    struct stat status {};

    // The size of a regular file; 0 for anything else.
    std::uint64_t size() const;
};
// Opens the file exactly as `read` does (its links, the non-blocking open, the regular-file
// rule, a regular file over budget refused by its size) and reads nothing, for a caller that
// reads the descriptor its own way. Throws FileError.
OpenedFile openForReading(const std::filesystem::path& file, const ReadOptions& options = {});

// What happens when the target of a replacement is a symbolic link.
enum class LinkAtTarget {
    follow,  // the file it leads to is replaced and the link stays
    refuse,  // `linkRefused`; nothing is written
};

struct ReplaceOptions {
    LinkAtTarget link = LinkAtTarget::follow;
    // An existing target's permission bits and owner (where this process may set it) carry over.
    bool keepModeAndOwner = true;
    // The permission bits of a new file, before the process's umask takes its share.
    mode_t newFileMode = 0666;
    // Without it an existing target is never replaced: the call fails with EEXIST, also when the
    // target appears while the new content is written (the move refuses to overwrite).
    bool overwrite = true;
    // A relative path starts here: an open folder, or AT_FDCWD. The folders on the way to the
    // target are followed; a caller that must not follow them opens the last one with
    // `openFolder` and passes the bare name.
    int folder = AT_FDCWD;
};

// Replaces the file with `bytes` so that a reader sees the old or the whole new content: a
// temporary file beside the target (see `temporaryName`), written, flushed, given the metadata,
// renamed over the target, and the folder flushed. The temporary file never stays behind on
// failure; one left by a write that was killed goes with the next write of the same file (see
// `removeStaleTemporaries`). The target's folder must exist. Throws FileError.
void replace(const std::filesystem::path& file, std::string_view bytes, const ReplaceOptions& options = {});

// The name of the temporary file that stands in for `name` until it takes its place:
// "." + name + ".lirvex-" + 16 random lower-case hex digits. A name too long for the folder once
// the suffix is added is shortened at a character boundary; the random digits keep the result
// unique.
std::string temporaryName(std::string_view name, int folder);
// "." + name + suffix, the name shortened the same way when the whole would not fit the folder.
std::string hiddenName(std::string_view name, std::string_view suffix, int folder);

// The names one kind of writer gives its temporary files beside one file in one folder:
// `hiddenName(name, mark + tail, folder)` for a tail of exactly `tailLength` characters that
// `isTail` accepts.
class TemporaryNamePattern {
public:
    TemporaryNamePattern(std::string_view name, std::string_view mark, std::size_t tailLength,
                         bool (*isTail)(std::string_view), int folder);
    bool matches(std::string_view candidate) const;

private:
    std::string prefix_;
    std::size_t tailLength_;
    bool (*isTail_)(std::string_view);
};
// The names `temporaryName(name, folder)` gives.
TemporaryNamePattern temporaryNamePattern(std::string_view name, int folder);

// A writer holds its temporary file locked (`flock`, exclusive) from just after creating it until
// the file has taken its place or is removed, and the kernel drops the lock with the process. A
// temporary file that can be locked was therefore left by a writer that was killed. This removes
// such files in `folder` whose names `isTemporary` accepts: only regular files, never through a
// link, and only while the name still holds the file that was locked; a filesystem that keeps no
// locks cannot tell live writers from dead ones, and nothing is removed there. Best effort: it
// never throws and returns how many files it removed.
std::size_t removeStaleTemporaries(int folder, const std::function<bool(std::string_view)>& isTemporary);
// The same for the temporary files that replacements of `file` left in its folder (the names
// `temporaryName` gives for its name). A folder that cannot be opened has none to remove.
std::size_t removeStaleTemporariesBeside(const std::filesystem::path& file);

// The names in the open `folder` other than "." and ".."; none when it cannot be listed. The
// listing is read whole before the caller opens or removes anything in it.
std::optional<std::vector<std::string>> folderNames(int folder);

// Opens the folder at `path` (relative to `base`), one component at a time. With `create`,
// missing folders are made (permission bits 0777 before the umask). With `links` other than
// `follow`, a component that is a symbolic link is refused. Throws FileError.
FileDescriptor openFolder(int base, const std::filesystem::path& path, bool create, Links links);
// Opens the file at `path` (relative to `base`) the same way, the last component with `flags`
// (O_NOFOLLOW added where `links` refuses it there). Throws FileError.
FileDescriptor openFile(int base, const std::filesystem::path& path, Links links, int flags);

}  // namespace FileIO
}  // namespace lirvex
