// One small request over the bridge socket (connect, write, reply line, close), served by the
// bridge server over the platform's socket transport. Ours: the client goes through the
// platform's UnixSocket helpers (non-blocking, every wait under a deadline). Baseline: the same
// exchange written as a minimal C client with plain blocking socket calls, against the same
// server. Report ours ÷ baseline.
#include "LirvexCore/LirvexCore.h"
#include "tests/support/SocketBridgeTransport.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using json = nlohmann::json;

// One request line ending in a newline; the reply is also read up to its first newline.
constexpr std::string_view request = "{\"id\":1,\"method\":\"ping\",\"params\":{\"n\":1}}\n";

// The bridge on a socket in a fresh temporary folder, with a ping method that answers with the
// request's n.
struct Server {
    std::filesystem::path folder;
    std::string socketPath;
    std::shared_ptr<lirvex::test::SocketBridgeTransport> transport;
    std::unique_ptr<lirvex::MCPBridge> bridge;

    Server() {
        char pattern[] = "/tmp/lirvex-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        socketPath = (folder / "mcp.sock").string();
        // The factory hands back the transport it makes, so the constructor can check that it is
        // listening and abort if not.
        bridge = std::make_unique<lirvex::MCPBridge>(
            socketPath, lirvex::test::SocketBridgeTransport::factory([this](auto made) { transport = made; }));
        bridge->registerMethod("ping", lirvex::MCPShortHandler([](const json& params, lirvex::MCPCompletion done) {
                                   done(json{{"pong", params.value("n", 0)}}, std::nullopt);
                               }));
        bridge->start();
        if (!transport || !transport->isListening()) std::abort();
    }
    // The bridge goes first, then its transport, and only then the folder holding the socket.
    ~Server() {
        bridge.reset();
        transport.reset();
        std::filesystem::remove_all(folder);
    }
};

// Built on first use and shared by both benchmarks, so both talk to the same server.
Server& server() {
    static Server instance;
    return instance;
}

void BM_RoundTripUnixSocket(benchmark::State& state) {
    const std::string& path = server().socketPath;
    std::string line;
    std::string pending;
    for (auto _ : state) {
        lirvex::UnixSocket socket;
        auto deadline = lirvex::UnixSocket::deadlineAfter(10);
        // Any failed step aborts the run rather than being timed as a round trip.
        if (socket.connect(path, deadline) != 0 || socket.sendAll(request, deadline) != 0) std::abort();
        // Each connection is new, so bytes left over from the previous one must not be read as
        // this reply.
        pending.clear();
        if (socket.receiveLine(line, pending, lirvex::MCPProtocol::maximumFrameBytes,
                               lirvex::UnixSocket::deadlineAfter(20)) != 0) {
            std::abort();
        }
        benchmark::DoNotOptimize(line.data());
    }
}
// Wall-clock time, since a round trip is mostly spent waiting on the server, not on this thread.
BENCHMARK(BM_RoundTripUnixSocket)->UseRealTime();

void BM_RoundTripPlainCBaseline(benchmark::State& state) {
    const std::string& path = server().socketPath;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled first, so the copied path stays terminated while it is shorter
    // than sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    char buffer[4096];
    for (auto _ : state) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
        std::size_t got = 0;
        // Reads until a newline appears among the bytes received; end of stream or an error
        // aborts.
        for (;;) {
            ssize_t count = ::read(fd, buffer + got, sizeof buffer - got);
            if (count <= 0) std::abort();
            got += static_cast<std::size_t>(count);
            if (std::memchr(buffer, '\n', got)) break;
        }
        ::close(fd);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_RoundTripPlainCBaseline)->UseRealTime();

}  // namespace
