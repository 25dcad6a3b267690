#include "LirvexCore/platform/WriterTurn.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <thread>
#include <utility>

namespace lirvex {
namespace {

using TurnClock = std::chrono::steady_clock;

// The side file: the first page holds the two counters; byte 0 is the lock under which tickets
// are drawn, byte 1 + (ticket mod slotCount) is the ticket's slot, locked while it is held.
constexpr off_t pageBytes = 4096;
constexpr std::uint32_t slotCount = 4096;
constexpr std::size_t nextTicketWord = 0;
constexpr std::size_t servingWord = 1;
// A waiter looks again at least this often whether the turn's owner is still there: a process
// that died, or a waiter that gave up, wakes nobody.
constexpr auto livenessInterval = std::chrono::milliseconds(5);

std::atomic_ref<std::uint32_t> word(void* counters, std::size_t index) {
    return std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(counters)[index]);
}

off_t slotOffset(std::uint32_t ticket) { return 1 + static_cast<off_t>(ticket % slotCount); }

// One byte's record lock, owned by the open file (not the process), so that two connections of
// one process queue like two processes.
int byteLock(int fd, short type, off_t offset, int command = F_OFD_SETLK) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    int result;
    do {
        result = ::fcntl(fd, command, &lock);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Whether some open file holds the byte: the owner of that ticket is still there.
bool slotHeld(int fd, std::uint32_t ticket) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = slotOffset(ticket);
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // cannot tell: assume it is
    return lock.l_type != F_UNLCK;
}

std::uint32_t* servingAddress(void* counters) { return &static_cast<std::uint32_t*>(counters)[servingWord]; }

// Wakes every waiter: each looks whether the turn is now its own. (Waking only the next ticket's
// waiter measured no faster: the hand-over waits on the disk, not on these wakes.)
void wakeAll(void* counters) {
    ::syscall(SYS_futex, servingAddress(counters), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps until the counter of turns served is no longer `seen`, a wake, or the time given.
void waitForChange(void* counters, std::uint32_t seen, TurnClock::duration limit) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    struct timespec timeout {
        static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)
    };
    ::syscall(SYS_futex, servingAddress(counters), FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

// Draws the next ticket and locks its slot, both under the drawing lock, so that a waiter never
// sees a drawn ticket whose slot is not locked yet. The drawing lock is held for a few system
// calls; it is polled so that even a process stopped while holding it cannot hold others past
// their deadline.
bool drawTicket(int fd, void* counters, TurnClock::time_point deadline, std::uint32_t& ticket) {
    while (byteLock(fd, F_WRLCK, 0) != 0) {
        if (errno != EAGAIN && errno != EACCES) return false;
        if (TurnClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    auto next = word(counters, nextTicketWord);
    auto serving = word(counters, servingWord);
    ticket = next.load();
    // Tickets run at most one slot round ahead of the turn served (a longer queue finds its slots
    // taken); counters further apart, or served past the tickets drawn, were spoilt by something
    // other than this code. Walking such a gap would cost one system call per ticket, up to 2^32,
    // so the queue starts again here.
    for (std::uint32_t current = serving.load(); ticket - current > slotCount;) {
        if (serving.compare_exchange_weak(current, ticket)) {
            wakeAll(counters);
            break;
        }
    }
    next.store(ticket + 1);
    // The slot's earlier owner (4096 tickets ago) still holding it means a queue far longer than
    // any real one: the ticket is drawn but left free, so the others skip it.
    const bool locked = byteLock(fd, F_WRLCK, slotOffset(ticket)) == 0;
    byteLock(fd, F_UNLCK, 0);
    return locked;
}

// Gives the first page real blocks. A page that is only a hole (grown by ftruncate, or left so by
// an earlier build) gets its blocks at the first store through the mapping, and on a full file
// system that store is a SIGBUS, not an error. Done every time: it changes nothing on a page
// that has its blocks, and the counters already in it are kept.
bool allocatePage(int fd) {
    int error;
    do {
        error = ::posix_fallocate(fd, 0, pageBytes);  // returns the error; errno is left alone
    } while (error == EINTR);
    return error == 0;
}

}  // namespace

WriterTurn WriterTurn::take(const std::string& path, TurnClock::time_point deadline) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return {};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !allocatePage(fd)) {
        ::close(fd);
        return {};
    }
    void* counters = ::mmap(nullptr, pageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (counters == MAP_FAILED) {
        ::close(fd);
        return {};
    }
    auto giveUp = [&](Status status) {
        ::munmap(counters, pageBytes);
        ::close(fd);  // lets the slot go: the others skip this ticket
        return WriterTurn(-1, nullptr, 0, status);
    };

    std::uint32_t ticket = 0;
    if (!drawTicket(fd, counters, deadline, ticket)) {
        return giveUp(TurnClock::now() >= deadline ? Status::timedOut : Status::unavailable);
    }
    auto serving = word(counters, servingWord);
    for (;;) {
        const std::uint32_t current = serving.load();
        // Counters that passed this ticket by can only be spoilt ones: go ahead, the turn only
        // orders.
        if (current == ticket || static_cast<std::int32_t>(current - ticket) > 0) {
            return WriterTurn(fd, counters, ticket, Status::held);
        }
        const auto now = TurnClock::now();
        if (now >= deadline) return giveUp(Status::timedOut);
        if (!slotHeld(fd, current)) {
            // Its owner ended or stopped waiting without passing the turn on.
            std::uint32_t expected = current;
            if (serving.compare_exchange_strong(expected, current + 1)) wakeAll(counters);
            continue;
        }
        waitForChange(counters, current, std::min<TurnClock::duration>(deadline - now, livenessInterval));
    }
}

WriterTurn::WriterTurn(WriterTurn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      counters_(std::exchange(other.counters_, nullptr)),
      ticket_(other.ticket_),
      status_(std::exchange(other.status_, Status::unavailable)) {}

WriterTurn& WriterTurn::operator=(WriterTurn&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        counters_ = std::exchange(other.counters_, nullptr);
        ticket_ = other.ticket_;
        status_ = std::exchange(other.status_, Status::unavailable);
    }
    return *this;
}

void WriterTurn::release() {
    if (counters_) {
        // Passed on before the slot is let go, so a waiter never finds the slot free while the
        // counter still names it and skips the ticket after this one.
        std::uint32_t expected = ticket_;
        word(counters_, servingWord).compare_exchange_strong(expected, ticket_ + 1);
        byteLock(fd_, F_UNLCK, slotOffset(ticket_));
        wakeAll(counters_);
        ::munmap(counters_, pageBytes);
        counters_ = nullptr;
    }
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (status_ == Status::held) status_ = Status::unavailable;
}

}  // namespace lirvex
