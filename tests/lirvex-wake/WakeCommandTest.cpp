/*
 * Tests `lirvex wake wait` two ways. Argument checks and the static helpers parseMaxSeconds,
 * defaultMaxSeconds and waitForDelivery run in-process through CommandHarness. The built program
 * runs against a ReaderProcess that answers wake.subscribe and wake.delivered as scripted. Each
 * program test gets its own TempDir and isolatedVariables, so the socket, the collab store and the
 * reader's log all live in that folder. The expected exit codes are 0 when a delivery is printed,
 * 1 for refused arguments or answers, 2 for a distrusted or refused socket, 3 for an over-long
 * reply, 4 at the deadline and 128 plus the signal when interrupted.
 */
#include "lirvex/commands/WakeCommand.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "lirvex/shared/CommandOptions.h"
#include "tests/lirvex-support/BackgroundProgram.h"
#include "tests/lirvex-support/BridgeTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace lirvex {
namespace {

using json = nlohmann::json;
using test::BackgroundProgram;
using test::ReaderProcess;
using test::TempDir;
using Strings = std::vector<std::string>;

// Compared byte for byte with standard error whenever the subcommand is missing or is not exactly
// "wait", so any change to the program's usage text must be made here too.
const std::string usage =
    "用法：lirvex wake wait [--doc <绝对路径或网址>] [--session <id>] [--provider <name>] [--max-seconds N]\n"
    "挂起等待 Lirvex 送达批注；载荷打到 stdout 后退出（进程退出即唤醒）。\n"
    "Lirvex 未运行时等待其上线（不唤起）；到期无载荷退出码 4，重新运行即重新 arm。\n";

// One argument list and the exact standard-error text its refusal must produce.
struct RefusedArguments {
    Strings arguments;
    std::string message;
};

// The cases pin the order of checks. "--bogus" with no value is reported as missing a value, not
// as unknown, so the value check comes first. "WAIT" and "--Session" show that matching is
// case-sensitive. --max-seconds refuses surrounding spaces, hex, nan, inf, an overflowing 1e400
// and the empty string.
TEST(WakeArgumentsTest, RefusesWithTheExactTextAndCodeOne) {
    const RefusedArguments cases[] = {
        {{"wake"}, usage},
        {{"wake", "WAIT"}, usage},
        {{"wake", "status"}, usage},
        {{"wake", "wait", "--session"}, "lirvex wake: --session 缺参数\n"},
        {{"wake", "wait", "--bogus"}, "lirvex wake: --bogus 缺参数\n"},
        {{"wake", "wait", "--bogus", "x"}, "lirvex wake: 未知参数 --bogus\n"},
        {{"wake", "wait", "--Session", "x"}, "lirvex wake: 未知参数 --Session\n"},
        {{"wake", "wait", "--doc", "notes/a.md"}, "lirvex wake: --doc 必须是绝对路径或 HTTP/HTTPS 地址\n"},
        {{"wake", "wait", "--doc", "ftp://example.com/a"}, "lirvex wake: --doc 必须是绝对路径或 HTTP/HTTPS 地址\n"},
        {{"wake", "wait", "--doc", "http://"}, "lirvex wake: --doc 必须是绝对路径或 HTTP/HTTPS 地址\n"},
        {{"wake", "wait", "--max-seconds", "0"}, "lirvex wake: --max-seconds 必须是正数\n"},
        {{"wake", "wait", "--max-seconds", "-5"}, "lirvex wake: --max-seconds 必须是正数\n"},
        {{"wake", "wait", "--max-seconds", "abc"}, "lirvex wake: --max-seconds 必须是正数\n"},
        {{"wake", "wait", "--max-seconds", "nan"}, "lirvex wake: --max-seconds 必须是正数\n"},
        {{"wake", "wait", "--max-seconds", "inf"}, "lirvex wake: --max-seconds 必须是正数\n"},
        {{"wake", "wait", "--max-seconds", "1e400"}, "lirvex wake: --max-seconds 必须是正数\n"},
        {{"wake", "wait", "--max-seconds", "0x10"}, "lirvex wake: --max-seconds 必须是正数\n"},
        {{"wake", "wait", "--max-seconds", " 5"}, "lirvex wake: --max-seconds 必须是正数\n"},
        {{"wake", "wait", "--max-seconds", "5 "}, "lirvex wake: --max-seconds 必须是正数\n"},
        {{"wake", "wait", "--max-seconds", ""}, "lirvex wake: --max-seconds 必须是正数\n"},
        // A value beginning with two dashes is still the option's value.
        {{"wake", "wait", "--doc", "--session"}, "lirvex wake: --doc 必须是绝对路径或 HTTP/HTTPS 地址\n"},
        // Options are checked in order: the first fault is the one reported.
        {{"wake", "wait", "--session", "s", "--max-seconds", "0", "--bogus"},
         "lirvex wake: --max-seconds 必须是正数\n"},
    };
    // Every case gets a fresh harness with all LIRVEX variables unset and the socket pointed at a
    // file that is never created. A case that slipped past the argument checks therefore could not
    // reach a reader. The last argument tags each failure.
    for (const auto& entry : cases) {
        test::CommandHarness harness;
        harness.variables.unsetAllLirvexVariables();
        harness.variables.set("LIRVEX_MCP_SOCKET_PATH", (harness.dir / "absent.sock").string());
        EXPECT_EQ(harness.run(entry.arguments), 1) << entry.arguments.back();
        EXPECT_EQ(harness.error.text(), entry.message) << entry.arguments.back();
        EXPECT_EQ(harness.output.text(), "") << entry.arguments.back();
    }
}

// Accepted forms include an exponent in either case, a leading plus and a leading or trailing dot.
// A value above 2^64 nanoseconds is held at 18446744073.709551615 s, so "1e11" returns that cap
// while "1.8e10" stays below it and is kept. "1e-400" underflows to zero and is refused, and so
// are "1,5" and a bare "1e".
TEST(WakeArgumentsTest, MaxSecondsTakesFiniteDecimalsAboveZeroHeldOnlyWhereNoWaitCanBeExpressed) {
    const std::pair<std::string, std::optional<double>> cases[] = {
        {"0.5", 0.5},
        {"1e3", 1000},
        {"1E3", 1000},
        {"+2", 2},
        {"86400", 86400},
        {"200000", 200000},
        {"1e9", 1e9},
        {"1.8e10", 1.8e10},
        // Past 2^64 nanoseconds no wait can be expressed.
        {"18446744073.709551615", 18446744073.709551615},
        {"1e11", 18446744073.709551615},
        {"5.", 5},
        {".25", 0.25},
        {"0", std::nullopt},
        {"-0.1", std::nullopt},
        {"1e-400", std::nullopt},
        {"infinity", std::nullopt},
        {"1,5", std::nullopt},
        {"1e", std::nullopt},
    };
    // The streamed text names the failing case.
    for (const auto& [text, expected] : cases) EXPECT_EQ(WakeCommand::parseMaxSeconds(text), expected) << text;
}

// 604800 is 7 × 86400, and the same week comes back for no provider, a known provider name and an
// unknown one.
TEST(WakeArgumentsTest, DefaultWaitIsAWeekWithoutAManifestValue) {
    EXPECT_EQ(WakeCommand::defaultMaxSeconds(std::nullopt), 604800);
    EXPECT_EQ(WakeCommand::defaultMaxSeconds(std::string("claude-code")), 604800);
    EXPECT_EQ(WakeCommand::defaultMaxSeconds(std::string("no-such-client")), 604800);
}

// The built program against the fake reader, each in a folder of its own.
struct WakeProgramTest : ::testing::Test {
    // A fresh folder per test that holds the reader's socket, the reader's log and the collab
    // store.
    TempDir dir;
    // Must stay declared after dir because its initializer reads dir.path(). Tests edit this map,
    // for example LIRVEX_MCP_SOCKET_PATH, before calling run.
    std::map<std::string, std::string> variables = test::isolatedVariables(dir.path());

    // The working directory is dir, which is why the subscribe request's cwd is expected to equal
    // dir.path().
    test::ProgramRun run(const Strings& arguments) {
        return test::runProgram(LIRVEX_PROGRAM, arguments, variables, dir.path());
    }

    // Reads the reader's JSON-lines log. A missing file gives an empty list because the loop never
    // runs, and a partial line would throw from json::parse.
    std::vector<json> readerEvents() const {
        std::vector<json> events;
        std::ifstream in(dir / "reader-log.jsonl");
        for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
        return events;
    }
};

// The reader answers after 100 ms with three items, only two of which carry an annotation_id,
// followed by an empty acknowledgement for wake.delivered.
TEST_F(WakeProgramTest, PrintsTheDeliveryAndAcknowledgesItsAnnotations) {
    ReaderProcess reader(
        dir.path(),
        {
            {"wake.subscribe",
             {{"delay_ms", 100},
              {"result",
               {{"text", "批注到了"},
                {"items",
                 {{{"annotation_id", "A-1"}, {"path", "/docs/a.md"}}, {{"note", "no id"}}, {{"annotation_id", "B-2"}}}},
                {"receipt", {{"token", "tok-9"}, {"expires", 1.5}}}}}}},
            {"wake.delivered", {{"result", json::object()}}},
        });
    ASSERT_TRUE(reader.ready());
    // --session is given twice and the last value, S-7, is the one sent. The doc URL is forwarded
    // unchanged, keeping the scheme's case and the explicit port.
    auto result = run({"wake", "wait", "--session", "first", "--session", "S-7", "--provider", "claude-code", "--doc",
                       "HTTPS://Example.com:443/a?b=1", "--max-seconds", "30"});
    // The delivery is reprinted with its keys in sorted order and "/" written as "\/", followed by
    // one line feed.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(
        result.output,
        "{\"items\":[{\"annotation_id\":\"A-1\",\"path\":\"\\/docs\\/a.md\"},{\"note\":\"no id\"},"
        "{\"annotation_id\":\"B-2\"}],\"receipt\":{\"expires\":1.5,\"token\":\"tok-9\"},\"text\":\"批注到了\"}\n");

    auto requests = reader.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json& subscribe = requests[0];
    EXPECT_EQ(subscribe["id"], 1);
    EXPECT_EQ(subscribe["method"], "wake.subscribe");
    // The subscribe request carries no cli_build field.
    EXPECT_FALSE(subscribe.contains("cli_build"));
    const json& params = subscribe["params"];
    EXPECT_EQ(params["cwd"], dir.path().string());
    EXPECT_EQ(params["doc_path"], "HTTPS://Example.com:443/a?b=1");
    EXPECT_EQ(params["session_id"], "S-7");
    EXPECT_EQ(params["provider"], "claude-code");
    // The test process started the program, so some ancestor is its client.
    EXPECT_TRUE(params["client_pid"].is_number_integer());
    EXPECT_TRUE(params["client_pid_started_at"].is_number());
    // The acknowledgement lists the ids in item order and skips the item without one. It repeats
    // the first id as annotation_id, returns the receipt token and names the provider as client.
    EXPECT_EQ(requests[1], json::parse(R"({"id":2,"method":"wake.delivered","params":{"annotation_ids":["A-1","B-2"],)"
                                       R"("annotation_id":"A-1","receipt_token":"tok-9","client":"claude-code"}})"));
}

// With no options the params hold only cwd and the client fields. client_pid equals this test's
// pid because the test process is the program's parent.
TEST_F(WakeProgramTest, WithoutOptionsSendsOnlyTheWorkingFolderAndTheParent) {
    ReaderProcess reader(dir.path(), {{"wake.subscribe", {{"result", {{"items", json::array()}}}}}});
    ASSERT_TRUE(reader.ready());
    auto result = run({"wake", "wait"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "{\"items\":[]}\n");
    auto requests = reader.requests();
    // An empty items list leaves nothing to acknowledge, so no wake.delivered is sent.
    ASSERT_EQ(requests.size(), 1u) << "nothing to acknowledge";
    const json& params = requests[0]["params"];
    EXPECT_EQ(params["cwd"], dir.path().string());
    EXPECT_EQ(params["client_pid"], static_cast<std::int64_t>(::getpid()));
    for (const char* key : {"doc_path", "session_id", "provider"}) EXPECT_FALSE(params.contains(key)) << key;
}

// A scripted reply paired with the standard-error text expected for it.
struct RefusedAnswer {
    json reply;
    std::string message;
};

// Each reply is a refusal with exit 1: ok false, ok given as a string, result missing, result not
// an object, and a line that is not JSON. The message quotes the raw line without its line feed.
TEST_F(WakeProgramTest, AnAnswerThatIsNotADeliveryIsARefusalQuotingTheLine) {
    const RefusedAnswer cases[] = {
        {{{"raw", "{\"id\":1,\"ok\":false,\"error\":\"不订\"}\n"}},
         "lirvex wake: 订阅被拒——{\"id\":1,\"ok\":false,\"error\":\"不订\"}\n"},
        {{{"raw", "{\"ok\":\"true\",\"result\":{}}\n"}}, "lirvex wake: 订阅被拒——{\"ok\":\"true\",\"result\":{}}\n"},
        {{{"raw", "{\"ok\":true}\n"}}, "lirvex wake: 订阅被拒——{\"ok\":true}\n"},
        {{{"raw", "{\"ok\":true,\"result\":7}\n"}}, "lirvex wake: 订阅被拒——{\"ok\":true,\"result\":7}\n"},
        {{{"raw", "not json\n"}}, "lirvex wake: 订阅被拒——not json\n"},
    };
    for (const auto& entry : cases) {
        ReaderProcess reader(dir.path(), {{"wake.subscribe", entry.reply}});
        ASSERT_TRUE(reader.ready());
        auto result = run({"wake", "wait", "--max-seconds", "30"});
        EXPECT_EQ(result.exitCode, 1) << entry.message;
        EXPECT_EQ(result.error, entry.message);
        EXPECT_EQ(result.output, "");
    }
}

// 1048577 bytes of "x" with no line feed is one byte past the 1048576-byte bound, so the reply is
// a failure with exit 3, not a refusal.
TEST_F(WakeProgramTest, AReplyOverTheLineBoundIsAFailure) {
    ReaderProcess reader(dir.path(), {{"wake.subscribe", {{"raw_repeat", "x"}, {"raw_count", 1048577}}}});
    ASSERT_TRUE(reader.ready());
    auto result = run({"wake", "wait", "--max-seconds", "30"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.error, "lirvex wake: 响应超过 1048576 字节仍未换行\n");
    EXPECT_EQ(result.output, "");
}

// A session is created in the collab store before the program runs. The reader never answers, so
// the 0.2 s wait ends silently with exit 4. Reopening the store then shows that the single session
// row recorded an observed arm maximum of at least the requested 0.2 s.
TEST_F(WakeProgramTest, NoAnswerBeforeTheDeadlineExitsFourAndRecordsTheWait) {
    auto collab = dir / "collab";
    std::string sessionID;
    {
        // This store is destroyed at the closing brace, before the program opens the same collab
        // folder.
        CollabStore store(collab, CollabStoreRole::cliAppend, sessionIsAlive);
        sessionID = store
                        .resolveSession({.provider = "claude-code",
                                         .vendorSessionID = std::string("vendor-1"),
                                         .cwd = "/w",
                                         .lifecycle = std::string("idle"),
                                         .at = 1000})
                        .sessionID;
    }
    ReaderProcess reader(dir.path(), {{"wake.subscribe", {{"never", true}}}});
    ASSERT_TRUE(reader.ready());
    auto result = run({"wake", "wait", "--session", sessionID, "--max-seconds", "0.2"});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.output, "");

    CollabStore store(collab, CollabStoreRole::cliAppend, sessionIsAlive);
    auto rows = store.sessions(0);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].armMaxObserved.has_value());
    EXPECT_GE(*rows[0].armMaxObserved, 0.2);
}

// With no socket file at all, the notice is printed once and the program keeps waiting until its
// 1.5 s deadline, then exits 4.
TEST_F(WakeProgramTest, WithoutAReaderAnnouncesTheWaitOnceAndExitsFour) {
    auto result = run({"wake", "wait", "--max-seconds", "1.5"});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.error, "lirvex wake: Lirvex 未运行，等待其上线（不唤起 app）\n");
    EXPECT_EQ(result.output, "");
}

// An empty regular file sits where the socket should be. Connecting fails and is retried with no
// message, unlike the missing-socket case, and the wait still ends with exit 4.
TEST_F(WakeProgramTest, ASocketNobodyListensOnIsRetriedSilently) {
    dir.write("mcp.sock", "");
    auto result = run({"wake", "wait", "--max-seconds", "1.2"});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.error, "");
}

// The reply script is a list: the first subscribe is closed after 50 ms and the second is
// answered. The program prints the quit notice once, subscribes again and prints the second
// result. The two requests are identical, so the id does not advance between passes.
TEST_F(WakeProgramTest, AReaderThatQuitsIsSubscribedToAgainOnceBack) {
    ReaderProcess reader(
        dir.path(), {{"wake.subscribe", json::array({{{"close", true}, {"delay_ms", 50}}, {{"result", {{"n", 2}}}}})}});
    ASSERT_TRUE(reader.ready());
    auto result = run({"wake", "wait", "--max-seconds", "30"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.error, "lirvex wake: Lirvex 已退出，订阅失效；等待其重新上线后重新订阅\n");
    EXPECT_EQ(result.output, "{\"n\":2}\n");
    auto requests = reader.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], requests[1]) << "every pass sends the same request";
}

TEST_F(WakeProgramTest, AReaderThatQuitsForGoodEndsTheWaitAtTheDeadline) {
    // Held in a unique_ptr so reset() can stop the reader in the middle of the program's wait.
    auto reader = std::make_unique<ReaderProcess>(dir.path(), json{{"wake.subscribe", {{"never", true}}}});
    ASSERT_TRUE(reader->ready());
    BackgroundProgram program(LIRVEX_PROGRAM, {"wake", "wait", "--max-seconds", "2.5"}, variables, dir.path(), {});
    // Waiting for the single logged subscribe ensures the reader quits only after the subscription
    // was made.
    ASSERT_TRUE(test::eventually([&] { return reader->requests().size() == 1; }));
    reader.reset();
    auto result = program.finish();
    EXPECT_EQ(result.exitCode, 4);
    // The quit message stands for the waiting notice too: it is not repeated.
    EXPECT_EQ(result.error, "lirvex wake: Lirvex 已退出，订阅失效；等待其重新上线后重新订阅\n");
    EXPECT_EQ(result.output, "");
}

TEST_F(WakeProgramTest, ASocketThatRefusesThisUserExitsTwo) {
    // Permission bits do not bind the superuser, so a privileged test run waits as "nobody": in a
    // folder nobody can reach, with a program nobody can run (the build may lie in a closed folder).
    const bool asNobody = ::geteuid() == 0;
    // Holds the place nobody can reach, used only when the test runs as root.
    std::optional<TempDir> theirs;
    std::filesystem::path folder = dir.path(), program = LIRVEX_PROGRAM;
    if (asNobody) {
        const auto place = test::placeForNobody();
        // With no such place on this machine the privileged variant cannot run.
        if (!place) GTEST_SKIP() << test::noPlaceForNobody;
        theirs.emplace(*place);
        folder = theirs->path();
        program = test::programForNobody(LIRVEX_PROGRAM, folder);
    }
    ReaderProcess reader(folder, {{"wake.subscribe", {{"never", true}}}});
    ASSERT_TRUE(reader.ready());
    ::chmod((folder / "mcp.sock").c_str(), 0000);
    const auto values = test::isolatedVariables(folder);
    BackgroundProgram::Options options;
    options.asNobody = asNobody;
    if (asNobody) {
        // The folder is the waiting user's own, so only the socket's mode turns them away.
        ASSERT_EQ(::chown(folder.c_str(), test::nobodyUser, test::nobodyGroup), 0);
        ::chmod((folder / "home").c_str(), 0777);
    }
    BackgroundProgram waiting(program, {"wake", "wait", "--max-seconds", "5"}, values, folder, options);
    auto result = waiting.finish();
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.error, "lirvex wake: 桥 socket 拒绝连接：mcp.sock 仅允许启动 Lirvex 的同一用户访问\n");
    EXPECT_EQ(result.output, "");
}

// Called in-process with no doc, session or provider. The wait of 1.8e10 s must end with the reply
// that arrives after 100 ms, returning delivered and printing the empty items.
TEST_F(WakeProgramTest, AWaitOfCenturiesIsWaitedForAndTheDeliveryTaken) {
    ReaderProcess reader(dir.path(), {{"wake.subscribe", {{"delay_ms", 100}, {"result", {{"items", json::array()}}}}}});
    ASSERT_TRUE(reader.ready());
    test::CommandHarness harness;
    harness.variables.unsetAllLirvexVariables();
    harness.variables.set("LIRVEX_MCP_SOCKET_PATH", reader.socketPath().string());
    auto environment = harness.environment();
    // 1.8e10 s (about 570 years) is more nanoseconds than the steady clock's count holds: the wait
    // must still end with the reader's answer, not at a deadline that overflowed into the past.
    EXPECT_EQ(WakeCommand::waitForDelivery(std::nullopt, std::nullopt, std::nullopt, 1.8e10, environment),
              WakeCommand::delivered);
    EXPECT_EQ(harness.output.text(), "{\"items\":[]}\n");
    EXPECT_EQ(harness.error.text(), "");
}

// The reply nests 200,000 arrays. The refusal reports the 512-level bound instead of quoting the
// line and exits 1.
TEST_F(WakeProgramTest, AReplyNestedTooDeeplyIsARefusalWithoutItsBrackets) {
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    ReaderProcess reader(dir.path(),
                         {{"wake.subscribe", {{"raw", "{\"id\":1,\"ok\":true,\"result\":{\"items\":" + deep + "}}\n"}}}});
    ASSERT_TRUE(reader.ready());
    auto result = run({"wake", "wait", "--max-seconds", "30"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.error, "lirvex wake: 订阅被拒——响应 JSON 嵌套超过 512 层\n");
    EXPECT_EQ(result.output, "");
}

// The reader is started before the folder's mode is opened up, so the socket exists throughout.
TEST_F(WakeProgramTest, ASocketInAFolderOthersMayWriteInIsNeverSpokenTo) {
    auto folder = dir / "shared";
    std::filesystem::create_directories(folder);
    ReaderProcess reader(folder, {{"wake.subscribe", {{"result", {{"items", json::array()}}}}}});
    ASSERT_TRUE(reader.ready());
    variables["LIRVEX_MCP_SOCKET_PATH"] = reader.socketPath().string();
    // Opened up after the reader started: anyone could have put this socket there.
    for (mode_t mode : {0777, 0770, 0722}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        auto result = run({"wake", "wait", "--max-seconds", "5"});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.error, "lirvex wake: 桥 socket 不可信：所在文件夹 " + folder.string() +
                                    " 不归当前用户所有或其他用户可写，拒绝连接\n");
        EXPECT_EQ(result.output, "");
    }
    EXPECT_TRUE(reader.requests().empty()) << "nothing was sent";
}

// As another user: a reader run by "nobody" through setpriv, its socket then moved into a folder
// of this user's own, so only the server's credentials can tell.
TEST_F(WakeProgramTest, AServerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    // A second user is only available when the test runs as root.
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs a test running as root (setpriv to nobody)";
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no /usr/bin/setpriv";
    const auto place = test::placeForNobody();
    if (!place) GTEST_SKIP() << test::noPlaceForNobody;
    // The base folder is opened to 0755 so that nobody can pass through it to reach "theirs".
    TempDir base(*place);
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    auto theirs = base / "theirs";
    std::filesystem::create_directories(theirs);
    // 65534 is the uid and gid this test expects for nobody. It appears again in the expected
    // message.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    // The reader runs as nobody through setpriv, so its socket belongs to that user.
    ReaderProcess reader(theirs, {{"wake.subscribe", {{"result", {{"items", json::array()}}}}}},
                         {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    if (!reader.ready()) GTEST_SKIP() << "the reader cannot run as nobody here (a folder above it is closed)";
    // Their own socket in their own folder: the folder is not this user's.
    variables["LIRVEX_MCP_SOCKET_PATH"] = reader.socketPath().string();
    // The first refusal comes from the folder check, because "theirs" is owned by another user.
    auto inTheirFolder = run({"wake", "wait", "--max-seconds", "5"});
    EXPECT_EQ(inTheirFolder.exitCode, 2);
    EXPECT_EQ(inTheirFolder.error, "lirvex wake: 桥 socket 不可信：所在文件夹 " + theirs.string() +
                                       " 不归当前用户所有或其他用户可写，拒绝连接\n");

    auto ours = base / "ours";
    std::filesystem::create_directories(ours);
    ASSERT_EQ(::chmod(ours.c_str(), 0700), 0);
    // Moving the socket into this user's own 0700 folder passes the folder check. The remaining
    // refusal can only come from checking who the listening server is, and the message names uid
    // 65534.
    ASSERT_EQ(::rename(reader.socketPath().c_str(), (ours / "mcp.sock").c_str()), 0);
    variables["LIRVEX_MCP_SOCKET_PATH"] = (ours / "mcp.sock").string();
    auto result = run({"wake", "wait", "--max-seconds", "5"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.error, "lirvex wake: 桥 socket 不可信：mcp.sock 由另一用户（uid 65534）提供，拒绝连接\n");
    EXPECT_EQ(result.output, "");
    // `open` applies the same server check but reports it under its own exit code, 3.
    auto opened = run({"open", "/a.md", "--json"});
    EXPECT_EQ(opened.exitCode, 3);
    EXPECT_EQ(opened.error, "lirvex open: 桥 socket 不可信：mcp.sock 由另一用户（uid 65534）提供，拒绝连接\n");
    // Neither command sent anything to the other user's reader.
    EXPECT_TRUE(reader.requests().empty()) << "nothing was sent";
}

// For each signal: the reader never answers and the program is sent the signal once its single
// subscribe has been logged. It must end by that signal, report 128 plus its number, print nothing
// on stdout and leave a disconnect event in the reader's log.
TEST_F(WakeProgramTest, InterruptAndTerminateEndTheWaitAndCloseTheSubscription) {
    for (int signal : {SIGINT, SIGTERM}) {
        ReaderProcess reader(dir.path(), {{"wake.subscribe", {{"never", true}}}});
        ASSERT_TRUE(reader.ready());
        BackgroundProgram::Options options;
        // The background program is started with ignoreInterrupt set in its options.
        options.ignoreInterrupt = true;
        BackgroundProgram program(LIRVEX_PROGRAM, {"wake", "wait", "--max-seconds", "600"}, variables, dir.path(),
                                  options);
        ASSERT_TRUE(test::eventually([&] { return reader.requests().size() == 1; }));
        ::kill(program.pid(), signal);
        auto result = program.finish();
        EXPECT_TRUE(program.endedBySignal()) << signal;
        EXPECT_EQ(result.exitCode, 128 + signal);
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(test::eventually([&] {
            for (const auto& event : readerEvents()) {
                if (event["event"] == "disconnect") return true;
            }
            return false;
        })) << signal;
        // The log is removed after each pass so the next signal's check cannot match the
        // disconnect from the pass before.
        std::filesystem::remove(dir / "reader-log.jsonl");
    }
}

}  // namespace
}  // namespace lirvex
