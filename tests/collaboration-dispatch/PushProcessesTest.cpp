/*
 * Tests the push transport's two delivery paths: commands run as real child processes, and HTTP
 * posts to a loopback endpoint. The command tests build a PushTransport whose runner wraps
 * PushTransport::childProcessRunner and copies every argument list and CommandResult into
 * mailboxes. They then block on a mailbox until delivery reports its Outcome. The HTTP tests stand
 * up LoopbackServer, a one-thread socket server that records each request and replies with a fixed
 * text, and post to it through PushTransport::loopbackPoster. Payload files are expected under the
 * $TMPDIR that the fixture's SetUp sets, so SetUp must run before any delivery.
 */
#include "tests/collaboration-dispatch/DispatchTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace lirvex {
namespace {

using Outcome = DeliveryAttemptOutcome;

// One annotation on /work/doc.md at round sequence 1, returned fresh on each call. Its roundID is
// what the HTTP test later finds as round_id in the posted body.
DeliveryEnvelope oneAnnotationRound() {
    DeliveryEnvelope envelope;
    envelope.annotations = {test::dispatchAnnotation("6F1C1E9A-3B4D-4C5E-8F60-718293A4B5C6", "/work/doc.md", "改短")};
    envelope.taskID = "doc:/work/doc.md";
    envelope.roundID = "01JROUND0000000000000000AA";
    envelope.roundSeq = 1;
    return envelope;
}

// Points $TMPDIR and $HOME at folders of the test's own, so payload files can be looked for and a
// command that misbehaved could not reach the real home folder.
class PushProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"TMPDIR", "HOME"}) {
            const char* value = std::getenv(name);
            // An unset variable is recorded as nullopt, so TearDown can unset it again instead of
            // setting it to an empty value.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::filesystem::create_directories(tmp_ / "home");
        std::filesystem::create_directories(tmp_ / "tmp");
        // A marker file in the fake home; a test reads it back to show that a delivered command
        // did not touch the home folder.
        tmp_.write("home/keep.txt", "still here");
        ::setenv("HOME", (tmp_ / "home").c_str(), 1);
        ::setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
    }
    // Puts each saved variable back, so later tests see the original HOME and TMPDIR even when an
    // assertion in this test failed.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    // A transport running commands as real child processes; each result is also kept.
    PushTransport commandTransport(std::vector<std::string> argv,
                                   std::chrono::milliseconds timeLimit = std::chrono::seconds(30)) {
        // The real runner with the caller's time limit. The lambda below wraps it rather than
        // replacing it, so what the tests see is a real child process result.
        auto run = PushTransport::childProcessRunner(timeLimit);
        // The first callable resolves every session to the same command surface built from argv.
        // The second returns nullopt for every session. The poster slot is null because these
        // transports only run commands.
        return PushTransport([argv](const std::string&) { return DirectPushSurface::command(argv); },
                             [](const std::string&) { return std::nullopt; },
                             [this, run](std::vector<std::string> arguments,
                                         std::function<void(PushTransport::CommandResult)> done) {
                                 // The list is recorded after the placeholders were filled in,
                                 // which is how a test learns the payload file's path. The capture
                                 // of this means the mailboxes must outlive every delivery started
                                 // through the transport.
                                 arguments_.put(arguments);
                                 run(std::move(arguments), [this, done](PushTransport::CommandResult result) {
                                     results_.put(result);
                                     done(result);
                                 });
                             },
                             nullptr);
    }
    // Blocks until the transport reports through the callback, turning the asynchronous deliver
    // into a plain return value.
    Outcome deliver(const PushTransport& transport, const DeliveryTarget& target) {
        test::Mailbox<Outcome> outcomes;
        transport.deliver(oneAnnotationRound(), target, [&](Outcome outcome) { outcomes.put(outcome); });
        // When the mailbox hands back nothing, a failed outcome with this text is returned, so the
        // test's comparison fails and shows that text.
        return outcomes.take().value_or(Outcome::failed("no completion"));
    }

    test::TempDir tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    test::Mailbox<std::vector<std::string>> arguments_;
    test::Mailbox<PushTransport::CommandResult> results_;
};

// The dispatcher's runner: the status, and the first bytes of both streams as one text.
TEST(PushCommandRunnerTest, StatusOutputAndLimits) {
    // One runner call per case: the argv, the time limit, the output limit in bytes, and the
    // expected exit status and combined output.
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::chrono::milliseconds timeLimit;
        std::size_t outputLimit;
        int status;
        std::string output;
    };
    const auto plenty = std::chrono::seconds(30);
    // Exit 3 is reported as 3, and a TERM signal as 128 + 15 = 143. A kill at the time limit gives
    // 128 + 9 = 137, and a program that cannot start gives 127 plus a message naming it. The
    // printf case shows that arguments arrive unsplit: "a b" stays one argument, which gives "a
    // b|c|". The limit case writes 100000 bytes but keeps only 10 and still expects status 0, so
    // output past the limit is read and dropped rather than left to block the child.
    const std::vector<Case> cases = {
        {"exit status and both streams", {"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, plenty, 1024, 3,
         "outerr"},
        {"program found on the search path", {"printf", "%s|", "a b", "c"}, plenty, 1024, 0, "a b|c|"},
        {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, plenty, 1024, 128 + 15, ""},
        {"input is empty", {"/bin/cat"}, plenty, 1024, 0, ""},
        {"output kept up to the limit and drained", {"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x"},
         plenty, 10, 0, "xxxxxxxxxx"},
        {"never exits: stopped at the limit", {"/bin/sleep", "30"}, std::chrono::milliseconds(300), 1024, 128 + 9, ""},
        {"what it started is stopped too", {"/bin/sh", "-c", "printf started; sleep 30 & wait"},
         std::chrono::milliseconds(300), 1024, 128 + 9, "started"},
        {"a program that cannot start", {"/nonexistent/program"}, plenty, 1024, 127,
         "/nonexistent/program: No such file or directory"},
        {"a name not on the search path", {"lirvex-no-such-program"}, plenty, 1024, 127,
         "lirvex-no-such-program: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Mailbox<PushTransport::CommandResult> results;
        // A fresh runner for each case, since the limits are fixed when the runner is made. The
        // callback fills a mailbox that take() then waits on.
        PushTransport::childProcessRunner(c.timeLimit, c.outputLimit)(
            c.argv, [&](PushTransport::CommandResult result) { results.put(std::move(result)); });
        auto result = results.take();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->output, c.output);
    }
}

TEST_F(PushProcessesTest, PayloadFileIsPrivateAndGoneAfterwards) {
    // The command reports the file's and its folder's modes and the payload's first byte.
    auto transport = commandTransport({"/bin/sh", "-c",
                                       "stat -c %a \"$1\" \"$(dirname \"$1\")\"; head -c 1 \"$1\"; exit 3", "sh",
                                       "{payload_file}"});
    // The failure text is the fixed prefix, the exit status 3, then the command's output. That
    // output is mode 600 for the file, 700 for its folder, and the payload's first byte, an
    // opening brace.
    EXPECT_EQ(deliver(transport, {"S1", "codex"}), Outcome::failed("直推命令退出 3：600\n700\n{"));
    auto arguments = arguments_.take();
    ASSERT_TRUE(arguments);
    // The last argument is where {payload_file} was filled in.
    std::filesystem::path file = arguments->back();
    // The file sits in a folder of its own, one level below $TMPDIR, which is why that folder's
    // mode is checked too.
    EXPECT_EQ(file.parent_path().parent_path(), tmp_ / "tmp");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
    // The file and its folder are both removed even though the command failed, leaving $TMPDIR
    // empty.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp"));
}

TEST_F(PushProcessesTest, FailureTextKeepsTheFirst200CharactersOfTheOutput) {
    std::string output;
    // 200 copies of one three-byte character and then 300 of another: 1500 bytes in all.
    for (int i = 0; i < 200; ++i) output += "甲";
    for (int i = 0; i < 300; ++i) output += "乙";
    // sh fills $0, so the text arrives as $1 and is printed unchanged.
    auto transport = commandTransport({"/bin/sh", "-c", "printf '%s' \"$1\"; exit 3", "sh", output});
    // The expected text stops after the first 200 characters, which is 600 bytes. So the cut
    // counts characters, and none of the second character survives.
    std::string expected = "直推命令退出 3：";
    for (int i = 0; i < 200; ++i) expected += "甲";
    EXPECT_EQ(deliver(transport, {"S1", "codex"}), Outcome::failed(expected));
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp"));
}

TEST_F(PushProcessesTest, ASessionValueArrivesAsOneLiteralArgument) {
    // printf runs with no shell, and each placeholder is replaced inside its own argument.
    auto transport = commandTransport({"printf", "%s|", "{session}", "{vendor_session}"});
    // Here both placeholders are filled from the target's first value, and the semicolon and tilde
    // must pass through as plain text.
    EXPECT_EQ(deliver(transport, {"S1; rm -rf ~", "codex"}), Outcome::confirmed());
    auto result = results_.take();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "S1; rm -rf ~|S1; rm -rf ~|");
    // The marker in the fake home is intact, so no shell interpreted the value.
    EXPECT_EQ(test::TempDir::read(tmp_ / "home/keep.txt"), "still here");
}

TEST_F(PushProcessesTest, ACommandThatNeverExitsIsStoppedAtItsLimit) {
    // exec makes sleep the very process the runner waits on. The limit is 300 ms instead of the
    // 30-second default.
    auto transport = commandTransport({"/bin/sh", "-c", "exec sleep 30", "sh", "{payload_file}"},
                                      std::chrono::milliseconds(300));
    // 137 is 128 + 9, the status for a killed process. The output is empty, so the text ends right
    // after the status.
    EXPECT_EQ(deliver(transport, {"S1", "codex"}), Outcome::failed("直推命令退出 137："));
    // The payload file is removed even when the command had to be stopped.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp"));
}

// An HTTP server on 127.0.0.1 that answers one request with a fixed response (or never).
class LoopbackServer {
public:
    // Everything is set up in the constructor: the socket is bound, its port is read back and the
    // serving thread is started before any test code can connect.
    explicit LoopbackServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The zeroed address leaves the port at 0, so the system picks a free one; getsockname
        // below reads back which one it picked.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on the loopback interface";
        }
        port_ = ntohs(address.sin_port);
        // Started last, so serve() sees a listening fd_ and the final response_.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // Setting stop_ ends serve() within one 50 ms poll round. The join comes before the close
        // so the thread never polls a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // What the one request carried; none when nobody connected.
    std::optional<std::string> request() { return requests_.take(); }
    std::size_t connections() const { return requests_.count(); }

private:
    // Runs on the server thread and takes one connection at a time. It reads one request, records
    // it, and then either answers or holds the connection open. A held connection ends when the
    // client sends more, hangs up, or the server stops.
    void serve() {
        while (!stop_) {
            pollfd listening{fd_, POLLIN, 0};
            // The 50 ms wait lets the loop check stop_ regularly instead of blocking in accept.
            if (::poll(&listening, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string received;
            char buffer[4096];
            for (;;) {
                // A request is complete once the blank line after the headers has arrived, plus
                // Content-Length body bytes. For example, headers ending at index 100 with a
                // length of 20 need 100 + 4 + 20 = 124 bytes.
                auto headEnd = received.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    auto at = received.find("Content-Length: ");
                    // The header name is matched exactly as written, letter case and single space
                    // included. Without a match the body is taken as empty.
                    std::size_t length = at == std::string::npos ? 0 : std::stoul(received.substr(at + 16));
                    if (received.size() >= headEnd + 4 + length) break;
                }
                pollfd readable{client, POLLIN, 0};
                // Five seconds of silence, end of stream or a read error also end the request, and
                // whatever arrived is still recorded.
                if (::poll(&readable, 1, 5000) <= 0) break;
                ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                received.append(buffer, static_cast<std::size_t>(got));
            }
            // Recorded before replying, so a test that already has its outcome can take the
            // request.
            requests_.put(received);
            // An empty response_ means never answer. The loop below then keeps the connection
            // open, so the client can only give up.
            if (!response_.empty()) ::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
            while (response_.empty() && !stop_) {
                pollfd idle{client, POLLIN, 0};
                if (::poll(&idle, 1, 50) > 0) break;  // the client gave up
            }
            ::close(client);
        }
    }

    std::string response_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    test::Mailbox<std::string> requests_;
    std::thread thread_;
};

// Builds a transport whose only way to deliver is an HTTP post to url. It runs one delivery to
// session S1 and waits for the outcome, as deliver() does for commands.
Outcome postThrough(const std::string& url, LoopbackHTTP::Options options = {}) {
    // The command runner slot is null, and the options go straight to the loopback poster.
    PushTransport transport([url](const std::string&) { return DirectPushSurface::loopbackHTTP(url); },
                            [](const std::string&) { return std::nullopt; }, nullptr,
                            PushTransport::loopbackPoster(options));
    test::Mailbox<Outcome> outcomes;
    transport.deliver(oneAnnotationRound(), {"S1", "p"}, [&](Outcome outcome) { outcomes.put(outcome); });
    return outcomes.take().value_or(Outcome::failed("no completion"));
}

TEST(LoopbackHTTPTest, PostsThePayloadAndReadsTheStatus) {
    LoopbackServer server("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    // {session} in the path is filled with the target's session, and the query string passes
    // through unchanged.
    EXPECT_EQ(postThrough(server.url("/push/{session}?from=lirvex")), Outcome::confirmed());
    auto request = server.request();
    ASSERT_TRUE(request);
    auto headEnd = request->find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The request line carries the method, the filled path with its query, and HTTP/1.1.
    EXPECT_EQ(request->substr(0, request->find("\r\n")), "POST /push/S1?from=lirvex HTTP/1.1");
    // The Host header carries the port as well.
    EXPECT_NE(request->find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(request->find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // The body after the blank line must parse as JSON.
    auto body = nlohmann::json::parse(request->substr(headEnd + 4));
    EXPECT_EQ(body["round_id"], "01JROUND0000000000000000AA");
}

TEST(LoopbackHTTPTest, ARedirectIsNotFollowed) {
    LoopbackServer elsewhere("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    LoopbackServer server("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url() + "\r\nContent-Length: 0\r\n\r\n");
    // A 302 is reported as a failure that carries the status.
    EXPECT_EQ(postThrough(server.url()), Outcome::failed("直推端点应答 302"));
    EXPECT_TRUE(server.request());
    // connections() counts requests that were recorded and not yet taken. Zero means the Location
    // target was never contacted.
    EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST(LoopbackHTTPTest, SilenceAndClosedPortsAreUnreachable) {
    LoopbackServer silent("");
    // The silent server accepts but never answers. With these short options the post gives up, and
    // the outcome is the same failure as for a closed port.
    EXPECT_EQ(postThrough(silent.url(), {3, 0.3, "application/json"}), Outcome::failed("直推端点不可达"));
    std::uint16_t closedPort = 0;
    {
        // Its destructor runs at the end of this block, so nothing listens on the port when it is
        // posted to.
        LoopbackServer gone("HTTP/1.1 200 OK\r\n\r\n");
        closedPort = gone.port();
    }
    EXPECT_EQ(postThrough("http://127.0.0.1:" + std::to_string(closedPort) + "/"), Outcome::failed("直推端点不可达"));
}

TEST(LoopbackHTTPTest, ThePosterItselfRefusesAnythingButPlainLoopbackHTTP) {
    // Checked again below the transport: nothing is connected to.
    const std::vector<std::string> refused = {
        "http://10.0.0.1/", "http://example.com/", "https://127.0.0.1/", "http://user@127.0.0.1/",
        "http://127.0.0.1/a b", "http://127.0.0.1/a\r\nX: y", "ftp://127.0.0.1/", "http://[::2]/",
    };
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        // Called directly, below PushTransport, with no server running. Each URL must give
        // nullopt: another host, a host name, another scheme, user info, a space or line break in
        // the path, and an IPv6 address that is not loopback.
        EXPECT_EQ(LoopbackHTTP::post(url, {}, {0.2, 0.2, "application/json"}), std::nullopt);
    }
}

}  // namespace
}  // namespace lirvex
