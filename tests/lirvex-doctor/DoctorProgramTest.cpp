// The built program's `lirvex doctor` in a scratch home: the checks in order, their exact lines,
// the JSON document and the exit codes.

#include "tests/lirvex-doctor/DoctorTestSupport.h"
#include "tests/lirvex-support/BridgeTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace lirvex::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs the built program against a DoctorMachine scratch home. The helpers spell
// expected lines with their status mark: ✓ for ok, – for skip, ✗ for fail.
class DoctorProgramTest : public ::testing::Test {
protected:
    DoctorMachine machine;

    // The SQLite line of a program on the release it is built with, which meets the baseline.
    static std::string sqliteLine(const std::string& app = "App 未运行，未比对") {
        return "✓ SQLite 版本：CLI 3.53.4（随包 CSQLite） · " + app + " · 基线 3.51.3";
    }
    std::string entryFailure() const {
        return "✗ 稳定入口：软链 " + (machine.shimFolder() / "lirvex").string() + " 不在或不可执行：跑一次 lirvex install";
    }
    std::string entryOK() const {
        return "✓ 稳定入口：" + (machine.shimFolder() / "lirvex").string() + " → " + LIRVEX_PROGRAM;
    }
};

// Every line but the contract's, whose text belongs to the hooks and is checked on its own.
std::vector<std::string> linesWithoutContract(const std::string& output) {
    // Only the ✓ form of the contract line is dropped. A skipped or failed contract line would
    // stay in the list and break the exact match.
    std::vector<std::string> lines;
    for (const auto& line : doctorLines(output)) {
        if (!line.starts_with("✓ 会话契约：")) lines.push_back(line);
    }
    return lines;
}

TEST(DoctorArgumentsTest, ArgumentsOtherThanJSONAreRefusedBeforeAnyCheck) {
    // Any argument other than --json gives exit code 2, one stderr line naming the unknown word,
    // and no stdout. The word is named even after a valid --json, and an empty word is named as
    // empty.
    for (const auto& [arguments, word] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"doctor", "-v"}, "-v"}, {{"doctor", "--json", "--verbose", "x"}, "--verbose"}, {{"doctor", "json"}, "json"},
             {{"doctor", ""}, ""}}) {
        CommandHarness harness;
        EXPECT_EQ(harness.run(arguments), 2) << word;
        EXPECT_EQ(harness.error.writes, std::vector<std::string>{"lirvex doctor: 未知参数 " + word + "\n"});
        EXPECT_EQ(harness.output.text(), "");
    }
    CommandHarness harness;
    // Points the agent home, socket and store into the scratch folder, so the full run looks
    // there.
    harness.variables.set("LIRVEX_AGENT_HOME", harness.home.string());
    harness.variables.set("LIRVEX_AGENT_PATH", "");
    harness.variables.set("LIRVEX_MCP_SOCKET_PATH", (harness.dir / "mcp.sock").string());
    harness.variables.set("LIRVEX_COLLAB_STORE_DIR", (harness.dir / "collab").string());
    // A repeated --json is accepted. The run still exits 1 because the shim is missing, and the
    // JSON's ok is false.
    EXPECT_EQ(harness.run({"doctor", "--json", "--json"}), 1);  // the shim is missing
    EXPECT_EQ(nlohmann::json::parse(harness.output.text())["ok"], false);
}

// Lines come in this order: build, entry, bridge, SQLite, clients, wake, sessions, then a blank
// line and the summary. The contract line is matched only by substring. The exit code is 1 because
// entry is the one failure.
TEST_F(DoctorProgramTest, NothingInstalledSkipsWhatNeedsTheReaderAndFailsOnlyTheEntry) {
    auto run = machine.doctor();
    EXPECT_EQ(run.exitCode, 1) << run.error;
    EXPECT_EQ(run.error, "");
    EXPECT_THAT(linesWithoutContract(run.output),
                ElementsAre("– 构建身份：本 CLI 不在任何 Lirvex.app 里（裸跑的开发二进制），不比对", entryFailure(),
                            "– MCP 桥：Lirvex 未运行（" + machine.socket().string() + " 不在）", sqliteLine(),
                            "– AI 客户端：本机未检测到可接入的客户端", "– 唤醒通道：Lirvex 未运行，无从订阅",
                            "– 会话登记：中央库不在（Lirvex 还没启动过）", "",
                            "有项目未通过，按各行提示处理后重跑 lirvex doctor。"));
    // The leading newline proves the contract line starts a line of its own.
    EXPECT_THAT(run.output, HasSubstr("\n✓ 会话契约："));
    // Doctor writes nothing of its own: no store, no contract, no shim.
    EXPECT_FALSE(std::filesystem::exists(machine.dir / "collab"));
    EXPECT_FALSE(std::filesystem::exists(machine.dir / "data"));
    EXPECT_FALSE(std::filesystem::exists(machine.shimFolder()));
}

TEST_F(DoctorProgramTest, WithTheShimNothingFailsAndADanglingShimDoes) {
    machine.linkShim();
    auto run = machine.doctor();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    auto lines = doctorLines(run.output);
    EXPECT_EQ(lines.at(1), entryOK());
    EXPECT_EQ(lines.back(), "链路通。");
    EXPECT_EQ(lines.at(lines.size() - 2), "");

    std::filesystem::remove(machine.shimFolder() / "lirvex");
    // A shim whose target has moved fails exactly like a missing shim.
    std::filesystem::create_symlink(machine.dir / "moved-away/lirvex", machine.shimFolder() / "lirvex");
    auto dangling = machine.doctor();
    EXPECT_EQ(dangling.exitCode, 1);
    EXPECT_EQ(doctorLines(dangling.output).at(1), entryFailure());
}

TEST_F(DoctorProgramTest, AnsweringReaderIsProbedEndToEnd) {
    machine.linkShim();
    // wake.status is given two replies, armed then not armed, which the reader hands out to its
    // two status requests in turn.
    ReaderProcess reader(machine.dir.path(),
                         {{"get_capabilities",
                           {{"result",
                             {{"actions", {"open_document", "review", "export"}},
                              {"presentation", {{"default_open", true}}},
                              {"sqlite_version", "3.53.4"}}}}},
                          {"wake.subscribe", {{"never", true}}},
                          {"wake.status", nlohmann::json::array({{{"result", {{"armed", true}}}},
                                                                 {{"result", {{"armed", false}}}}})}});
    ASSERT_TRUE(reader.ready());
    auto run = machine.doctor({}, {{"LIRVEX_MCP_NO_LAUNCH", "1"}});
    auto lines = doctorLines(run.output);
    ASSERT_GE(lines.size(), 6u) << run.output;
    EXPECT_EQ(lines[2], "✓ MCP 桥：get_capabilities 应答，3 个动作 产物默认打开：开");
    // The reader links the same release, so the two libraries compare equal.
    EXPECT_EQ(lines[3], sqliteLine("App 3.53.4"));
    // The wake session id is "doctor-" followed by digits that change between runs, so the line is
    // matched by pattern.
    EXPECT_TRUE(std::regex_match(lines[5], std::regex("✓ 唤醒通道：订阅可建、断连即清（会话 doctor-[0-9]+）"))) << lines[5];
    EXPECT_EQ(run.exitCode, 0) << run.output;

    std::vector<std::string> methods;
    for (const auto& request : reader.requests()) methods.push_back(request["method"]);
    // The probe order is fixed: capabilities first, then one subscribe, then two status calls.
    EXPECT_THAT(methods, ElementsAre("get_capabilities", "wake.subscribe", "wake.status", "wake.status"));
}

// LIRVEX_APP_PATH points at a fake bundle. No arguments file appears, which shows the absent
// reader was not started.
TEST_F(DoctorProgramTest, ReaderNotRunningIsSkippedAndNeverLaunched) {
    FakeReader app(machine.dir / "apps");
    auto run = machine.doctor({}, {{"LIRVEX_MCP_NO_LAUNCH", "1"}, {"LIRVEX_APP_PATH", app.bundle.string()}});
    auto lines = doctorLines(run.output);
    EXPECT_EQ(lines.at(2), "– MCP 桥：Lirvex 未运行（" + machine.socket().string() + " 不在）");
    EXPECT_EQ(lines.at(5), "– 唤醒通道：Lirvex 未运行，无从订阅");
    EXPECT_FALSE(std::filesystem::exists(app.argumentsFile()));

    // A socket file nobody listens on breaks the run; a path too long for a socket is named.
    machine.dir.write("mcp.sock", "");
    auto refused = machine.doctor();
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(doctorLines(refused.output).at(2), StartsWith("✗ MCP 桥：socket 在但连不上：连不上 Lirvex.app（"));
    // With the bridge refused, the wake check still reports the reader as not running rather than
    // failing a second time.
    EXPECT_EQ(doctorLines(refused.output).at(5), "– 唤醒通道：Lirvex 未运行，无从订阅");

    // A 104-character folder name makes the socket path too long. write returns the path of the
    // file it created.
    auto longName = std::string(104, 's');
    auto longSocket = machine.dir.write(longName + "/mcp.sock", "").string();
    auto tooLong = machine.doctor({}, {{"LIRVEX_MCP_SOCKET_PATH", longSocket}});
    EXPECT_EQ(doctorLines(tooLong.output).at(2), "✗ MCP 桥：socket 在但连不上：桥 socket 路径过长（" +
                                                     std::to_string(longSocket.size()) + " 字节 ≥ 104）：" + longSocket);
}

// Running the copy inside the bundle lets the CLI find its own stamp. The first output line is the
// build check.
TEST_F(DoctorProgramTest, BuildIdentityInsideABundle) {
    auto own = machine.writeBundle("own", "0.1.4", "42");
    auto other = machine.writeBundle("other", "0.1.3", "41");
    const std::string inside = (own / "Contents/MacOS/lirvex").string();

    EXPECT_EQ(doctorLines(machine.doctor({}, {}, inside).output).at(0),
              "– 构建身份：Lirvex 还没启动过（无契约文件），启动一次后重跑");

    machine.writeContract(own / "Contents/MacOS/Lirvex");
    EXPECT_EQ(doctorLines(machine.doctor({}, {}, inside).output).at(0),
              "✓ 构建身份：CLI 与 App 同一份构建：0.1.4 (42) @ " + own.string());

    machine.writeContract(other / "Contents/MacOS/Lirvex");
    // Links the shim so that the build mismatch is the failure behind exit code 1.
    machine.linkShim();
    auto mismatch = machine.doctor({}, {}, inside);
    EXPECT_EQ(doctorLines(mismatch.output).at(0), "✗ 构建身份：CLI 0.1.4 (42) @ " + own.string() + " 与 App 记录 0.1.3 (41) @ " +
                                                      other.string() + " 不是同一份：重启 agent 会话，或重跑 lirvex install");
    EXPECT_EQ(mismatch.exitCode, 1);
}

TEST_F(DoctorProgramTest, ClientsAreCheckedWithTheInstallersVerdictAndSessionsCounted) {
    machine.addClient("hook-agent");
    machine.addClient("plain-agent");
    // install --all writes every client's configuration. Sessions are then registered directly in
    // the store at chosen times.
    auto install = machine.run({"install", "--all"});
    ASSERT_EQ(install.exitCode, 0) << install.output << install.error;

    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    machine.registerSession("recent", "hook-agent", now - 60);
    // An hour past seven days, so it is left out of the count of 2.
    machine.registerSession("old", "hook-agent", now - 604800 - 3600);
    machine.registerSession("other", "plain-agent", now - 7200);

    auto healthy = machine.doctor();
    EXPECT_EQ(healthy.exitCode, 0) << healthy.output;
    auto lines = doctorLines(healthy.output);
    // Each detected client adds one line, so with two clients the wake line moves to 6 and the
    // sessions line to 8.
    EXPECT_EQ(lines.at(4), "✓ Hook Agent：MCP ok · Skill ok · hook ok · hook 已生效");
    EXPECT_EQ(lines.at(5), "✓ Plain Agent：MCP ok · Skill unsupported · hook unsupported");
    EXPECT_EQ(lines.at(6), "– 唤醒通道：Lirvex 未运行，无从订阅");
    EXPECT_EQ(lines.at(8), "✓ 会话登记：近七天 2 个会话：hook-agent×1，plain-agent×1");

    // Hooks that name a program that is gone.
    auto hooksFile = machine.home / ".hook-agent/hooks.json";
    auto hooks = TempDir::read(hooksFile);
    std::string shimEscaped;
    // The hooks file stores slashes escaped as \/, so the shim path is escaped the same way to
    // find it.
    for (char c : (machine.shimFolder() / "lirvex").string()) shimEscaped += c == '/' ? std::string("\\/") : std::string(1, c);
    auto at = hooks.find(shimEscaped);
    ASSERT_NE(at, std::string::npos) << hooks;
    // Every occurrence is replaced, so no hook still names the shim and the hook reads as stale.
    while (at != std::string::npos) {
        hooks.replace(at, shimEscaped.size(), "\\/old\\/lirvex");
        at = hooks.find(shimEscaped);
    }
    machine.dir.write("home/.hook-agent/hooks.json", hooks);
    auto stale = machine.doctor();
    EXPECT_EQ(stale.exitCode, 1);
    EXPECT_EQ(doctorLines(stale.output).at(4),
              "✗ Hook Agent：MCP ok · Skill ok · hook stale · hook 已生效（跑 lirvex install hook-agent 修正）");
}

// JSON mode on a fresh home also exits 1 and writes nothing to stderr.
TEST_F(DoctorProgramTest, JSONMatchesTheDocumentWrittenByHand) {
    auto run = machine.doctor({"--json"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.error, "");
    // Saves stdout to a file so the Python script can read the exact bytes.
    auto output = machine.dir.write("doctor.json", run.output);
    // Python compares the document with the fixture (the contract text aside, which belongs to the
    // hooks) and checks the bytes are its own pretty, sorted, slash-plain rendering of it.
    auto script = std::filesystem::path(LIRVEX_TEST_DATA_DIR) / "compare_doctor_json.py";
    auto fixture = std::filesystem::path(LIRVEX_TEST_DATA_DIR) / "nothing-installed.json";
    EXPECT_EQ(pythonOutput({script.string(), fixture.string(), output.string(), machine.dir.path().string()}), "ok\n");
}

}  // namespace
}  // namespace lirvex::test
