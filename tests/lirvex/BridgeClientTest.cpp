/*
 * Drives BridgeClient against test reader processes on Unix sockets. It checks how the
 * configuration is read from environment variables, how each kind of reply line becomes a result
 * or a typed error, why a connection failed, and when the app is launched. Each test builds a
 * Configuration through quick and sends one request through call, which folds every exception into
 * an Outcome. It then compares that outcome with the requests the reader recorded. Launch tests
 * point LIRVEX_APP_PATH at script bundles that log their arguments to a file, so a launch is seen
 * by waiting for that file.
 */
#include "lirvex/shared/BridgeClient.h"
#include "lirvex/shared/BridgeConnection.h"
#include "lirvex/shared/BuildStamp.h"
#include "lirvex/shared/CommandSupport.h"
#include "tests/lirvex-support/BridgeTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace lirvex {
namespace {

using json = nlohmann::json;
using BridgeClient::Configuration;

// Builds an environment holding only the given variables, with the root as working directory. Both
// output and error point at one static CapturedChannel, so every environment returned here shares
// the same sink.
CommandEnvironment environmentWith(const std::map<std::string, std::string>& variables) {
    static CapturedChannel sink;
    CommandEnvironment environment;
    environment.output = &sink;
    environment.error = &sink;
    environment.variables = variables;
    environment.workingDirectory = "/";
    return environment;
}

// What one call ended with: the result, or the kind of error and its message.
struct Outcome {
    std::string kind;  // "result", "semantic", "bridge", "timeout", "other"
    json result;
    std::string message;
};

// Sends method with the fixed params {"k":"v/w"} and turns each exception type into its kind. The
// first matching handler wins, so std::exception comes last or it would swallow the specific error
// types.
Outcome call(const std::string& method, const Configuration& configuration,
             const CommandEnvironment& environment = environmentWith({})) {
    try {
        return {"result", BridgeClient::send(method, {{"k", "v/w"}}, configuration, environment), ""};
    } catch (const BridgeClient::SemanticError& error) {
        return {"semantic", nullptr, error.what()};
    } catch (const BridgeClient::BridgeError& error) {
        return {"bridge", nullptr, error.what()};
    } catch (const BridgeConnection::TimeoutError& error) {
        return {"timeout", nullptr, error.what()};
    } catch (const std::exception& error) {
        return {"other", nullptr, error.what()};
    }
}

// A reader that answers is given far longer than a loaded machine can delay an answer; one that
// never answers is given half a second, which load can only lengthen, never cut short.
constexpr double answerLimitSeconds = 120;
// The no-answer case expects this limit to appear as 0.5s in the timeout message.
constexpr double silenceLimitSeconds = 0.5;

// Launching is off, so a failure never starts an app. Both limits are the answer limit, and two
// attempts by default is why failing reply cases expect two requests.
Configuration quick(const std::string& socketPath, std::int64_t attempts = 2) {
    return {.socketPath = socketPath, .retryAttempts = attempts, .connectTimeout = answerLimitSeconds,
            .responseTimeout = answerLimitSeconds, .launchesApp = false};
}

TEST(BridgeClientConfigurationTest, ReadsTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> variables;
        Configuration expected;
    };
    // The expected socket path comes from defaultSocketURL, so the cases don't depend on the
    // machine.
    std::string fallback = defaultSocketURL().string();
    // Builds an expected configuration from the defaults with only the socket path fixed, then
    // applies one change.
    auto defaults = [&](auto change) {
        Configuration configuration{.socketPath = fallback};
        change(configuration);
        return configuration;
    };
    auto same = [](Configuration&) {};
    // Retry attempts accept a leading plus and clamp negatives to 0, but reject empty text,
    // letters, spaces, doubled signs and 9223372036854775808, one past the int64 maximum. Timeouts
    // accept decimal, exponent and hex float forms and cap at 3600. They reject suffixes, leading
    // spaces, nan, infinities, and a zero or negative response timeout. An empty or tilde socket
    // path is kept as written, and LIRVEX_MCP_NO_LAUNCH turns launching off even when empty or
    // "0".
    const Case cases[] = {
        {{}, defaults(same)},
        {{{"LIRVEX_MCP_SOCKET_PATH", ""}}, defaults([](auto& c) { c.socketPath = ""; })},
        {{{"LIRVEX_MCP_SOCKET_PATH", "~/s.sock"}}, defaults([](auto& c) { c.socketPath = "~/s.sock"; })},
        {{{"LIRVEX_MCP_RETRY_ATTEMPTS", "abc"}}, defaults(same)},
        {{{"LIRVEX_MCP_RETRY_ATTEMPTS", ""}}, defaults(same)},
        {{{"LIRVEX_MCP_RETRY_ATTEMPTS", "+5"}}, defaults([](auto& c) { c.retryAttempts = 5; })},
        {{{"LIRVEX_MCP_RETRY_ATTEMPTS", "0"}}, defaults([](auto& c) { c.retryAttempts = 0; })},
        {{{"LIRVEX_MCP_RETRY_ATTEMPTS", "-3"}}, defaults([](auto& c) { c.retryAttempts = 0; })},
        {{{"LIRVEX_MCP_RETRY_ATTEMPTS", "+-3"}}, defaults(same)},
        {{{"LIRVEX_MCP_RETRY_ATTEMPTS", " 3"}}, defaults(same)},
        {{{"LIRVEX_MCP_RETRY_ATTEMPTS", "9223372036854775808"}}, defaults(same)},
        {{{"LIRVEX_MCP_CONNECT_TIMEOUT_SECONDS", " 5"}}, defaults(same)},
        {{{"LIRVEX_MCP_CONNECT_TIMEOUT_SECONDS", "5"}}, defaults([](auto& c) { c.connectTimeout = 5; })},
        {{{"LIRVEX_MCP_CONNECT_TIMEOUT_SECONDS", "0x1p-1"}}, defaults([](auto& c) { c.connectTimeout = 0.5; })},
        {{{"LIRVEX_MCP_CONNECT_TIMEOUT_SECONDS", "2.5s"}}, defaults(same)},
        {{{"LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", "1e-1"}}, defaults([](auto& c) { c.responseTimeout = 0.1; })},
        {{{"LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", "nan"}}, defaults(same)},
        {{{"LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", "-inf"}}, defaults(same)},
        {{{"LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", "infinity"}}, defaults(same)},
        {{{"LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", "-2"}}, defaults(same)},
        {{{"LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", "0"}}, defaults(same)},
        {{{"LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", "1e300"}}, defaults([](auto& c) { c.responseTimeout = 3600; })},
        {{{"LIRVEX_MCP_NO_LAUNCH", ""}}, defaults([](auto& c) { c.launchesApp = false; })},
        {{{"LIRVEX_MCP_NO_LAUNCH", "0"}}, defaults([](auto& c) { c.launchesApp = false; })},
    };
    for (const auto& testCase : cases) {
        // Each case starts from an environment holding only its own variables, so every unset
        // variable takes its default.
        auto got = Configuration::fromEnvironment(environmentWith(testCase.variables));
        // The variables, dumped as JSON, label each failure because the cases carry no names.
        auto label = json(testCase.variables).dump();
        EXPECT_EQ(got.socketPath, testCase.expected.socketPath) << label;
        EXPECT_EQ(got.retryAttempts, testCase.expected.retryAttempts) << label;
        EXPECT_EQ(got.connectTimeout, testCase.expected.connectTimeout) << label;
        EXPECT_EQ(got.responseTimeout, testCase.expected.responseTimeout) << label;
        EXPECT_EQ(got.launchesApp, testCase.expected.launchesApp) << label;
    }
}

TEST(BridgeClientTest, TurnsEachKindOfReplyIntoAResultOrItsError) {
    // The text expected under "recovery" when get_capabilities reports version_mismatch.
    const std::string recovery = "Lirvex 与 lirvex mcp 不是同一份构建：重启 agent 会话让客户端重新拉起 lirvex mcp，"
                                 "或重跑 `lirvex install <client>`。";
    struct Case {
        const char* name;
        std::string method;
        json reply;
        Outcome expected;
        std::size_t requests;  // exchanges made with two attempts allowed
        double responseTimeout = answerLimitSeconds;
    };
    // Wraps a literal reply line ending in a newline, used for malformed, partial or odd replies.
    auto raw = [](const char* line) { return json{{"raw", std::string(line) + "\n"}}; };
    // A missing or non-object result becomes an empty object. Empty warnings vanish, and non-empty
    // ones join the result. version_mismatch marks only get_capabilities as degraded, with the
    // recovery text. An ok that is false or not a boolean is a semantic error with the fallback
    // text. Semantic errors and timeouts make one request, while unparsable, cut-off or overlong
    // replies are bridge errors that use both attempts.
    const Case cases[] = {
        {"result", "m", {{"result", {{"a", 1}}}}, {"result", {{"a", 1}}, ""}, 1},
        {"ok without result", "m", raw(R"({"id":1,"ok":true})"), {"result", json::object(), ""}, 1},
        {"result not an object", "m", raw(R"({"id":1,"ok":true,"result":[1]})"), {"result", json::object(), ""}, 1},
        {"empty warnings dropped", "m", raw(R"({"id":1,"ok":true,"result":{},"warnings":[]})"),
         {"result", json::object(), ""}, 1},
        {"warnings passed on", "m", raw(R"({"id":1,"ok":true,"result":{"a":1},"warnings":["w"]})"),
         {"result", {{"a", 1}, {"warnings", {"w"}}}, ""}, 1},
        {"mismatch on another method only passed on", "open",
         raw(R"({"id":1,"ok":true,"result":{},"warnings":["version_mismatch"]})"),
         {"result", {{"warnings", {"version_mismatch"}}}, ""}, 1},
        {"capabilities degraded", "get_capabilities",
         raw(R"({"id":1,"ok":true,"result":{"actions":[]},"warnings":["x","version_mismatch"]})"),
         {"result",
          {{"actions", json::array()},
           {"warnings", {"x", "version_mismatch"}},
           {"status", "degraded"},
           {"recovery", recovery}},
          ""},
         1},
        {"refusal", "m", {{"error", "X"}}, {"semantic", nullptr, "X"}, 1},
        {"refusal without text", "m", raw(R"({"id":1,"ok":false})"), {"semantic", nullptr, "未知错误"}, 1},
        {"ok not a boolean", "m", raw(R"({"id":1,"ok":1,"result":{}})"), {"semantic", nullptr, "未知错误"}, 1},
        {"no answer", "m", {{"never", true}}, {"timeout", nullptr, "等待响应超时（0.5s）"}, 1, silenceLimitSeconds},
        {"empty line", "m", raw(""), {"bridge", nullptr, "连不上 Lirvex.app（响应不是合法 JSON）"}, 2},
        {"array", "m", raw("[1]"), {"bridge", nullptr, "连不上 Lirvex.app（响应不是合法 JSON）"}, 2},
        {"closed before a line", "m", {{"raw", "{\"ok\":"}, {"close", true}},
         {"bridge", nullptr, "连不上 Lirvex.app（连接中断）"}, 2},
        {"line over the frame limit", "m", {{"raw_repeat", "x"}, {"raw_count", 1048577}},
         {"bridge", nullptr, "连不上 Lirvex.app（响应超过 1048576 字节仍未换行）"}, 2},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::TempDir dir;
        // A fresh folder and reader for each case, so the request log holds only this case's
        // exchanges.
        test::ReaderProcess reader(dir.path(), {{testCase.method, testCase.reply}});
        ASSERT_TRUE(reader.ready());
        auto configuration = quick(reader.socketPath());
        // Only the no-answer case shortens the response timeout; the others keep the answer limit.
        configuration.responseTimeout = testCase.responseTimeout;
        auto outcome = call(testCase.method, configuration);
        EXPECT_EQ(outcome.kind, testCase.expected.kind);
        EXPECT_EQ(outcome.message, testCase.expected.message);
        EXPECT_EQ(outcome.result, testCase.expected.result);
        auto requests = reader.requests();
        ASSERT_EQ(requests.size(), testCase.requests);
        // Without a build stamp for the running program, the first request must be exactly id,
        // method and params; otherwise its exact shape is not checked.
        if (!BuildStamp::current()) {
            EXPECT_EQ(requests.front(), (json{{"id", 1}, {"method", testCase.method}, {"params", {{"k", "v/w"}}}}));
        }
    }
}

TEST(BridgeClientTest, ReportsWhyNoReaderWasReached) {
    test::TempDir dir;
    auto regularFile = dir.write("plain", "not a socket");
    auto missing = (dir / "missing.sock").string();
    // Builds a socket path of exactly the given byte count inside dir by padding with 'p' between
    // the folder and the 5-byte ".sock". For 104 that is 104 minus the folder's length minus 5
    // padding bytes.
    auto pathOf = [&](std::size_t bytes) {
        std::string path = (dir / "").string();
        return path + std::string(bytes - path.size() - 5, 'p') + ".sock";
    };
    struct Case {
        std::string path;
        std::int64_t attempts;
        std::string message;
    };
    // Zero attempts fails without trying, and a regular file refuses the connection. A 103-byte
    // path is still tried and found missing. Paths of 104 bytes or more fail the length check
    // whatever the attempt count.
    const Case cases[] = {
        {missing, 0, "连不上 Lirvex.app（未尝试）"},
        {missing, 1, "连不上 Lirvex.app（No such file or directory）"},
        {regularFile.string(), 2, "连不上 Lirvex.app（Connection refused）"},
        {pathOf(103), 1, "连不上 Lirvex.app（No such file or directory）"},
        {pathOf(104), 3, "桥 socket 路径过长（104 字节 ≥ 104）：" + pathOf(104)},
        {pathOf(120), 3, "桥 socket 路径过长（120 字节 ≥ 104）：" + pathOf(120)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path);
        // quick turns launching off, so none of these failures starts an app.
        auto outcome = call("m", quick(testCase.path, testCase.attempts));
        EXPECT_EQ(outcome.kind, "bridge");
        EXPECT_EQ(outcome.message, testCase.message);
    }
}

// A background launch happens once, right after the first failure, and never with launching off.
TEST(BridgeClientTest, LaunchesTheReaderOnceAfterTheFirstFailure) {
    test::TempDir dir;
    auto record = dir / "launches.txt";
    // The bundle's script appends each argument it gets, one per line, to the record, which shows
    // whether and how it was launched.
    auto bundle = test::writeScriptBundle(dir / "apps", "printf '%s\\n' \"$@\" >> '" + record.string() + "'");
    auto environment = environmentWith({{"LIRVEX_APP_PATH", bundle.string()}});
    auto configuration = quick((dir / "missing.sock").string(), 3);

    configuration.launchesApp = false;
    // With launching off, the connection error is reported and no record file ever appears.
    EXPECT_EQ(call("m", configuration, environment).message, "连不上 Lirvex.app（No such file or directory）");
    EXPECT_FALSE(std::filesystem::exists(record));

    configuration.launchesApp = true;
    // The call still fails with the connection error, since this script never serves the socket.
    EXPECT_EQ(call("m", configuration, environment).message, "连不上 Lirvex.app（No such file or directory）");
    // The launch is not awaited by the client; the wait here is bounded only against a broken build.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One line means one launch across three attempts, with the background-service flag as its
    // only argument.
    EXPECT_EQ(test::TempDir::read(record), "--lirvex-background-service\n");

    auto nowhere = environmentWith({{"LIRVEX_APP_PATH", (dir / "none.app").string()}});
    // A bundle path that doesn't exist replaces the connection error with the cannot-find-app
    // error.
    EXPECT_EQ(call("m", configuration, nowhere).message, "找不到可启动的 Lirvex.app");
}

TEST(BridgeClientTest, ReachesAReaderThatTheLaunchStarted) {
    test::TempDir dir;
    auto launches = dir / "launches.txt";
    // Script for the fake reader: it serves m on mcp.sock, logs its launch arguments, outlives the
    // process that launched it, and quits after 8000 ms.
    json script = {{"socket", (dir / "mcp.sock").string()},
                   {"launch_log", launches.string()},
                   {"outlive_parent", true},
                   {"exit_after_ms", 8000},
                   {"methods", {{"m", {{"result", {{"served", true}}}}}}}};
    auto scriptFile = dir.write("script.json", script.dump());
    // The bundle execs the fake reader with the launch arguments followed by the script file,
    // which is why the log holds both.
    auto bundle = test::writeScriptBundle(dir / "apps", "exec '" + std::string(LIRVEX_FAKE_READER) + "' \"$@\" '" +
                                                            scriptFile.string() + "'");
    // Twenty attempts give the launched reader time to create its socket before the client gives
    // up.
    auto configuration = quick((dir / "mcp.sock").string(), 20);
    configuration.launchesApp = true;
    auto outcome = call("m", configuration, environmentWith({{"LIRVEX_APP_PATH", bundle.string()}}));
    EXPECT_EQ(outcome.kind, "result") << outcome.message;
    EXPECT_EQ(outcome.result, (json{{"served", true}}));
    EXPECT_EQ(test::TempDir::read(launches), "--lirvex-background-service " + scriptFile.string() + "\n");
}

// The socket file and its folder belong to the user who started the reader; anyone else is told so.
TEST(BridgeClientTest, TellsAnotherUserThatTheSocketRefusedThem) {
    // Changing to another uid needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    // Where the other user can reach the socket, so that only its mode turns them away.
    const auto place = test::placeForNobody();
    if (!place) GTEST_SKIP() << test::noPlaceForNobody;
    test::TempDir dir(*place);
    test::ReaderProcess reader(dir.path(), {{"m", {{"result", json::object()}}}});
    ASSERT_TRUE(reader.ready());
    // The folder is the other user's own, so only the socket's mode turns them away.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The child takes uid and gid 65534 and writes the call's error message into the pipe. setgid
    // must come first because after setuid the process could no longer change its group.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string message = "no uid change";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) message = call("m", quick(reader.socketPath())).message;
        (void)!::write(pipeEnds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string message;
    char buffer[512];
    // Reads until the child's end closes at exit. The parent closed its own write end first, or
    // read would never see end of file.
    for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, count);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(message, "桥 socket 拒绝连接：mcp.sock 仅允许启动 Lirvex 的同一用户访问");
    // The refused user's attempt leaves no request in the reader's log.
    EXPECT_TRUE(reader.requests().empty());
}

}  // namespace
}  // namespace lirvex
