// What an agent client waits for each time it starts `lirvex mcp`: process spawn → "initialize"
// answered → "tools/list" answered → standard input closed → process gone. Ours: the built
// program (27 tools). Baseline: the same exchange with a minimal server on the official MCP
// TypeScript SDK under node (bench/mcp-sdk-server.mjs, one tool), the SDK where scripts/setup
// installs it (tests/mcp-client/node_modules). "x_sdk" = ours ÷ the SDK server, the two run in turn.
#include "bench/BaselineProgram.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::string_view initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})" "\n";
constexpr std::string_view listTools =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n";

// Reads until a whole line arrived; false when the stream ended first.
bool readLine(int fd, std::string& buffer) {
    while (true) {
        if (auto end = buffer.find('\n'); end != std::string::npos) {
            buffer.erase(0, end + 1);
            return true;
        }
        char chunk[65536];
        auto count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// One whole session; false when anything went wrong.
bool session(std::vector<std::string> arguments) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::string buffer;
    bool ok = spawned == 0 && writeAll(in[1], initialize) && readLine(out[0], buffer) && writeAll(in[1], listTools) &&
              readLine(out[0], buffer);
    ::close(in[1]);
    ::close(out[0]);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run(benchmark::State& state, const std::vector<std::string>& arguments) {
    for (auto _ : state) {
        if (!session(arguments)) {
            state.SkipWithError("the server did not complete the exchange");
            return;
        }
    }
}

void BM_LirvexMCPStart(benchmark::State& state) {
    // No collaboration store and no reader are looked for beyond their paths.
    ::setenv("LIRVEX_COLLAB_STORE_DIR", "/nonexistent/lirvex-bench-store", 1);
    run(state, {LIRVEX_PROGRAM, "mcp", "--provider", "bench"});
}

// The SDK server's command line; empty when node or the SDK is missing.
std::vector<std::string> sdkServer() {
    const std::string script = LIRVEX_SDK_SERVER;
    const auto sdk = std::filesystem::path(script).parent_path().parent_path() / "tests" / "mcp-client" /
                     "node_modules" / "@modelcontextprotocol" / "sdk";
    const std::string& node = lirvex::bench::baselineProgram("node");
    if (node.empty() || !std::filesystem::exists(sdk / "package.json")) return {};
    return {node, script};
}

void BM_SDKServerStart(benchmark::State& state) {
    const auto server = sdkServer();
    if (server.empty()) {
        state.SkipWithError("node or the MCP SDK is missing (run scripts/setup)");
        return;
    }
    run(state, server);
}

// Seconds of one whole session; none when it failed.
std::optional<double> timedSession(const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    if (!session(arguments)) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LirvexMCPStartAgainstSDK(benchmark::State& state) {
    ::setenv("LIRVEX_COLLAB_STORE_DIR", "/nonexistent/lirvex-bench-store", 1);
    const auto server = sdkServer();
    if (server.empty()) {
        state.SkipWithError("node or the MCP SDK is missing (run scripts/setup)");
        return;
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto baseline = timedSession(server);
        const auto seconds = timedSession({LIRVEX_PROGRAM, "mcp", "--provider", "bench"});
        if (!baseline || !seconds) {
            state.SkipWithError(baseline ? "our server did not complete the exchange"
                                         : "the SDK server did not complete the exchange");
            return;
        }
        state.SetIterationTime(*seconds);
        ours += *seconds;
        theirs += *baseline;
    }
    state.counters["sdk_ms"] = theirs / static_cast<double>(state.iterations()) * 1e3;
    state.counters["x_sdk"] = ours / theirs;
}

}  // namespace

BENCHMARK(BM_LirvexMCPStart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SDKServerStart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LirvexMCPStartAgainstSDK)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
