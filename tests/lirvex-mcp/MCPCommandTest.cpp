// `lirvex mcp` as agent clients start it: which client started it, the session registration, the
// build-drift notice, and the built program serving real pipes.
#include "LirvexCore/collab-store/CollabStore.h"
#include "lirvex/mcp/MCPCommand.h"
#include "tests/lirvex-support/BackgroundProgram.h"
#include "tests/lirvex-support/BridgeTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/lirvex-support/MCPServerProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace lirvex {
namespace {

using json = nlohmann::json;

// Each case builds a fresh harness, so a `LIRVEX_PROVIDER` set for one case never reaches the
// next. The cases trace one rule. The first `--provider` is the only one examined. If it has a
// non-empty value, that value wins. Otherwise the variable is used. For example, `{"--provider",
// "", "--provider", "codex"}` with the variable "opencode" gives "opencode": the empty first value
// falls through to the variable, and the later "codex" is never read.
TEST(MCPProvider, TheOptionWinsThenTheEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> variable;
        std::string provider;
    };
    const std::vector<Case> cases{
        {"option", {"--provider", "codex"}, "kimi-cli", "codex"},
        {"only the first option counts", {"--provider", "codex", "--provider", "qwen-code"}, std::nullopt, "codex"},
        {"an option without a value falls through", {"--provider"}, "kimi-cli", "kimi-cli"},
        {"an empty value falls through", {"--provider", ""}, "kimi-cli", "kimi-cli"},
        {"an empty first value is not replaced by a later one", {"--provider", "", "--provider", "codex"}, "opencode",
         "opencode"},
        {"the variable alone", {}, "cursor-agent", "cursor-agent"},
        {"any text is taken as the id", {"--provider", "my-own"}, std::nullopt, "my-own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::CommandHarness harness;
        // A case with `std::nullopt` leaves the variable unset, so only the arguments can supply
        // the provider.
        if (c.variable) harness.variables.set("LIRVEX_PROVIDER", *c.variable);
        EXPECT_EQ(MCPCommand::clientProviderID(c.arguments, harness.environment()), c.provider);
    }
}

// Runs the built program below a chain of eight wrapper scripts, so every ancestor the walk may
// look at is the test's own: `parentName` is the program's parent.
class ProgramFixture : public ::testing::Test {
protected:
    // Points every place the program may read or write into the temporary folder: home, the XDG
    // folders, the temporary folder, the collaboration store, the providers folder and the hook
    // contract. `PATH` is narrowed to the system folders. The two `LIRVEX_MCP_*` variables get
    // fixed values for every run.
    ProgramFixture() {
        variables = {{"HOME", (dir / "home").string()},
                     {"XDG_DATA_HOME", (dir / "data").string()},
                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                     {"TMPDIR", dir.path().string()},
                     {"PATH", "/usr/bin:/bin"},
                     {"LIRVEX_COLLAB_STORE_DIR", store().string()},
                     {"LIRVEX_PROVIDERS_DIR", (dir / "providers").string()},
                     {"LIRVEX_HOOK_CONTRACT", (dir / "hook-contract.json").string()},
                     {"LIRVEX_MCP_NO_LAUNCH", "1"},
                     {"LIRVEX_MCP_RETRY_ATTEMPTS", "1"}};
        // The sanitizer settings of the test runner are copied in only when they are set. This
        // keeps an instrumented child on the same options as the runner.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) variables[name] = value;
        }
        // The providers folder exists before any run, and it starts empty.
        std::filesystem::create_directories(dir / "providers");
    }

    // The store folder that `LIRVEX_COLLAB_STORE_DIR` names for every run.
    std::filesystem::path store() const { return dir / "store"; }

    // A first session is resolved in the app role, which leaves a database file behind.
    // Registration tests need that file:
    // `WithoutACollaborationDatabaseNothingIsRegisteredOrCreated` shows that without it the
    // program registers and creates nothing.
    void createStoreDatabase() {
        CollabStore seed(store(), CollabStoreRole::app, [](const CollabSessionRow&) { return true; });
        seed.resolveSession({.provider = "seed", .cwd = "/", .at = 1'700'000'000});
        ASSERT_TRUE(seed.databaseExists());
    }

    // Writes eight scripts into a folder of their own, then runs the eighth. Level 1 is named
    // `parentName` and starts the program. Each higher level starts the one below it. The process
    // tree is therefore wrapper8 → … → wrapper2 → `parentName` → program. The `chains_` counter
    // keeps runs that reuse a parent name from overwriting each other's scripts.
    test::ProgramRun runUnder(const std::string& parentName, const std::vector<std::string>& arguments = {}) {
        auto chain = dir / ("chain-" + std::to_string(++chains_));
        std::filesystem::create_directories(chain);
        // The program path is taken from a variable set below, so it never needs quoting inside
        // the script text.
        std::string invocation = "\"$LIRVEX_UNDER_TEST\" mcp";
        for (const auto& argument : arguments) invocation += " '" + argument + "'";
        std::filesystem::path next;
        for (int level = 1; level <= 8; ++level) {
            auto script = chain / (level == 1 ? parentName : "wrapper" + std::to_string(level));
            // The script runs the next level as a child, not through `exec`, and then exits with
            // its status. Every script therefore stays alive as a real ancestor, and the program's
            // exit code reaches the test.
            std::string body = "#!/bin/sh\n" + (next.empty() ? invocation : "'" + next.string() + "'") + "\nexit $?\n";
            dir.write(std::filesystem::relative(script, dir.path()).string(), body);
            // `owner_all` makes the script executable, so `runProgram` and the script above it can
            // start it directly.
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
            next = script;
        }
        // A copy of the variables, so adding `LIRVEX_UNDER_TEST` does not change `variables` for
        // later runs.
        auto environment = variables;
        environment["LIRVEX_UNDER_TEST"] = LIRVEX_PROGRAM;
        return test::runProgram(next, {}, environment, dir.path());
    }

    test::TempDir dir;
    std::map<std::string, std::string> variables;

private:
    int chains_ = 0;
};

// The database is created first because registration only happens when the store already exists.
TEST_F(ProgramFixture, TheClientIsFoundAmongTheAncestorsAndRegistered) {
    createStoreDatabase();
    struct Case {
        std::string parent;
        std::vector<std::string> arguments;
        std::string provider;
    };
    const std::vector<Case> cases{
        {"KiMi-wrapper", {}, "kimi-cli"},      // case ignored, name prefix; the earlier of two "kimi" manifests
        {"claude", {}, "generic-mcp"},         // a client outside the region's catalog
        {"plain-wrapper", {}, "generic-mcp"},  // nothing within eight levels
        {"dsh", {"--provider", "codex"}, "codex"},
    };
    // The registration line is compared byte by byte. The prefix is UTF-8, so `prefix.size()`
    // counts bytes, which matches the indexing of `substr`.
    const std::string prefix = "lirvex mcp: 会话登记 ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        auto run = runUnder(c.parent, c.arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "") << "nothing but protocol messages on standard output";
        // Exactly one line: the prefix, the provider, one space, the session id.
        ASSERT_TRUE(run.error.starts_with(prefix + c.provider + " ")) << run.error;
        ASSERT_TRUE(run.error.ends_with("\n"));
        // The id starts one byte after the provider, past the separating space. With provider
        // "codex", it begins `prefix.size() + 6` bytes in. `pop_back` then drops the final line
        // feed checked just above.
        auto sessionID = run.error.substr(prefix.size() + c.provider.size() + 1);
        sessionID.pop_back();
        EXPECT_FALSE(sessionID.empty());
        // With no space and no line feed inside, the whole error output is exactly one line
        // carrying one id.
        EXPECT_EQ(sessionID.find_first_of(" \n"), std::string::npos) << run.error;
    }
}

// No store database is created here. The program is also run directly rather than under wrappers,
// because the provider comes from the option.
TEST_F(ProgramFixture, WithoutACollaborationDatabaseNothingIsRegisteredOrCreated) {
    auto run = test::runProgram(LIRVEX_PROGRAM, {"mcp", "--provider", "codex"}, variables, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error, "");
    EXPECT_FALSE(std::filesystem::exists(store() / "store.sqlite"));
}

TEST_F(ProgramFixture, TellsWhenTheRecordedReaderIsAnotherBuild) {
    // Writes an Info.plist with version 0.1.4 and the given build number, plus an executable file
    // inside the bundle. It returns the executable's path.
    auto bundle = [&](const std::string& name, const std::string& build) {
        test::writePlist(dir / (name + "/Lirvex.app/Contents/Info.plist"),
                         {{"CFBundleShortVersionString", "0.1.4"}, {"CFBundleVersion", build}}, test::PlistFormat::xml);
        return dir.write(name + "/Lirvex.app/Contents/MacOS/lirvex", "program");
    };
    auto own = bundle("own", "41");
    auto same = bundle("same", "41");
    auto newer = bundle("newer", "42");
    auto touched = bundle("touched", "41");
    // `own`, `same` and `newer` share one Info.plist time. `touched` gets a time 100 seconds
    // later, so it differs from `own` only in that time.
    for (const auto& name : {"own", "same", "newer"}) {
        std::filesystem::last_write_time(dir / (std::string(name) + "/Lirvex.app/Contents/Info.plist"),
                                         std::filesystem::file_time_type(std::chrono::seconds(1'700'000'000)));
    }
    std::filesystem::last_write_time(dir / "touched/Lirvex.app/Contents/Info.plist",
                                     std::filesystem::file_time_type(std::chrono::seconds(1'700'000'100)));
    // The notice names bundles by their resolved paths, so the expected texts use `canonical` too.
    auto ownBundle = std::filesystem::canonical(dir / "own/Lirvex.app").string();

    struct Case {
        const char* name;
        std::optional<std::filesystem::path> recorded;
        std::optional<std::string> otherBundle;  // the notice names it; none: no notice
    };
    const std::vector<Case> cases{
        {"another build number", newer, std::filesystem::canonical(dir / "newer/Lirvex.app").string()},
        {"the same version and build, another Info.plist time", touched,
         std::filesystem::canonical(dir / "touched/Lirvex.app").string()},
        {"the same stamp in another place", same, std::filesystem::canonical(dir / "same/Lirvex.app").string()},
        {"this very program", own, std::nullopt},
        {"no contract", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The contract is removed at the start of every case, so the "no contract" case really
        // runs without one.
        std::filesystem::remove(dir / "hook-contract.json");
        if (c.recorded) dir.write("hook-contract.json", json{{"binary", c.recorded->string()}, {"version", "0.1.4"}}.dump());
        // This run is given `own`'s executable, and the expected notice names `own`'s bundle as
        // this process's. Matching `own`, in the "this very program" case, is therefore the one
        // recorded reader that brings no notice.
        auto run = test::runProgram(LIRVEX_PROGRAM, {"mcp", "--provider", "codex"}, variables, dir.path(), own.string());
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "");
        if (!c.otherBundle) {
            EXPECT_EQ(run.error, "");
            continue;
        }
        // Only `newer` was written with build 42. Every other bundle that draws a notice carries
        // 41.
        std::string recordedBuild = std::string(c.name).starts_with("another build") ? "42" : "41";
        // The notice is one line that names both version-and-build stamps and both bundle paths.
        // It still differs when the stamps are equal, as in the `touched` and `same` cases.
        EXPECT_EQ(run.error, "lirvex mcp: 本进程来自 0.1.4 (41) @ " + ownBundle + "，而当前 Lirvex 记录的是 0.1.4 (" +
                                 recordedBuild + ") @ " + *c.otherBundle +
                                 "；工具描述与能力表可能过期，重跑 `lirvex install-claude` 后重启 agent 会话\n");
    }

    // Outside any bundle there is nothing to compare.
    dir.write("hook-contract.json", json{{"binary", newer.string()}}.dump());
    // Without the extra argument the process lies outside any bundle. So even a contract pointing
    // at `newer` brings no notice.
    auto outside = test::runProgram(LIRVEX_PROGRAM, {"mcp", "--provider", "codex"}, variables, dir.path());
    EXPECT_EQ(outside.error, "");
}

// The built program on real pipes, spoken to one line at a time.
class ServerProcess : public test::MCPServerProcess {
public:
    // Starts the built program with exactly these variables, and sends its standard error to
    // `errorFile`.
    ServerProcess(const std::map<std::string, std::string>& variables, const std::filesystem::path& errorFile)
        : MCPServerProcess(LIRVEX_PROGRAM, variables, errorFile) {}
};

TEST_F(ProgramFixture, PingIsAnsweredWhileACallWaitsAndEndOfInputLetsTheCallFinish) {
    // The fake reader listens on a socket inside this folder.
    std::filesystem::create_directories(dir / "reader");
    // The reader takes its time: long enough that the ping's answer always comes first.
    test::ReaderProcess reader(dir / "reader", {{"list_open", {{"result", {{"paths", {"/d/a.md"}}}}, {"delay_ms", 1500}}}});
    ASSERT_TRUE(reader.ready());
    // Points the server at the fake reader instead of a running app.
    variables["LIRVEX_MCP_SOCKET_PATH"] = reader.socketPath().string();

    ServerProcess server(variables, dir / "server-stderr");
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    auto initialized = server.receive();
    ASSERT_TRUE(initialized);
    EXPECT_EQ((*initialized)["result"]["protocolVersion"], "2025-06-18");
    server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The slow call is sent before the ping. Getting the ping's answer first shows that a pending
    // call does not hold up reading the next line.
    server.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"list_open","arguments":{}}})");
    server.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(server.receive(), json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

    server.closeInput();  // the call is still with the reader
    // After input ends, the pending call is still answered, and only then does output end. The
    // slash inside the text comes escaped as `\/`, as `jsonResult` writes it.
    EXPECT_EQ(server.receive(), json::parse(R"({"jsonrpc":"2.0","id":"slow","result":{
        "content":[{"type":"text","text":"{\"paths\":[\"\\/d\\/a.md\"]}"}],"isError":false}})"));
    EXPECT_EQ(server.receive(), std::nullopt);
    EXPECT_EQ(server.exitStatus(), 0);
    // No store database exists in this fixture, so nothing is registered and standard error stays
    // empty.
    EXPECT_EQ(test::TempDir::read(dir / "server-stderr"), "");
}

// Builds `levels` opening brackets followed by as many closing ones. For example, 3 gives
// "[[[]]]", which is nested 3 deep.
std::string deepArrayText(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(ProgramFixture, AReaderReplyNestedTooDeeplyIsAToolErrorAndServingGoesOn) {
    std::filesystem::create_directories(dir / "reader");
    // The reader answers `open_document` with a raw reply whose result nests 200,000 arrays. That
    // is far past the 512-level bound the server applies to replies.
    test::ReaderProcess reader(
        dir / "reader",
        {{"open_document", {{"raw", "{\"id\":1,\"ok\":true,\"result\":{\"x\":" + deepArrayText(200'000) + "}}\n"}}}});
    ASSERT_TRUE(reader.ready());
    variables["LIRVEX_MCP_SOCKET_PATH"] = reader.socketPath().string();
    ServerProcess server(variables, dir / "server-stderr");
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"open_document","arguments":{"path":"/d/a.md"}}})");
    // The deep reply becomes a tool error in the content, not a JSON-RPC error. The ping that
    // follows shows the server is still serving.
    EXPECT_EQ(server.receive(), json::parse(R"({"jsonrpc":"2.0","id":1,"result":{
        "content":[{"type":"text","text":"桥接失败：连不上 Lirvex.app（响应 JSON 嵌套超过 512 层）"}],"isError":true}})"));
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(server.receive(), json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
    server.closeInput();
    EXPECT_EQ(server.exitStatus(), 0);
}

TEST_F(ProgramFixture, EveryHostileLineIsAnsweredAndTheServerGoesOnServing) {
    ServerProcess server(variables, dir / "server-stderr");
    // Builds a JSON-RPC error answer with the given id, code and message.
    auto error = [](const json& id, int code, const std::string& message) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    };
    const std::string tooDeep = "Invalid Request: JSON nested deeper than 512 levels";
    // The request object, its params and the arguments are three levels, and the "deep" value adds
    // `levels` more. So 509 gives 512 levels in all.
    auto deepArguments = [](int id, std::size_t levels) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"list_annotations","arguments":{"agent":"x","deep":)" +
               deepArrayText(levels) + "}}}";
    };
    // Here only the request and its params come before the deep value, so the total is `levels` +
    // 2.
    auto deepParams = [](int id, std::size_t levels) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"deep":)" +
               deepArrayText(levels) + "}}";
    };
    struct Case {
        const char* name;
        std::string line;
        json answer;
    };
    // A 10 MB line goes past the 8 MiB line bound, and bad UTF-8 fails parsing. Both therefore
    // come back as parse errors with a null id. A batch is an array, not an object, so it is an
    // invalid request, also with a null id.
    const std::vector<Case> cases{
        {"tool arguments 10^3 levels deep", deepArguments(1, 1'000), error(1, -32600, tooDeep)},
        {"tool arguments 10^5 levels deep", deepArguments(2, 100'000), error(2, -32600, tooDeep)},
        {"tool arguments 10^6 levels deep", deepArguments(3, 1'000'000), error(3, -32600, tooDeep)},
        {"ping params 10^3 levels deep", deepParams(4, 1'000), error(4, -32600, tooDeep)},
        {"ping params 10^5 levels deep", deepParams(5, 100'000), error(5, -32600, tooDeep)},
        {"ping params 10^6 levels deep", deepParams(6, 1'000'000), error(6, -32600, tooDeep)},
        {"a bare nesting of 10^6 levels", deepArrayText(1'000'000), error(nullptr, -32600, tooDeep)},
        {"a 10 MB line", R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":")" + std::string(10'000'000, 'x') + "\"}}",
         error(nullptr, -32700, "Parse error")},
        {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\",\"params\":{\"x\":\"\xc3\x28\"}}",
         error(nullptr, -32700, "Parse error")},
        {"a batch", R"([{"jsonrpc":"2.0","id":9,"method":"ping"},{"jsonrpc":"2.0","id":10,"method":"ping"}])",
         error(nullptr, -32600, "Invalid Request")},
        // Three levels are the request, its params and the arguments: 512 in all is still served.
        {"tool arguments 512 levels in all", deepArguments(11, 509),
         {{"jsonrpc", "2.0"}, {"id", 11}, {"result", {{"content", {{{"type", "text"}, {"text", "[]"}}}}, {"isError", false}}}}},
    };
    // Every case runs on the same server, one after another. Each answer arriving shows the server
    // survived the line before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.send(c.line);
        EXPECT_EQ(server.receive(), c.answer);
    }
    // A last ping after all the hostile lines shows the server still answers normally.
    server.send(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
    EXPECT_EQ(server.receive(), json::parse(R"({"jsonrpc":"2.0","id":"last","result":{}})"));
    server.closeInput();
    EXPECT_EQ(server.receive(), std::nullopt);
    EXPECT_EQ(server.exitStatus(), 0);
}

// Runs `body` in a child process with a mount namespace of its own, in which a tmpfs of `size` is
// mounted on `folder`: nothing outside the child sees the mount, and it ends with the child. The
// body's failures are reported by the child; the answer is why it could not run, if it could not.
std::optional<std::string> inSmallFileSystem(const std::filesystem::path& folder, const std::string& size,
                                             const std::function<void()>& body) {
    // Mounting needs root. Otherwise the reason is returned and the caller skips the test.
    if (::geteuid() != 0) return "mounting a tmpfs needs root";
    int reason[2];
    // The child writes into this pipe why it could not set up the mount. `O_CLOEXEC` keeps the
    // write end out of programs the body starts, which would otherwise hold the pipe open and
    // stall the parent's read.
    if (::pipe2(reason, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t child = ::fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    // Everything up to `_exit` runs only in the child.
    if (child == 0) {
        ::close(reason[0]);
        // Sends the failed step with its `errno` text to the parent, then exits with code 2.
        auto refuse = [&](const char* step) {
            std::string text = std::string(step) + ": " + std::strerror(errno);
            (void)!::write(reason[1], text.data(), text.size());
            ::_exit(2);
        };
        // From here on, the child's mounts live in a namespace of their own.
        if (::unshare(CLONE_NEWNS) != 0) refuse("unshare(CLONE_NEWNS)");
        // Private from the root down, so the mount does not spread back to the namespace the test runs in.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("making / private");
        // Only the owner may enter the mount. `size` takes tmpfs notation, such as "1m".
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) refuse("mounting a tmpfs");
        ::close(reason[1]);
        // The test's failures so far (earlier children's among them) are not the body's.
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        // The child's gtest result starts as a copy of the parent's made at `fork`. Comparing part
        // counts before and after `body` counts only the body's failures.
        const int partsBefore = result->total_part_count();
        // A failing `ASSERT` inside `body` only returns from `body`, so the unmount and the exit
        // code below still happen.
        body();
        ::umount2(folder.c_str(), MNT_DETACH);
        // `_exit` does not flush stdio, so the child's failure messages are flushed by hand.
        std::fflush(stdout);
        ::_exit(result->total_part_count() > partsBefore ? 1 : 0);
    }
    ::close(reason[1]);
    std::string why;
    char chunk[256];
    // `read` returns 0 once every write end is closed. That happens after a successful mount,
    // where the child closes its end, or when the child exits. `EINTR` is retried, and any other
    // error ends the reading.
    for (ssize_t count; (count = ::read(reason[0], chunk, sizeof chunk)) != 0;) {
        if (count > 0) why.append(chunk, static_cast<std::size_t>(count));
        else if (errno != EINTR) break;
    }
    ::close(reason[0]);
    int status = 0;
    // The loop retries the wait while a signal interrupts it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Any text means a setup step failed in the child. The body never ran, so this is a reason to
    // skip, not a failure.
    if (!why.empty()) return "no tmpfs could be mounted (" + why + ")";
    // A child killed by a signal never reported its own result, so its death is counted as a
    // failure here.
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the child was killed by signal " << WTERMSIG(status);
    } else {
        // Exit code 1 means the body added failures in the child, and those were printed there.
        const int code = WEXITSTATUS(status);
        EXPECT_EQ(code, 0) << "the checks in the child failed (above)";
    }
    return std::nullopt;
}

// Fills the file system holding `folder` to the last block.
void fillFileSystem(const std::filesystem::path& folder) {
    // `O_EXCL` makes the call fail if "fill" already exists, so each fill starts from a new file.
    int fd = ::open((folder / "fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, '\0');
    // 4096-byte blocks are written until a write fails. A 1 MiB tmpfs takes about 256 of them.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    ::close(fd);
    // A full disk must be why the writing stopped. Any other error would mean the fill never
    // happened.
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
}

TEST_F(ProgramFixture, OnAFullDiskTheHookPassesAndTheServerKeepsServingWhateverBecameOfTheWritersSideFile) {
    // The store in its usual place below the data folder, which gets the small file system.
    const auto data = dir / "data";
    // With `LIRVEX_COLLAB_STORE_DIR` removed, the store goes to its default place below
    // `XDG_DATA_HOME`. That folder is "data", the folder that receives the small mount.
    const auto sideFile = data / "Lirvex" / "store" / "store.sqlite-writer.lock";
    std::filesystem::create_directories(data);
    variables.erase("LIRVEX_COLLAB_STORE_DIR");
    // A socket path where nothing listens, so no reader answers.
    variables["LIRVEX_MCP_SOCKET_PATH"] = (dir / "no-reader.sock").string();
    const std::string declareTask =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"declare_task","arguments":{"title":"t"}}})";

    struct Case {
        const char* name;
        std::function<void()> leave;  // what becomes of the side file before the disk fills up
    };
    // In the first case the side file is deleted, so it must be created again on the full disk. In
    // the second it is created again as a sparse 4096-byte file: its size is there, but its page
    // has no block yet.
    const std::vector<Case> cases{
        {"deleted, so made again", [&] { ASSERT_TRUE(std::filesystem::remove(sideFile)); }},
        {"its page left a hole by an earlier build",
         [&] {
             ASSERT_TRUE(std::filesystem::remove(sideFile));
             int fd = ::open(sideFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0) << std::strerror(errno);
             EXPECT_EQ(::ftruncate(fd, 4096), 0);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case mounts a fresh 1 MiB tmpfs in a fresh child, so each starts empty.
        auto skipped = inSmallFileSystem(data, "1m", [&] {
            {
                // The first server declares a task while space remains, which creates the store
                // and its side file. The braces end this server before the side file is changed
                // and the disk fills.
                ServerProcess server(variables, dir / "server-stderr");
                server.send(declareTask);
                auto declared = server.receive();
                ASSERT_TRUE(declared);
                ASSERT_EQ((*declared)["result"]["isError"], false) << declared->dump();
                server.closeInput();
                ASSERT_EQ(server.exitStatus(), 0);
            }
            ASSERT_NO_FATAL_FAILURE(c.leave());
            ASSERT_NO_FATAL_FAILURE(fillFileSystem(data));

            // The hook gets a `UserPromptSubmit` event on standard input. It must exit 0 and stay
            // silent, even with the disk full.
            test::BackgroundProgram::Options options;
            options.input = json{{"hook_event_name", "UserPromptSubmit"}, {"cwd", dir.path().string()}, {"session_id", "S1"}}
                                .dump();
            test::BackgroundProgram hook(LIRVEX_PROGRAM, {"hook", "codebuddy"}, variables, dir.path(), options);
            auto prompt = hook.finish();
            EXPECT_EQ(prompt.exitCode, 0);
            EXPECT_EQ(prompt.output, "");  // no reader to ask, so nothing to say
            EXPECT_EQ(prompt.error, "");

            // A new server starts on the full disk. It must still initialize, and it reports the
            // failed write as a tool error carrying SQLite's message. The ping that follows shows
            // it keeps serving.
            ServerProcess server(variables, dir / "server-stderr");
            server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
            auto initialized = server.receive();
            ASSERT_TRUE(initialized) << test::TempDir::read(dir / "server-stderr");
            EXPECT_EQ((*initialized)["result"]["protocolVersion"], "2025-06-18");
            server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
            server.send(declareTask);
            EXPECT_EQ(server.receive(), json::parse(R"({"jsonrpc":"2.0","id":2,"result":{
                "content":[{"type":"text","text":"登记写入失败：database or disk is full"}],"isError":true}})"));
            server.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
            EXPECT_EQ(server.receive(), json::parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
            server.closeInput();
            EXPECT_EQ(server.exitStatus(), 0);
        });
        // The skip comes only after the child was tried. It applies when the mount could not be
        // made, not when the checks failed.
        if (skipped) GTEST_SKIP() << "needs a 1 MiB tmpfs of its own: " << *skipped;
    }
}

}  // namespace
}  // namespace lirvex
