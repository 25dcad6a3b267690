#include "LirvexCore/platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace lirvex {
namespace {

// One blocking wait for the lock, run on a thread of its own because `flock` has no timeout.
// The thread owns the open file until the waiter takes it; a waiter that gave up leaves it to the
// thread, which lets the lock go as soon as it gets it.
struct PendingLock {
    std::mutex mutex;
    std::condition_variable changed;
    FileDescriptor fd;
    bool finished = false;
    bool acquired = false;
    bool abandoned = false;
};

void waitInKernel(const std::shared_ptr<PendingLock>& pending) {
    int result;
    do {
        result = ::flock(pending->fd.get(), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    std::lock_guard lock(pending->mutex);
    pending->finished = true;
    pending->acquired = result == 0;
    if (pending->abandoned) {
        pending->fd.reset();  // lets the lock go again at once
        return;
    }
    pending->changed.notify_all();
}

}  // namespace

FileLock FileLock::lockExclusive(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return FileLock({}, Status::unavailable);
    int result;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return FileLock(std::move(fd), Status::held);
    if (errno != EWOULDBLOCK) return FileLock({}, Status::unavailable);
    if (std::chrono::steady_clock::now() >= deadline) return FileLock({}, Status::timedOut);

    auto pending = std::make_shared<PendingLock>();
    pending->fd = std::move(fd);
    try {
        std::thread(waitInKernel, pending).detach();
    } catch (const std::system_error&) {
        return FileLock({}, Status::unavailable);  // no thread to wait on: go without a turn
    }
    std::unique_lock lock(pending->mutex);
    pending->changed.wait_until(lock, deadline, [&] { return pending->finished; });
    if (!pending->finished) {
        pending->abandoned = true;
        return FileLock({}, Status::timedOut);
    }
    if (!pending->acquired) return FileLock({}, Status::unavailable);
    return FileLock(std::move(pending->fd), Status::held);
}

void FileLock::release() {
    fd_.reset();
    if (status_ == Status::held) status_ = Status::unavailable;
}

}  // namespace lirvex
