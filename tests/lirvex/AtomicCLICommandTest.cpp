/*
 * Tests the commands `open`, `review` and `export`. Argument refusals and usage text never reach a
 * reader. Arguments become open_document, review_document or export_document params, and results
 * are summarised in one line. Each reader outcome maps to an exit code, a standard-error line and,
 * with --json or --machine, a JSON line on stdout. Most cases run in-process through a fixture
 * whose socket variable points at a missing file until startReader points it at a fresh
 * ReaderProcess. The last test runs the built program.
 */
#include "LirvexCore/foundation/UUID.h"
#include "lirvex/commands/AtomicCLICommand.h"
#include "tests/lirvex-support/BridgeTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

using json = nlohmann::json;

// A reader that answers is given far longer than a loaded machine can delay an answer; one that
// never answers is given half a second, which load can only lengthen, never cut short.
constexpr const char* answerLimitVariable = "120";
// The timeout message repeats this value as "0.5s", so changing it means changing the expected
// messages too.
constexpr const char* silenceLimitVariable = "0.5";

// A command run in-process against a reader that answers or not at all.
class AtomicCommandTest : public ::testing::Test {
protected:
    // The default points at a missing socket, with one attempt, no launching and a 120 s answer
    // limit. A test without a reader therefore fails at once with the system's "No such file"
    // error.
    AtomicCommandTest() {
        harness.variables.set("LIRVEX_MCP_SOCKET_PATH", (harness.dir / "missing.sock").string());
        harness.variables.set("LIRVEX_MCP_RETRY_ATTEMPTS", "1");
        harness.variables.set("LIRVEX_MCP_NO_LAUNCH", "1");
        harness.variables.set("LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", answerLimitVariable);
    }

    // Each reader gets its own numbered subfolder so successive readers never share a socket path,
    // and the socket variable is repointed at it. The reader lives only as long as the caller
    // holds the returned pointer.
    std::unique_ptr<test::ReaderProcess> startReader(const json& methods) {
        auto folder = harness.dir / ("reader-" + std::to_string(++readers_));
        std::filesystem::create_directories(folder);
        auto reader = std::make_unique<test::ReaderProcess>(folder, methods);
        harness.variables.set("LIRVEX_MCP_SOCKET_PATH", reader->socketPath().string());
        return reader;
    }

    // Runs the command with fresh captured output.
    int run(const std::vector<std::string>& arguments) {
        // Clearing the captured writes makes text() reflect this run only.
        harness.output.writes.clear();
        harness.error.writes.clear();
        return harness.run(arguments);
    }

    test::CommandHarness harness;

private:
    // Incremented before use, so the first folder is reader-1.
    int readers_ = 0;
};

// The expected machine failure line: keys in alphabetical order, contract_version 2, status
// "failed" and a line feed. The message is spliced in unescaped, so it fits only messages without
// quotes or backslashes.
std::string failureLine(const std::string& code, const std::string& message) {
    return R"({"code":")" + code + R"(","contract_version":2,"message":")" + message + R"(","status":"failed"})" "\n";
}

TEST_F(AtomicCommandTest, RejectsBadArgumentsBeforeAskingTheReader) {
    std::vector<std::string> many = {"open"};
    // 21 paths, one past the 20 the message allows.
    for (int i = 0; i < 21; ++i) many.push_back("/f" + std::to_string(i));
    const std::string pathCount = "需要 1–20 个文件路径；运行 lirvex open --help 查看用法。";
    const std::string onePath = "需要且只接受一个 Markdown 路径。";
    const std::string line = "--line 必须是正整数。";
    const std::string start = "--start-line 是必填正整数。";
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"open"}, pathCount},
        {many, pathCount},
        {{"open", "/a", "/b", "--line", "3"}, "批量打开不接受 --line 或 --heading，请单独定位文件。"},
        {{"open", "/a", "/b", "--heading", "H"}, "批量打开不接受 --line 或 --heading，请单独定位文件。"},
        {{"open", "/a", "--line", "0"}, line},
        {{"open", "/a", "--line", "-4"}, line},
        {{"open", "/a", "--line", "x"}, line},
        {{"open", "/a", "--line", ""}, line},
        {{"open", "/a", "--heading", "  "}, "--heading 不能为空。"},
        {{"open", "/a", "--line"}, "参数缺值或重复：--line"},
        {{"open", "/a", "--line", "1", "--line", "2"}, "参数缺值或重复：--line"},
        {{"open", "/a", "--start-line", "1"}, "未知参数：--start-line"},
        {{"open", "/a", "-"}, "未知参数：-"},
        {{"review"}, onePath},
        {{"review", "/a.md", "/b.md", "--start-line", "1"}, onePath},
        {{"review", "/a.md"}, start},
        {{"review", "/a.md", "--start-line", "0"}, start},
        {{"review", "/a.md", "--start-line", "5", "--end-line", "4"}, "--end-line 必须不早于 --start-line。"},
        {{"export", "/a.md"}, "缺少 --output <文件.pdf>。"},
        {{"export", "/a.md", "--output", "/o.pdf.txt"}, "--output 必须以 .pdf 结尾。"},
        {{"export", "--output", "/o.pdf"}, onePath},
    };
    // Each case is run twice, as given and with --json. Both must exit 2 with the same
    // standard-error line, and the --json run also prints an invalid_request failure line.
    for (const auto& testCase : cases) {
        for (bool machine : {false, true}) {
            auto arguments = testCase.arguments;
            // --json is placed right after the command name, ahead of the paths, so the option is
            // accepted before positional arguments.
            if (machine) arguments.insert(arguments.begin() + 1, "--json");
            SCOPED_TRACE(json(arguments).dump());
            EXPECT_EQ(run(arguments), 2);
            EXPECT_EQ(harness.error.text(), "lirvex " + arguments.front() + ": " + testCase.message + "\n");
            EXPECT_EQ(harness.output.text(), machine ? failureLine("invalid_request", testCase.message) : "");
        }
    }
}

// --help is honoured even where an option is waiting for its value ("--note --help"), unlike
// wake's --doc, which takes "--session" as its value. Usage goes to stdout with exit 0.
TEST_F(AtomicCommandTest, PrintsUsageWithoutAskingTheReader) {
    const std::string exits = "退出码：0 成功；1 动作失败；2 参数错误；3 App 不可用；4 超时；5 不支持。\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string usage;
    };
    const Case cases[] = {
        {{"open", "--json", "-h"},
         "用法：lirvex open <主文件> [附件...] [--json]\n单文件可用 --line N 或 --heading 标题定位，行号优先。\n"
         "文件写完后调用；每窗最多两份，不抢焦点。成功表示 App 已接纳文档或完成定位。\n" + exits},
        {{"review", "/a.md", "--note", "--help"},
         "用法：lirvex review <Markdown> --start-line N [--end-line N] [--note 文本] [--expected-version V] [--json]\n"
         "创建只读审阅任务；不会改写、导出或发送文档。\n" + exits},
        {{"export", "-h"},
         "用法：lirvex export <Markdown> --output <文件.pdf> [--expected-version V] [--json]\n"
         "由 App 的 PDF 服务导出；实际写入前会显示用户确认。\n" + exits},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(run(testCase.arguments), 0);
        EXPECT_EQ(harness.output.text(), testCase.usage);
        EXPECT_EQ(harness.error.text(), "");
    }
}

TEST_F(AtomicCommandTest, SendsTheParametersTheArgumentsDescribe) {
    auto reader = startReader({{"open_document", {{"result", json::object()}}},
                               {"review_document", {{"result", json::object()}}},
                               {"export_document", {{"result", json::object()}}}});
    ASSERT_TRUE(reader->ready());
    auto folder = harness.dir.path().string(), home = harness.home.string();
    struct Case {
        std::vector<std::string> arguments;
        std::string method;
        json params;  // without the idempotency key
    };
    const Case cases[] = {
        {{"open", "/d/./a.md", "--line", "+7", "--heading", " H "},
         "open_document", {{"path", "/d/a.md"}, {"line", 7}, {"heading", " H "}}},
        {{"open", "rel/../x.md"}, "open_document", {{"path", folder + "/x.md"}}},
        {{"open", "~/n.md", "--json", "/b.md"}, "open_document", {{"paths", {home + "/n.md", "/b.md"}}}},
        {{"review", "/r.md", "--start-line", "5", "--end-line", "5", "--note", "", "--expected-version", "-v2"},
         "review_document",
         {{"path", "/r.md"}, {"start_line", 5}, {"end_line", 5}, {"note", ""}, {"expected_version", "-v2"}}},
        {{"export", "/e.md", "--output", "/o/X.PDF", "--expected-version", "v3"},
         "export_document", {{"path", "/e.md"}, {"expected_version", "v3"}, {"output_path", "/o/X.PDF"}}},
    };
    // Each run must add exactly one request to the reader's log.
    std::size_t seen = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(json(testCase.arguments).dump());
        EXPECT_EQ(run(testCase.arguments), 0) << harness.error.text();
        auto requests = reader->requests();
        ASSERT_EQ(requests.size(), ++seen);
        auto request = requests.back();
        EXPECT_EQ(request["method"], testCase.method);
        auto params = request["params"];
        // Only export sends an idempotency key. It must already be a canonical UUID and is removed
        // before the params are compared.
        if (testCase.method == "export_document") {
            auto key = params["idempotency_key"].get<std::string>();
            EXPECT_EQ(UUID::canonical(key), key);
            params.erase("idempotency_key");
        }
        EXPECT_EQ(params, testCase.params);
    }
}

// Only action "open" lists its documents with a count. Other actions use the artifact path, then
// the document path. A missing action is shown as the word "action", and non-string fields fall
// back to the plain sentence.
TEST(AtomicCLICommandSummaryTest, DescribesTheResultInOneLine) {
    struct Case {
        json result;
        std::string line;
    };
    const Case cases[] = {
        {{{"action", "open"}, {"documents", {{{"path", "/a"}}, {{"path", "/b"}}}}}, "已打开 2 份文档：/a、/b"},
        {{{"action", "export"}, {"artifact", {{"path", "/o.pdf"}}}, {"document", {{"path", "/e.md"}}}},
         "已完成 export：/o.pdf"},
        {{{"action", "review"}, {"document", {{"path", "/r.md"}}}}, "已完成 review：/r.md"},
        {{{"documents", {{{"path", "/a"}}}}, {"document", {{"path", "/a"}}}}, "已完成 action：/a"},
        {{{"action", 3}, {"artifact", {{"path", 1}}}}, "已完成 action。"},
        {json::object(), "已完成 action。"},
    };
    for (const auto& testCase : cases) EXPECT_EQ(AtomicCLICommand::summary(testCase.result), testCase.line);
}

// Error replies carry JSON inside a string. The codes unsupported_format and action_unavailable
// map to 5, service_unavailable to 3 and any other code to 1, with the message field on standard
// error. An object without a string message is echoed raw, and plain text becomes action_failed.
// Silence maps to 4, too deep a reply and a missing reader map to 3.
TEST_F(AtomicCommandTest, MapsEveryOutcomeToItsExitCodeAndOutput) {
    struct Case {
        const char* name;
        json reply;  // of "open_document"; null: no reader at all
        int exitCode;
        std::string errorLine;
        std::string machineLine;
        const char* responseTimeout = answerLimitVariable;
    };
    auto refusal = [](const std::string& text) { return json{{"error", text}}; };
    const Case cases[] = {
        {"success", {{"result", {{"b", "/x"}, {"a", 1}}}}, 0, "", R"({"a":1,"b":"\/x"})" "\n"},
        {"unsupported", refusal(R"({"message":"M","code":"unsupported_format","extra":[1]})"), 5, "M",
         R"({"code":"unsupported_format","extra":[1],"message":"M"})" "\n"},
        {"unavailable action", refusal(R"({"code":"action_unavailable","message":"N"})"), 5, "N",
         R"({"code":"action_unavailable","message":"N"})" "\n"},
        {"reader says unavailable", refusal(R"({"code":"service_unavailable","message":"S"})"), 3, "S",
         R"({"code":"service_unavailable","message":"S"})" "\n"},
        {"other code", refusal(R"({"code":"stale_version","message":"V"})"), 1, "V",
         R"({"code":"stale_version","message":"V"})" "\n"},
        {"object without texts", refusal(R"({"message":5})"), 1, R"({"message":5})", R"({"message":5})" "\n"},
        {"text", refusal("boom"), 1, "boom", failureLine("action_failed", "boom")},
        {"no answer", {{"never", true}}, 4, "等待响应超时（0.5s）", failureLine("timeout", "等待响应超时（0.5s）"),
         silenceLimitVariable},
        {"a reply nested 200,000 levels deep",
         {{"raw", "{\"id\":1,\"ok\":true,\"result\":{\"x\":" + std::string(200'000, '[') + std::string(200'000, ']') +
                      "}}\n"}},
         3, "连不上 Lirvex.app（响应 JSON 嵌套超过 512 层）",
         failureLine("service_unavailable", "连不上 Lirvex.app（响应 JSON 嵌套超过 512 层）")},
        {"no reader", nullptr, 3, "连不上 Lirvex.app（No such file or directory）",
         failureLine("service_unavailable", "连不上 Lirvex.app（No such file or directory）")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The answer limit is set per case, so only "no answer" waits 0.5 s.
        harness.variables.set("LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", testCase.responseTimeout);
        std::unique_ptr<test::ReaderProcess> reader;
        if (!testCase.reply.is_null()) reader = startReader({{"open_document", testCase.reply}});
        for (bool machine : {false, true}) {
            std::vector<std::string> arguments = {"open", "/a.md"};
            // --machine gives the same JSON line as --json. Without it a success prints the
            // summary, which reads "action" here because the result has no action.
            if (machine) arguments.push_back("--machine");
            EXPECT_EQ(run(arguments), testCase.exitCode);
            EXPECT_EQ(harness.error.text(), testCase.errorLine.empty() ? "" : "lirvex open: " + testCase.errorLine + "\n");
            if (machine) {
                EXPECT_EQ(harness.output.text(), testCase.machineLine);
            } else {
                EXPECT_EQ(harness.output.text(), testCase.exitCode == 0 ? "已完成 action。\n" : "");
            }
        }
        // The socket variable is repointed at the missing file before the reader is destroyed at
        // the end of the iteration, so the next case cannot reach the old reader's path.
        harness.variables.set("LIRVEX_MCP_SOCKET_PATH", (harness.dir / "missing.sock").string());
    }
}

// Without --expected-version, export first sends open_document for the path and uses
// result.document.version. A numeric 9 is not accepted: the command exits 3 and never sends
// export_document, so only one request is logged.
TEST_F(AtomicCommandTest, ExportWithoutAVersionAsksTheReaderForIt) {
    {
        auto reader = startReader({{"open_document", {{"result", {{"document", {{"path", "/e.md"}, {"version", 9}}}}}}}});
        EXPECT_EQ(run({"export", "/e.md", "--output", "/o.pdf", "--json"}), 3);
        EXPECT_EQ(harness.error.text(), "lirvex export: App 未返回文档版本。\n");
        EXPECT_EQ(harness.output.text(), failureLine("service_unavailable", "App 未返回文档版本。"));
        EXPECT_EQ(reader->requests().size(), 1u);
    }
    // A string version "v9" is forwarded as expected_version in the second request. The scoped
    // block above has already destroyed the first reader.
    auto reader = startReader({{"open_document", {{"result", {{"document", {{"version", "v9"}}}}}}},
                               {"export_document", {{"result", {{"action", "export"}, {"artifact", {{"path", "/o.pdf"}}}}}}}});
    EXPECT_EQ(run({"export", "/e.md", "--output", "/o.pdf"}), 0);
    EXPECT_EQ(harness.output.text(), "已完成 export：/o.pdf\n");
    auto requests = reader->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "open_document");
    EXPECT_EQ(requests[0]["params"], (json{{"path", "/e.md"}}));
    EXPECT_EQ(requests[1]["method"], "export_document");
    EXPECT_EQ(requests[1]["params"]["expected_version"], "v9");
}

// The built program, as an agent runs it.
TEST(AtomicCommandProgramTest, AnswersWithJSONAndExitCodes) {
    test::TempDir dir;
    test::ReaderProcess reader(dir.path(), {{"review_document", {{"result", {{"task", "t1"}}}}},
                                            {"open_document", {{"never", true}}}});
    ASSERT_TRUE(reader.ready());
    std::map<std::string, std::string> variables = {
        {"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir / "data").string()},
        {"LIRVEX_MCP_SOCKET_PATH", reader.socketPath().string()}, {"LIRVEX_MCP_RETRY_ATTEMPTS", "1"},
        {"LIRVEX_MCP_NO_LAUNCH", ""}, {"LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS", answerLimitVariable}};
    auto reviewed = test::runProgram(LIRVEX_PROGRAM, {"review", "/r.md", "--start-line", "2", "--json"}, variables, dir.path());
    EXPECT_EQ(reviewed.exitCode, 0) << reviewed.error;
    EXPECT_EQ(reviewed.output, "{\"task\":\"t1\"}\n");
    // The second run uses the 0.5 s limit against open_document, which never answers, so the built
    // program exits 4 with the timeout line on both streams.
    variables["LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS"] = silenceLimitVariable;
    auto opened = test::runProgram(LIRVEX_PROGRAM, {"open", "/a.md", "--json"}, variables, dir.path());
    EXPECT_EQ(opened.exitCode, 4);
    EXPECT_EQ(opened.error, "lirvex open: 等待响应超时（0.5s）\n");
    EXPECT_EQ(opened.output, failureLine("timeout", "等待响应超时（0.5s）"));
}

}  // namespace
}  // namespace lirvex
