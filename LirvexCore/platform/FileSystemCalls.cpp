/*
 * Builds the table of the system's own file calls and keeps an atomic pointer to the table in
 * force. `current()` reads that pointer, and each `ScopedFileSystemCalls` points it at its own
 * copy, with empty entries taken from the table it replaced, until it is dropped. Scopes that
 * overlap must end in the reverse order of their creation, since each restores the pointer it
 * found.
 */
#include "LirvexCore/platform/FileSystemCalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

namespace lirvex {
namespace {

// Every entry is filled, so a scope that takes its gaps from this table never leaves an entry
// empty.
FileSystemCalls makeSystemCalls() {
    FileSystemCalls calls;
    calls.read = [](int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); };
    calls.write = [](int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); };
    calls.fsync = [](int fd) { return ::fsync(fd); };
    calls.renameat2 = [](int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
        return ::renameat2(fromFolder, from, toFolder, to, flags);
    };
    calls.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
    calls.fsetxattr = [](int fd, const char* name, const void* value, std::size_t size, int flags) {
        return ::fsetxattr(fd, name, value, size, flags);
    };
    return calls;
}

std::atomic<const FileSystemCalls*>& installed() {
    // A function-local static, set on first use, so it already points at the system's table
    // whenever it is first read.
    static std::atomic<const FileSystemCalls*> calls{&FileSystemCalls::system()};
    return calls;
}

}  // namespace

const FileSystemCalls& FileSystemCalls::system() {
    static const FileSystemCalls calls = makeSystemCalls();
    return calls;
}

const FileSystemCalls& FileSystemCalls::current() { return *installed().load(std::memory_order_acquire); }

ScopedFileSystemCalls::ScopedFileSystemCalls(FileSystemCalls calls)
    : installed_(std::move(calls)), previous_(&FileSystemCalls::current()) {
    // A call the test leaves empty keeps whatever was in force before.
    if (!installed_.read) installed_.read = previous_->read;
    if (!installed_.write) installed_.write = previous_->write;
    if (!installed_.fsync) installed_.fsync = previous_->fsync;
    if (!installed_.renameat2) installed_.renameat2 = previous_->renameat2;
    if (!installed_.fchmod) installed_.fchmod = previous_->fchmod;
    if (!installed_.fsetxattr) installed_.fsetxattr = previous_->fsetxattr;
    // Published only after every gap is filled, so a reader's acquire load sees a complete table.
    installed().store(&installed_, std::memory_order_release);
}

// Restores the table in force at construction, not the system's, so nested scopes unwind one level
// at a time.
ScopedFileSystemCalls::~ScopedFileSystemCalls() { installed().store(previous_, std::memory_order_release); }

}  // namespace lirvex
