/*
 * Sends one POST to a server on this machine and returns the status code from its reply.
 * `parseTarget` turns the URL into the addresses to try, the Host header and the request target.
 * `post` tries those addresses in order under a single connect deadline, writes the request with
 * `Connection: close`, then reads until the first CRLF and parses the status line from it. Sockets
 * are non-blocking, and every wait is a `poll` bounded by a deadline. `postAsync` runs `post` on a
 * detached thread that owns its own copies of the arguments.
 */
#include "LirvexCore/platform/LoopbackHTTP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace lirvex {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A fractional number of seconds becomes a steady-clock deadline, so 0.5 means now plus 500 ms.
SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() +
           std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Gives the time left as a `poll` timeout: 0 once the deadline has passed, so `poll` returns at
// once, and never more than 60 000 ms for a single wait.
int millisecondsUntil(SteadyClock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Owns one descriptor and closes it when it leaves scope, which covers every early return.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// The addresses are tried in order; `hostHeader` is the authority exactly as written, and
// `requestTarget` is the path and query that go on the request line.
struct Target {
    std::vector<sockaddr_storage> addresses;  // tried in order
    std::string hostHeader;
    std::string requestTarget;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

sockaddr_storage ipv4(const in_addr& address, std::uint16_t port) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr = address;
    return storage;
}

sockaddr_storage ipv6Loopback(std::uint16_t port) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    in->sin6_addr = in6addr_loopback;
    return storage;
}

// Only "http://host[:port][/path][?query]"; anything else gives none.
std::optional<Target> parseTarget(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || lower(url.substr(0, scheme.size())) != scheme) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view pathAndQuery = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    pathAndQuery = pathAndQuery.substr(0, pathAndQuery.find('#'));
    // A URL that carries user info before '@' is refused.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host = authority;
    std::string_view portText;
    // A bracketed host keeps its brackets. A port may follow only after "]:", and an empty one
    // ("[::1]:") leaves `portText` empty, so port 80 is used.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            portText = authority.substr(close + 2);
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    std::uint32_t port = 80;
    if (!portText.empty()) {
        // The range is checked after each digit, so the value cannot overflow: "65536" is refused
        // at its last digit.
        port = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return std::nullopt;
        }
    }

    Target target;
    std::string name = lower(host);
    const auto p = static_cast<std::uint16_t>(port);
    if (name == "localhost") {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        target.addresses = {ipv4(loopback, p), ipv6Loopback(p)};
    } else if (name == "[::1]") {
        target.addresses = {ipv6Loopback(p)};
    } else {
        in_addr address{};
        if (::inet_pton(AF_INET, name.c_str(), &address) != 1) return std::nullopt;
        if ((ntohl(address.s_addr) >> 24) != 127) return std::nullopt;
        target.addresses = {ipv4(address, p)};
    }
    target.hostHeader = std::string(authority);
    target.requestTarget = pathAndQuery.empty() ? "/" : std::string(pathAndQuery);
    // A bare query becomes "/?q", and an empty path becomes "/".
    if (target.requestTarget.front() == '?') target.requestTarget.insert(0, "/");
    for (char c : target.requestTarget) {
        // Control characters or blanks would let the URL write headers of its own.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    }
    return target;
}

// Connects without blocking. After EINPROGRESS it waits for the socket to become writable and
// reads SO_ERROR to learn whether the connect succeeded. On failure the descriptor stays in
// `socket` and is closed with it.
bool connectWithin(Socket& socket, const sockaddr_storage& address, SteadyClock::time_point deadline) {
    socket.fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket.fd < 0) return false;
    socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd fd{socket.fd, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&fd, 1, millisecondsUntil(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Advances past each partial send. MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE. Each EAGAIN waits only for whatever time is left, and a zero-byte send counts as
// failure.
bool sendAll(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fd_{fd, POLLOUT, 0};
            if (::poll(&fd_, 1, millisecondsUntil(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// "HTTP/1.x DDD …" → DDD.
std::optional<int> statusOf(std::string_view line) {
    // The code is the three digits after the first space, so "HTTP/1.1 404 Not Found" gives 404.
    // Twelve characters is exactly the length of "HTTP/1.1 200".
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line.find(' ') == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view code = line.substr(line.find(' ') + 1, 3);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

std::optional<int> LoopbackHTTP::post(std::string_view url, const std::vector<std::uint8_t>& body,
                                      const Options& options) {
    auto target = parseTarget(url);
    if (!target) return std::nullopt;
    Socket socket;
    bool connected = false;
    // All addresses share one deadline: if the IPv4 attempt uses it up, the IPv6 attempt gets a
    // zero-length wait.
    const auto connectDeadline = after(options.connectTimeout);
    for (const auto& address : target->addresses) {
        Socket attempt;
        if (connectWithin(attempt, address, connectDeadline)) {
            // Swapping leaves -1 in `attempt`, so only `socket` closes the connected descriptor.
            std::swap(socket.fd, attempt.fd);
            connected = true;
            break;
        }
    }
    if (!connected) return std::nullopt;

    std::string request = "POST " + target->requestTarget + " HTTP/1.1\r\nHost: " + target->hostHeader +
                          "\r\nContent-Type: " + options.contentType +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    request.append(body.begin(), body.end());
    // This deadline starts before sending, so it bounds both the write and the wait for the status
    // line.
    const auto deadline = after(options.responseTimeout);
    if (!sendAll(socket.fd, request, deadline)) return std::nullopt;

    // Only the status line matters; it must come within a few kilobytes.
    std::string head;
    char buffer[1024];
    // Reads in chunks of 1024 bytes until a CRLF appears or 8192 bytes have arrived. End of stream
    // or a read error stops the loop, and readiness followed by EAGAIN is retried.
    while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
        pollfd fd{socket.fd, POLLIN, 0};
        int ready = ::poll(&fd, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t end = head.find("\r\n");
    // Without a complete status line there is no status to report.
    if (end == std::string::npos) return std::nullopt;
    return statusOf(std::string_view(head).substr(0, end));
}

void LoopbackHTTP::postAsync(std::string url, std::vector<std::uint8_t> body, Options options,
                             std::function<void(std::optional<int>)> completion) {
    // The thread holds the moved arguments itself, so the caller's values may go out of scope.
    // `completion` runs on that thread once `post` returns.
    std::thread([url = std::move(url), body = std::move(body), options, completion = std::move(completion)] {
        completion(post(url, body, options));
    }).detach();
}

}  // namespace lirvex
