/*
 * Implements the deadline-bound client end of a Unix-domain stream. Each operation first tries the
 * non-blocking system call and, on EAGAIN, waits for poll readiness in waitUntil until the
 * steady-clock deadline, returning an errno value rather than throwing. connect builds the address
 * with makeAddress, then retries on EINTR, sleeps briefly on EAGAIN, and settles EINPROGRESS
 * through POLLOUT and SO_ERROR. receiveLine frames lines over receive and keeps the surplus bytes
 * in the caller's `pending` between calls. The object owns its descriptor: a move hands it over
 * and leaves -1, and close and the destructor release it.
 */
#include "LirvexCore/platform/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

namespace lirvex {
namespace {

// Waits until the descriptor is ready for `events` or the deadline passes: 0, ETIMEDOUT or errno.
int waitUntil(int fd, short events, UnixSocket::Deadline deadline) {
    for (;;) {
        auto now = UnixSocket::Clock::now();
        // An expired deadline returns before polling, so a zero-length wait never blocks.
        if (now >= deadline) return ETIMEDOUT;
        // Rounds up, so 0.3 ms left becomes a 1 ms wait instead of a zero timeout that would spin.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{fd, events, 0};
        // Capped at 2^30 ms so the cast to int cannot overflow.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0) {
            // A signal interrupts the wait; the loop recomputes the time left and tries again. A
            // poll that returns 0 also loops, and then reports ETIMEDOUT.
            if (errno == EINTR) continue;
            return errno;
        }
        // An error or hang-up condition is left for the following call to report with its errno.
        if (ready > 0) return 0;
    }
}

}  // namespace

UnixSocket::Deadline UnixSocket::deadlineAfter(double seconds) {
    constexpr double day = 86400;
    // The negated comparison also sends NaN to now.
    if (!(seconds > 0)) return Clock::now();
    // Capping at a day keeps the conversion to the clock's integer ticks from overflowing; 1e300
    // seconds becomes 86400.
    auto span = std::chrono::duration<double>(std::min(seconds, day));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

// One byte is kept back for the terminating NUL that makeAddress relies on.
std::size_t UnixSocket::maximumPathBytes() { return sizeof(sockaddr_un::sun_path) - 1; }

int UnixSocket::makeAddress(std::string_view path, sockaddr_un& address, socklen_t& length) {
    if (path.empty()) return ENOENT;
    if (path.find('\0') != std::string_view::npos) return EINVAL;
    if (path.size() > maximumPathBytes()) return ENAMETOOLONG;
    // Zero-filling supplies the NUL after the copied path.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The length covers the fields before the path, the path itself, and its NUL.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return 0;
}

UnixSocket::UnixSocket(int fd) : fd_(fd) {
    // Adds O_NONBLOCK and keeps the other status flags; the waits in this class rely on
    // non-blocking calls.
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

UnixSocket::~UnixSocket() { close(); }

// The source is left at -1, so its destructor closes nothing.
UnixSocket::UnixSocket(UnixSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
    // Without this check, a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UnixSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void UnixSocket::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

int UnixSocket::connect(std::string_view path, Deadline deadline) {
    // Any earlier connection is closed first, so a failed connect leaves the object closed.
    close();
    sockaddr_un address{};
    socklen_t length = 0;
    if (int error = makeAddress(path, address, length)) return error;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    for (;;) {
        // An immediate success needs no wait.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN) {
            // The listener's queue is full; a Unix socket gives no readiness event for room in
            // it, so look again shortly, never past the deadline.
            auto now = Clock::now();
            if (now >= deadline) {
                ::close(fd);
                return ETIMEDOUT;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5)));
            continue;
        }
        if (error == EINPROGRESS) {
            error = waitUntil(fd, POLLOUT, deadline);
            if (error == 0) {
                // Once the socket is writable, SO_ERROR holds the real outcome, such as
                // ECONNREFUSED.
                socklen_t size = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            }
            if (error == 0) break;
        }
        ::close(fd);
        return error;
    }
    // A descriptor is stored only after a successful connection; every failure path closes it.
    fd_ = fd;
    return 0;
}

int UnixSocket::sendAll(std::string_view bytes, Deadline deadline) {
    if (fd_ < 0) return ENOTCONN;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a vanished peer return EPIPE instead of raising SIGPIPE. A partial
        // write drops what was sent and loops for the rest.
        ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return errno;
        if (int error = waitUntil(fd_, POLLOUT, deadline)) return error;
    }
    return 0;
}

UnixSocket::Received UnixSocket::receive(std::span<char> buffer, Deadline deadline) {
    if (fd_ < 0) return {0, ENOTCONN};
    if (buffer.empty()) return {0, EINVAL};
    for (;;) {
        ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // A count of 0 is returned with no error, meaning the peer ended the stream.
        if (count >= 0) return {static_cast<std::size_t>(count), 0};
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return {0, errno};
        if (int error = waitUntil(fd_, POLLIN, deadline)) return {0, error};
    }
}

int UnixSocket::receiveLine(std::string& line, std::string& pending, std::size_t maximumBytes, Deadline deadline) {
    // Each new search starts where the previous one stopped, so bytes are scanned for a line feed
    // only once.
    std::size_t scanned = 0;
    char chunk[64 * 1024];
    for (;;) {
        auto newline = pending.find('\n', scanned);
        if (newline != std::string::npos) {
            // The line feed counts toward the limit. With maximumBytes 5, "abcd\n" is accepted
            // (index 4, plus 1 is 5), but "abcde\n" fails.
            if (newline + 1 > maximumBytes) return EMSGSIZE;
            line.assign(pending, 0, newline);
            pending.erase(0, newline + 1);
            return 0;
        }
        // The pending bytes fill the limit and hold no line feed, so no line can fit.
        if (pending.size() >= maximumBytes) return EMSGSIZE;
        scanned = pending.size();
        // Reads at most the remaining room, so `pending` never grows past maximumBytes.
        std::size_t room = std::min(sizeof chunk, maximumBytes - pending.size());
        Received received = receive(std::span<char>(chunk, room), deadline);
        if (received.error) return received.error;
        // The stream ended before a line feed; any partial line stays in `pending`.
        if (received.count == 0) return ECONNRESET;
        pending.append(chunk, received.count);
    }
}

}  // namespace lirvex
