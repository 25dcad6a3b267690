#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lirvex {

// The client end of a Unix-domain stream connection. The descriptor is non-blocking and every
// call waits at most until the deadline it is given; failures come back as errno values, with
// ETIMEDOUT when the deadline passed first.
class UnixSocket {
public:
    using Clock = std::chrono::steady_clock;
    using Deadline = Clock::time_point;

    // The deadline `seconds` from now. Seconds that are negative or not a number give now;
    // more than a day (infinity included) is held at a day, so a deadline always exists.
    static Deadline deadlineAfter(double seconds);

    // The longest path a socket address holds, in bytes (the terminating NUL left out).
    static std::size_t maximumPathBytes();

    // Fills a socket address for the path; 0, or ENAMETOOLONG when it does not fit, ENOENT for
    // an empty path, EINVAL for one holding a NUL (it would name a different socket).
    static int makeAddress(std::string_view path, sockaddr_un& address, socklen_t& length);

    struct Received {
        std::size_t count = 0;  // 0 with no error: the peer ended the stream
        int error = 0;
    };

    UnixSocket() = default;
    // Takes over a connected stream socket's descriptor (made non-blocking).
    explicit UnixSocket(int fd);
    ~UnixSocket();
    UnixSocket(UnixSocket&& other) noexcept;
    UnixSocket& operator=(UnixSocket&& other) noexcept;
    UnixSocket(const UnixSocket&) = delete;
    UnixSocket& operator=(const UnixSocket&) = delete;

    // Opens a new connection to the socket file at `path`, dropping any earlier one. 0 or errno:
    // ENAMETOOLONG for a path that no socket address holds, ENOENT or ECONNREFUSED when nobody
    // listens, EACCES when the file or its folder refuses this user, ETIMEDOUT when the listener's
    // queue stayed full until the deadline.
    int connect(std::string_view path, Deadline deadline);

    // Writes all bytes; 0 or errno (EPIPE when the peer is gone, ETIMEDOUT, ENOTCONN when closed).
    int sendAll(std::string_view bytes, Deadline deadline);

    // Waits for at least one byte and reads what is there, at most the buffer's size.
    Received receive(std::span<char> buffer, Deadline deadline);

    // Reads up to the first line feed: the bytes before it go to `line`, and bytes that came after
    // it stay in `pending` for the next call (start with it empty). 0, or errno: EMSGSIZE when
    // more than `maximumBytes` arrive before a line feed (the line feed counts), ECONNRESET when
    // the stream ends first, ETIMEDOUT.
    int receiveLine(std::string& line, std::string& pending, std::size_t maximumBytes, Deadline deadline);

    // Ends the sending direction; the peer reads the end of the stream.
    void shutdownWrite();
    void close();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace lirvex
