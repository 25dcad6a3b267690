#pragma once

#include "LirvexCore/platform/FileOperations.h"

#include <chrono>
#include <string>

namespace lirvex {

// An exclusive `flock` on a small side file, used to make processes take turns. A process that
// finds the lock taken waits in the kernel's queue of waiters, so it is woken the moment the lock
// is let go instead of polling for it, but never past the deadline it was given. The lock dies
// with the process that holds it, so no stale lock can outlive a crash.
//
// The side file is created with mode 0600 and never opened through a symbolic link; when it
// cannot be opened (a read-only folder, a link planted at its name, a file of another user) or
// the filesystem keeps no locks, the outcome is `unavailable` and the caller goes without turns.
class FileLock {
public:
    enum class Status { held, timedOut, unavailable };

    static FileLock lockExclusive(const std::string& path, std::chrono::steady_clock::time_point deadline);

    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept = default;

    Status status() const { return status_; }
    bool held() const { return status_ == Status::held; }
    // Lets the lock go (closing the side file does); a lock not held is left alone.
    void release();

private:
    FileLock(FileDescriptor fd, Status status) : fd_(std::move(fd)), status_(status) {}

    FileDescriptor fd_;
    Status status_ = Status::unavailable;
};

}  // namespace lirvex
