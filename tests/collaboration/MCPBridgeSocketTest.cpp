/*
 * Tests MCPBridge serving newline-delimited JSON requests over a Unix socket through
 * SocketBridgeTransport, using real client sockets. The fixture builds a new bridge in start().
 * The transport factory passes the created transport back to the fixture and reports every
 * received chunk to a Counter, and the bridge's log lines go to another Counter. An "echo" method
 * that answers with params.n (0 when absent) is registered before serving begins. Events from the
 * transport's thread land in Counters, and tests block on a count before asserting, so checks do
 * not race the server. The tests cover framing, the line-size limit, disconnect observers, handler
 * replacement and exceptions, late completions, folder and socket modes, and failed starts.
 */
#include "LirvexCore/collaboration/MCPBridge.h"
#include "LirvexCore/platform/UnixSocket.h"
#include "tests/support/OtherUser.h"
#include "tests/support/SocketBridgeTransport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace lirvex {
namespace {

using json = nlohmann::json;
using test::SocketBridgeTransport;

// The limit of every wait here only keeps a broken build from hanging the suite.
UnixSocket::Deadline socketPatience() { return UnixSocket::deadlineAfter(20); }

// Counts events that arrive on the transport's thread and lets the test wait for a number of them.
class Counter {
public:
    // notify_all runs under the lock and wakes every waiter, so each one rechecks its own count.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    // Returns false if 20 seconds pass first; the predicate form handles spurious wakeups and a
    // count that was already reached before the call.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entries_.size() >= count; });
    }
    // Returns a copy, so callers can inspect it while other threads keep adding.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    // mutable so entries(), a const method, can still lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

class MCPBridgeSocketTest : public ::testing::Test {
protected:
    void SetUp() override { start(folder.path()); }
    // Ends serving while the fixture's Counters and folder, which the callbacks write into, are
    // still alive; the bridge goes first, then the fixture's reference to its transport.
    void TearDown() override {
        bridge.reset();
        transport.reset();
    }

    // A bridge serving "<base>/Lirvex/mcp.sock", in place of the one before.
    void start(const std::filesystem::path& base) {
        // Releasing the previous pair first means the transport stored by the factory callback can
        // only belong to the new bridge.
        bridge.reset();
        transport.reset();
        socketPath = (base / "Lirvex" / "mcp.sock").string();
        bridge = std::make_unique<MCPBridge>(
            socketPath,
            SocketBridgeTransport::factory([this](std::shared_ptr<SocketBridgeTransport> made) { transport = made; },
                                           [this](MCPConnectionID, std::string_view) { chunks.add("chunk"); }),
            [this](std::string_view line) { logLines.add(std::string(line)); });
        bridge->registerMethod("echo", MCPShortHandler([](const json& params, MCPCompletion done) {
                                   done(json{{"n", params.value("n", 0)}}, std::nullopt);
                               }));
        bridge->start();
        // A failed ASSERT here only returns from start(), so a caller that goes on afterwards must
        // check HasFatalFailure itself.
        ASSERT_TRUE(transport && transport->isListening());
    }

    UnixSocket connect() {
        UnixSocket socket;
        EXPECT_EQ(socket.connect(socketPath, socketPatience()), 0);
        return socket;
    }

    // pending holds bytes read past the line feed for the next call, so the same string must be
    // passed for every line read from one socket.
    static std::string readLine(UnixSocket& socket, std::string& pending) {
        std::string line;
        EXPECT_EQ(socket.receiveLine(line, pending, MCPProtocol::maximumFrameBytes, socketPatience()), 0);
        return line;
    }

    // Everything the server sends until it ends the connection, and how the stream ended.
    static std::pair<std::string, int> readToEnd(UnixSocket& socket) {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            auto received = socket.receive(buffer, socketPatience());
            // A count of 0 with no error is an orderly close; any error ends the read too and is
            // reported.
            if (received.error || received.count == 0) return {bytes, received.error};
            bytes.append(buffer, received.count);
        }
    }

    test::TempDir folder;
    std::optional<test::TempDir> othersFolder;  // one the user nobody can reach, when a test needs it
    std::string socketPath;
    // Filled on the transport's thread; members, so they outlive every connection of a test.
    Counter chunks;
    Counter logLines;
    Counter ended;
    Counter seen;
    std::shared_ptr<SocketBridgeTransport> transport;
    std::unique_ptr<MCPBridge> bridge;
};

TEST_F(MCPBridgeSocketTest, FramesAcrossWritesAndChunks) {
    UnixSocket client = connect();
    std::string pending;
    // Two requests in one write must be split into two lines and answered in order.
    ASSERT_EQ(client.sendAll("{\"id\":1,\"method\":\"echo\",\"params\":{\"n\":1}}\n"
                             "{\"id\":2,\"method\":\"echo\",\"params\":{\"n\":2}}\n",
                             socketPatience()),
              0);
    EXPECT_EQ(readLine(client, pending), R"({"id":1,"ok":true,"result":{"n":1}})");
    EXPECT_EQ(readLine(client, pending), R"({"id":2,"ok":true,"result":{"n":2}})");

    // One request in three pieces, each seen by the server before the next is written.
    const std::vector<std::string> pieces = {"{\"id\":3,\"met", "hod\":\"echo\",\"params\":{\"n\":3}}", "\n"};
    // Each piece is sent only after the chunk count rises, so the server gets three separate reads
    // and must join one line across them.
    std::size_t seen = chunks.entries().size();
    for (const auto& piece : pieces) {
        ASSERT_EQ(client.sendAll(piece, socketPatience()), 0);
        ASSERT_TRUE(chunks.waitFor(++seen));
    }
    EXPECT_EQ(readLine(client, pending), R"({"id":3,"ok":true,"result":{"n":3}})");
    // Nothing is left over after the reply, so the server sent no extra bytes.
    EXPECT_EQ(pending, "");
}

TEST_F(MCPBridgeSocketTest, HeldBytesLimit) {
    // A request padded with JSON white space to the given line length, its line feed included.
    auto paddedRequest = [](std::size_t lineBytes) {
        std::string line = "{\"id\":5,\"method\":\"echo\"}";
        // The base request is 24 bytes; for 1,048,576 this adds 1,048,551 spaces, and the line
        // feed brings the line to exactly 1,048,576 bytes.
        line.append(lineBytes - 1 - line.size(), ' ');
        return line + "\n";
    };
    bridge->observeDisconnects([&](MCPConnectionID id) { ended.add(std::to_string(id.rawValue)); });

    UnixSocket atLimit = connect();
    // A line of exactly 1,048,576 bytes, line feed included, is answered; the next connection
    // sends one byte more.
    ASSERT_EQ(atLimit.sendAll(paddedRequest(1'048'576), socketPatience()), 0);
    std::string pending;
    EXPECT_EQ(readLine(atLimit, pending), R"({"id":5,"ok":true,"result":{"n":0}})");

    UnixSocket overLimit = connect();
    overLimit.sendAll(paddedRequest(1'048'577), socketPatience());  // the server may close before all is written
    auto [bytes, error] = readToEnd(overLimit);
    EXPECT_EQ(bytes, "");
    // The server closes without replying; depending on timing the client sees either an orderly
    // end or a reset.
    EXPECT_TRUE(error == 0 || error == ECONNRESET) << std::strerror(error);
    // The dropped connection is reported to disconnect observers.
    EXPECT_TRUE(ended.waitFor(1));

    // The first connection is unaffected.
    ASSERT_EQ(atLimit.sendAll("{\"id\":6,\"method\":\"echo\"}\n", socketPatience()), 0);
    EXPECT_EQ(readLine(atLimit, pending), R"({"id":6,"ok":true,"result":{"n":0}})");
}

TEST_F(MCPBridgeSocketTest, DisconnectObserversSeeEachEndOnceInOrder) {
    bridge->observeDisconnects([&](MCPConnectionID id) { seen.add("first " + std::to_string(id.rawValue)); });
    bridge->observeDisconnects([&](MCPConnectionID id) { seen.add("second " + std::to_string(id.rawValue)); });
    {
        UnixSocket client = connect();
        ASSERT_EQ(client.sendAll("{\"id\":1,\"method\":", socketPatience()), 0);  // a partial line, then gone
    }
    // A connection that closes after only part of a line still counts as ended, so both observers
    // fire.
    ASSERT_TRUE(seen.waitFor(2));
    {
        UnixSocket client = connect();
        std::string pending;
        ASSERT_EQ(client.sendAll("{\"id\":1,\"method\":\"echo\"}\n", socketPatience()), 0);
        EXPECT_EQ(readLine(client, pending), R"({"id":1,"ok":true,"result":{"n":0}})");
    }
    ASSERT_TRUE(seen.waitFor(4));
    auto entries = seen.entries();
    ASSERT_EQ(entries.size(), 4u);
    // The ID after the space is compared, not its value. The check only needs the two connections
    // to differ, and each end to reach the first observer and then the second, exactly once.
    std::string first = entries[0].substr(entries[0].find(' ') + 1);
    std::string second = entries[2].substr(entries[2].find(' ') + 1);
    EXPECT_NE(first, second);
    EXPECT_EQ(entries, (std::vector<std::string>{"first " + first, "second " + first, "first " + second,
                                                 "second " + second}));
}

TEST_F(MCPBridgeSocketTest, ReRegistrationKeepsTheLaterHandler) {
    bridge->registerMethod("m", MCPShortHandler([](const json&, MCPCompletion done) {
                               done(json{{"v", 1}}, std::nullopt);
                           }));
    Counter connections;
    // The name is registered again with the other handler kind, one that also receives the
    // connection ID.
    bridge->registerMethod("m", MCPHandler([&](MCPConnectionID id, const json&, MCPCompletion done) {
                               connections.add(std::to_string(id.rawValue));
                               done(json{{"v", 2}}, std::nullopt);
                           }));
    // The name appears once; re-registration replaces instead of adding.
    EXPECT_EQ(bridge->registeredMethods(), (std::set<std::string>{"echo", "m"}));
    UnixSocket client = connect();
    std::string pending;
    ASSERT_EQ(client.sendAll("{\"id\":1,\"method\":\"m\"}\n", socketPatience()), 0);
    EXPECT_EQ(readLine(client, pending), R"({"id":1,"ok":true,"result":{"v":2}})");
    // Only the later handler ran, and it ran once.
    EXPECT_EQ(connections.entries().size(), 1u);
}

TEST_F(MCPBridgeSocketTest, CompletionsFromOtherThreads) {
    bridge->setBuildStamp(json{{"version", "0.1.4"}, {"build", "7"}, {"bundle_path", "/A/Lirvex.app"}, {"plist_modified", 1}});
    std::mutex mutex;
    std::vector<std::thread> answering;
    // Each handler built here starts a thread that calls done and returns at once without
    // answering; the reply goes out from that thread. The captures of mutex and answering by
    // reference hold because every thread is joined before they go out of scope.
    auto later = [&](std::optional<json> result, std::optional<std::string> error) {
        return MCPShortHandler([&, result, error](const json&, MCPCompletion done) {
            std::lock_guard lock(mutex);
            answering.emplace_back([done = std::move(done), result, error] { done(result, error); });
        });
    };
    bridge->registerMethod("later", later(json{{"late", true}}, std::nullopt));
    bridge->registerMethod("refuse", later(std::nullopt, "不行"));

    UnixSocket client = connect();
    std::string pending;
    const std::string build = R"("cli_build":{"build":"8","bundle_path":"/B/Lirvex.app","plist_modified":1,"version":"0.1.4"})";
    ASSERT_EQ(client.sendAll("{" + build + ",\"id\":1,\"method\":\"later\"}\n", socketPatience()), 0);
    // cli_build differs from the stamp in build and bundle path, so the reply carries the
    // version_mismatch warning.
    EXPECT_EQ(readLine(client, pending), R"({"id":1,"ok":true,"result":{"late":true},"warnings":["version_mismatch"]})");
    ASSERT_EQ(client.sendAll("{" + build + ",\"id\":2,\"method\":\"refuse\"}\n", socketPatience()), 0);
    EXPECT_EQ(readLine(client, pending), R"({"error":"不行","id":2,"ok":false})");
    // Two mismatched requests produced only one log line.
    EXPECT_EQ(logLines.entries(),
              std::vector<std::string>{"[Lirvex] MCP 调用方与本进程不是同一份构建：调用方 /B/Lirvex.app，本进程 /A/Lirvex.app"});
    // Both replies have arrived, so both handlers have run; the lock still keeps the vector from
    // being walked while something appends.
    std::lock_guard lock(mutex);
    for (auto& thread : answering) thread.join();
}

TEST_F(MCPBridgeSocketTest, ReleasedBridgeIgnoresLateDataAndCompletions) {
    Counter called;
    MCPCompletion held;
    bridge->registerMethod("hold", MCPShortHandler([&](const json&, MCPCompletion done) {
                               held = std::move(done);
                               called.add("hold");
                           }));
    UnixSocket waiting = connect();
    ASSERT_EQ(waiting.sendAll("{\"id\":1,\"method\":\"hold\"}\n", socketPatience()), 0);
    ASSERT_TRUE(called.waitFor(1));

    bridge.reset();  // the transport lives on: the test still holds it
    // Calling the held completion after the bridge is gone must neither crash nor send anything.
    held(json{{"late", true}}, std::nullopt);
    // Shutting down writing lets the server see end of stream; the connection then closes with no
    // bytes, so the late reply was dropped.
    waiting.shutdownWrite();
    auto [bytes, error] = readToEnd(waiting);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(error, 0);

    // The transport still accepts connections because the test holds it, but with no bridge the
    // request gets no answer and the connection closes cleanly.
    UnixSocket late = connect();
    ASSERT_EQ(late.sendAll("{\"id\":2,\"method\":\"echo\"}\n", socketPatience()), 0);
    late.shutdownWrite();
    std::tie(bytes, error) = readToEnd(late);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(error, 0);
}

TEST_F(MCPBridgeSocketTest, OnlyThisUserGetsIn) {
    struct stat info {};
    ASSERT_EQ(::stat((folder / "Lirvex").c_str(), &info), 0);
    // The folder must be exactly 0700 and the socket exactly 0600, with no other mode bits set.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs a test running as root (setuid to nobody)";
    // The other user knocks on a socket in a folder it can reach: the temporary folder may be closed.
    const auto place = test::placeForNobody();
    if (!place) GTEST_SKIP() << test::noPlaceForNobody;
    othersFolder.emplace(*place);
    start(othersFolder->path());
    // start() reports a failed ASSERT only as a fatal failure, so the test stops here itself.
    if (HasFatalFailure()) return;
    // The child only makes system calls: the parent has other threads, so the child must not
    // touch the allocator or any lock they might hold.
    sockaddr_un address{};
    socklen_t length = 0;
    // The address is built before fork so the child needs no allocation.
    ASSERT_EQ(UnixSocket::makeAddress(socketPath, address, length), 0);
    // static and fixed-size, so the child reads it without touching the heap; sizeof request - 1
    // leaves out the terminating NUL.
    static const char request[] = "{\"id\":1,\"method\":\"echo\"}\n";
    // Exit codes: 10 if dropping privileges failed, 20 if connect failed with EACCES and 21 for
    // any other connect error, 30 if send failed with EPIPE and 31 for any other send error, 40 if
    // the server closed without a reply and 41 otherwise. The result is -1 if the child did not
    // exit normally.
    auto runAsNobody = [&]() -> int {
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(test::nobodyGroup) != 0 || ::setuid(test::nobodyUser) != 0) {
                ::_exit(10);
            }
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(errno == EACCES ? 20 : 21);
            if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) ::_exit(errno == EPIPE ? 30 : 31);
            char buffer[256];
            ssize_t count = ::read(fd, buffer, sizeof buffer);
            ::_exit(count == 0 || (count < 0 && errno == ECONNRESET) ? 40 : 41);  // closed without a word
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // With the base folder opened to others, only the Lirvex folder's 0700 mode stands in the way,
    // so connect should fail with EACCES.
    ASSERT_EQ(::chmod(othersFolder->path().c_str(), 0755), 0);
    EXPECT_EQ(runAsNobody(), 20);  // the socket's folder turns the other user away

    // With the file modes opened up, the peer check alone still closes the connection.
    ASSERT_EQ(::chmod((*othersFolder / "Lirvex").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    int outcome = runAsNobody();
    // Either the server closed before the send (EPIPE) or after it without replying; either way it
    // refused.
    EXPECT_TRUE(outcome == 40 || outcome == 30) << outcome;

    // The owner is still served after the refusals.
    UnixSocket client = connect();
    std::string pending;
    ASSERT_EQ(client.sendAll(request, socketPatience()), 0);
    EXPECT_EQ(readLine(client, pending), R"({"id":1,"ok":true,"result":{"n":0}})");
}

TEST_F(MCPBridgeSocketTest, AHandlerThatThrowsGetsAFailureReplyAndServingGoesOn) {
    bridge->registerMethod("throws", MCPShortHandler([](const json&, MCPCompletion) -> void {
                               throw std::runtime_error("坏了");
                           }));
    bridge->registerMethod("throwsOther", MCPShortHandler([](const json&, MCPCompletion) -> void { throw 5; }));
    bridge->registerMethod("answersThenThrows", MCPShortHandler([](const json&, MCPCompletion done) -> void {
                               done(json{{"n", 1}}, std::nullopt);
                               throw std::runtime_error("晚了");
                           }));
    UnixSocket client = connect();
    std::string pending;
    ASSERT_EQ(client.sendAll("{\"id\":1,\"method\":\"throws\"}\n{\"id\":2,\"method\":\"throwsOther\"}\n"
                             "{\"id\":3,\"method\":\"answersThenThrows\"}\n{\"id\":4,\"method\":\"echo\"}\n",
                             socketPatience()),
              0);
    // The replies are compared as parsed JSON, so key order does not matter.
    EXPECT_EQ(json::parse(readLine(client, pending)), json::parse(R"({"id":1,"ok":false,"error":"方法处理失败：坏了"})"));
    // A thrown value that is not a standard exception gives the failure text with no detail.
    EXPECT_EQ(json::parse(readLine(client, pending)), json::parse(R"({"id":2,"ok":false,"error":"方法处理失败"})"));
    // A handler that has already answered keeps its answer; the later exception adds no second
    // reply.
    EXPECT_EQ(json::parse(readLine(client, pending)), json::parse(R"({"id":3,"ok":true,"result":{"n":1}})"));
    // The same connection keeps being served after the exceptions.
    EXPECT_EQ(json::parse(readLine(client, pending)), json::parse(R"({"id":4,"ok":true,"result":{"n":0}})"));
    EXPECT_EQ(pending, "");
}

TEST_F(MCPBridgeSocketTest, ASocketFolderOthersMayWriteInIsRefused) {
    // The bridge is stopped first so that the next start checks the folder again.
    bridge->stop();
    // Others may write in the folder: whoever can may swap the socket for their own.
    ASSERT_EQ(::chmod((folder / "Lirvex").c_str(), 0777), 0);
    bridge->start();
    EXPECT_FALSE(transport->isListening());
    ASSERT_TRUE(logLines.waitFor(1));
    EXPECT_NE(logLines.entries()[0].find("others may write in it"), std::string::npos) << logLines.entries()[0];
    // A refused start leaves no socket file.
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    ASSERT_EQ(::chmod((folder / "Lirvex").c_str(), 0770), 0);  // the group alone is as bad
    bridge->start();
    EXPECT_FALSE(transport->isListening());
    // 0755 is accepted because others may enter and read the folder but not write in it.
    ASSERT_EQ(::chmod((folder / "Lirvex").c_str(), 0755), 0);
    bridge->start();
    EXPECT_TRUE(transport->isListening());
    bridge->stop();

    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs a test running as root";
    // The folder belongs to another user, even one closed to everyone else.
    const uid_t nobody = 65534;
    ASSERT_EQ(::chown((folder / "Lirvex").c_str(), nobody, nobody), 0);
    // Even with mode 0700, a folder owned by another user is refused.
    ASSERT_EQ(::chmod((folder / "Lirvex").c_str(), 0700), 0);
    bridge->start();
    EXPECT_FALSE(transport->isListening());
    EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST_F(MCPBridgeSocketTest, StartFailuresAreLoggedAndStartMayBeTriedAgain) {
    bridge->stop();
    EXPECT_FALSE(std::filesystem::exists(socketPath));

    // Something that is not a socket is never taken over.
    test::TempDir::read(folder.write("Lirvex/mcp.sock", "keep me"));
    bridge->start();
    EXPECT_FALSE(transport->isListening());
    ASSERT_TRUE(logLines.waitFor(1));
    EXPECT_TRUE(logLines.entries()[0].starts_with("[Lirvex] MCP 桥启动失败：")) << logLines.entries()[0];
    // The file's contents are untouched.
    EXPECT_EQ(test::TempDir::read(socketPath), "keep me");

    // A live server at the path is left alone.
    std::filesystem::remove(socketPath);
    {
        // Another transport listens at the path and ignores all it receives; the bridge must fail
        // to start rather than take its place.
        UnixSocketTransport other([](std::int64_t, std::string_view) {}, [](std::int64_t) {});
        other.start(socketPath);
        bridge->start();
        EXPECT_FALSE(transport->isListening());
        ASSERT_TRUE(logLines.waitFor(2));
        EXPECT_TRUE(logLines.entries()[1].starts_with("[Lirvex] MCP 桥启动失败：")) << logLines.entries()[1];
        // The other server's socket file is still in place.
        EXPECT_TRUE(std::filesystem::is_socket(socketPath));
    }

    // A socket file left behind by a server that is gone is replaced.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    socklen_t length = 0;
    ASSERT_EQ(UnixSocket::makeAddress(socketPath, address, length), 0);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::close(stale);
    bridge->start();
    EXPECT_TRUE(transport->isListening());
    // The replacement socket serves requests.
    UnixSocket client = connect();
    std::string pending;
    ASSERT_EQ(client.sendAll("{\"id\":1,\"method\":\"echo\"}\n", socketPatience()), 0);
    EXPECT_EQ(readLine(client, pending), R"({"id":1,"ok":true,"result":{"n":0}})");
}

}  // namespace
}  // namespace lirvex
