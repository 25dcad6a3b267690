/*
 * Exercises UnixSocket's connect, receive, sendAll and receiveLine against real sockets. The
 * sockets are either socketpairs or a Listener bound at a temporary path. The tests check that
 * failures come back as errno values, that the socket stays closed after a failed connect, and
 * that every wait ends at its deadline.
 */
#include "LirvexCore/platform/UnixSocket.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace lirvex {
namespace {

// Twenty seconds, long enough that only a hung call reaches it in cases expected to succeed.
UnixSocket::Deadline patience() { return UnixSocket::deadlineAfter(20); }

// A listening socket at a path that never accepts.
struct Listener {
    // Owned by the Listener and closed in its destructor.
    int fd = -1;
    Listener(const std::string& path, int backlog) {
        sockaddr_un address{};
        socklen_t length = 0;
        EXPECT_EQ(UnixSocket::makeAddress(path, address, length), 0);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        // A negative backlog leaves the socket bound but not listening, which connect reports as
        // ECONNREFUSED in the "nobody listens" case.
        if (backlog >= 0) {
            EXPECT_EQ(::listen(fd, backlog), 0);
        }
    }
    ~Listener() { ::close(fd); }
};

std::pair<UnixSocket, UnixSocket> connectedPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UnixSocket(fds[0]), UnixSocket(fds[1])};
}

TEST(UnixSocketTest, ConnectFailuresAreErrnoValues) {
    test::TempDir folder;
    std::string unbound = (folder / "unbound.sock").string();
    Listener notListening(unbound, -1);
    std::string full = (folder / "full.sock").string();
    Listener busy(full, 0);
    UnixSocket queued;  // a queue of 0 takes one connection that is never accepted
    // This queued connection fills the backlog of 0, so the later connect to the same path can
    // only wait until its deadline and return ETIMEDOUT.
    ASSERT_EQ(queued.connect(full, patience()), 0);
    // Two hundred characters of name alone exceed the 107-byte limit checked below, giving
    // ENAMETOOLONG.
    std::string tooLong = (folder.path() / std::string(200, 'a')).string();
    folder.write("plain", "x");

    struct Case {
        const char* name;
        std::string path;
        UnixSocket::Deadline deadline;
        int error;
    };
    // Only the last case uses a zero deadline; the others must fail on their own well before
    // patience runs out.
    const std::vector<Case> cases = {
        {"no such file", (folder / "absent.sock").string(), patience(), ENOENT},
        {"nobody listens", unbound, patience(), ECONNREFUSED},
        {"not a socket", (folder / "plain").string(), patience(), ECONNREFUSED},
        {"path too long for an address", tooLong, patience(), ENAMETOOLONG},
        {"empty path", "", patience(), ENOENT},
        {"queue full until the deadline", full, UnixSocket::deadlineAfter(0), ETIMEDOUT},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        UnixSocket socket;
        EXPECT_EQ(socket.connect(testCase.path, testCase.deadline), testCase.error);
        // A failed connect must leave the socket closed.
        EXPECT_FALSE(socket.isOpen());
    }
    // sun_path holds 108 bytes on Linux, one of them for the terminating NUL.
    EXPECT_EQ(UnixSocket::maximumPathBytes(), 107u);
}

TEST(UnixSocketTest, WaitsEndAtTheirDeadline) {
    auto [client, server] = connectedPair();
    char buffer[16];
    // Nothing was sent on the pair, so a zero deadline times out at once.
    auto received = client.receive(buffer, UnixSocket::deadlineAfter(0));
    EXPECT_EQ(received.error, ETIMEDOUT);

    // More than the kernel takes while nobody reads.
    std::string large(8 << 20, 'x');
    // 8 << 20 is 8,388,608 bytes; with nobody reading, the send blocks and gives up after 50 ms.
    EXPECT_EQ(client.sendAll(large, UnixSocket::deadlineAfter(0.05)), ETIMEDOUT);

    // Deadlines that are no number or no time at all still come.
    for (double seconds : {std::nan(""), -1.0, 0.0}) {
        auto deadline = UnixSocket::deadlineAfter(seconds);
        // NaN, negative and zero seconds all give a deadline that is already due.
        EXPECT_LE(deadline, UnixSocket::Clock::now()) << seconds;
    }
    auto far = UnixSocket::deadlineAfter(INFINITY);
    // Infinite seconds still yields a finite time point, within 25 hours of now.
    EXPECT_LE(far, UnixSocket::Clock::now() + std::chrono::hours(25));

    UnixSocket closed;
    // A default-constructed socket has no peer.
    EXPECT_EQ(closed.sendAll("x", patience()), ENOTCONN);
}

TEST(UnixSocketTest, ReceiveLine) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        bool closeAfter;
        // The limit counts the line feed: "1234\n" is 5 bytes and fits a limit of 5, while
        // "12345\n" needs 6 and fails with EMSGSIZE.
        std::size_t limit;
        int error;
        std::string line;
        std::string pending;
    };
    const std::vector<Case> cases = {
        {"one line", {"abc\n"}, false, 100, 0, "abc", ""},
        {"empty line", {"\n"}, false, 100, 0, "", ""},
        {"over several writes, rest held", {"a", "b", "c\nnext"}, false, 100, 0, "abc", "next"},
        {"exactly the limit with its line feed", {"1234\n"}, false, 5, 0, "1234", ""},
        {"one byte over the limit", {"12345\n"}, false, 5, EMSGSIZE, "", "12345"},
        {"stream ends mid-line", {"abc"}, true, 100, ECONNRESET, "", "abc"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto [client, server] = connectedPair();
        // All writes go out before the read, so their bytes may reach the client together.
        for (const auto& bytes : testCase.writes) ASSERT_EQ(server.sendAll(bytes, patience()), 0);
        if (testCase.closeAfter) server.close();
        std::string line;
        std::string pending;
        // On failure, line stays empty and the bytes read so far are left in pending.
        EXPECT_EQ(client.receiveLine(line, pending, testCase.limit, patience()), testCase.error);
        EXPECT_EQ(line, testCase.line);
        EXPECT_EQ(pending, testCase.pending);
    }

    // Bytes held from one call begin the next.
    auto [client, server] = connectedPair();
    ASSERT_EQ(server.sendAll("one\ntwo\nthr", patience()), 0);
    std::string line;
    std::string pending;
    ASSERT_EQ(client.receiveLine(line, pending, 100, patience()), 0);
    EXPECT_EQ(line, "one");
    // "two" comes from pending alone, and "thr" stays held for the next call.
    ASSERT_EQ(client.receiveLine(line, pending, 100, patience()), 0);
    EXPECT_EQ(line, "two");
    ASSERT_EQ(server.sendAll("ee\n", patience()), 0);
    ASSERT_EQ(client.receiveLine(line, pending, 100, patience()), 0);
    // The held "thr" joined with the new "ee\n" makes "three".
    EXPECT_EQ(line, "three");
}

}  // namespace
}  // namespace lirvex
