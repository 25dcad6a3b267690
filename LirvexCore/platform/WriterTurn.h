#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lirvex {

// A turn among processes, handed out in the order they asked for it, kept in a small side file.
//
// Each process draws a ticket and waits until the file's counter of turns served reaches it; the
// one whose turn ends moves the counter on and wakes the waiters. Waiting is a futex wait on the
// shared counter, so a waiter is woken the moment the turn before it ends, and it never waits
// past its deadline. A process that holds a ticket also holds a lock on one byte of the side file (an
// open-file-description record lock), which the kernel lets go when the process ends: a turn
// whose owner died, or a ticket whose owner stopped waiting, is noticed by that byte being free
// and skipped, so no stale turn outlives its process.
//
// The turn only orders; it guards nothing. Whatever it is taken for must still be safe without
// it (for a database: its own locks), so a side file that cannot be used, or one whose counters
// were spoilt, costs fairness and never correctness. The side file is created with mode 0600 and
// never opened through a symbolic link; when it cannot be used (a full disk leaves no room for its
// page) the status is `unavailable`.
class WriterTurn {
public:
    enum class Status { held, timedOut, unavailable };

    static WriterTurn take(const std::string& path, std::chrono::steady_clock::time_point deadline);

    WriterTurn() = default;
    ~WriterTurn() { release(); }
    WriterTurn(WriterTurn&& other) noexcept;
    WriterTurn& operator=(WriterTurn&& other) noexcept;
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;

    Status status() const { return status_; }
    bool held() const { return status_ == Status::held; }
    // Ends the turn and wakes the waiters; a turn not held is left alone.
    void release();

private:
    WriterTurn(int fd, void* counters, std::uint32_t ticket, Status status)
        : fd_(fd), counters_(counters), ticket_(ticket), status_(status) {}

    int fd_ = -1;
    void* counters_ = nullptr;  // the side file's first page, mapped shared
    std::uint32_t ticket_ = 0;
    Status status_ = Status::unavailable;
};

}  // namespace lirvex
