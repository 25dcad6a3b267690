#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace lirvex {

// The file calls whose failures decide what a save or a replacement reports. Every write path of
// the core makes them through `FileSystemCalls::current()`, so a test can make one of them fail at
// a chosen moment (a full disk on the third write, a rename refused) and then check what was left
// on disk. Each call has the system call's own contract: the result, and errno on failure.
struct FileSystemCalls {
    std::function<ssize_t(int fd, void* buffer, std::size_t size)> read;
    std::function<ssize_t(int fd, const void* buffer, std::size_t size)> write;
    std::function<int(int fd)> fsync;
    // rename is renameat2 with no flags; RENAME_EXCHANGE and RENAME_NOREPLACE go through here too.
    std::function<int(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags)> renameat2;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(int fd, const char* name, const void* value, std::size_t size, int flags)> fsetxattr;

    // The calls as the system makes them.
    static const FileSystemCalls& system();
    // The calls in force: the system's unless a test installed others.
    static const FileSystemCalls& current();
};

// Installs other calls for as long as it lives; a call left empty is the system's. Meant for tests:
// it is not safe against file calls running on other threads while it is made or dropped.
class ScopedFileSystemCalls {
public:
    explicit ScopedFileSystemCalls(FileSystemCalls calls);
    ~ScopedFileSystemCalls();
    ScopedFileSystemCalls(const ScopedFileSystemCalls&) = delete;
    ScopedFileSystemCalls& operator=(const ScopedFileSystemCalls&) = delete;

private:
    FileSystemCalls installed_;
    const FileSystemCalls* previous_;
};

}  // namespace lirvex
