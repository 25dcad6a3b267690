// The install, uninstall and verify front in-process: argument errors, a machine without any
// client, and the generic snippet.

#include "tests/lirvex-installer/InstallerTestSupport.h"

#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/install/ProviderInstaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

using ::testing::HasSubstr;

// The clients offered, in the order both the unknown-client message (after "可接入：") and verify's
// usage line print them; claude-code and trae-cn are not among them, and generic comes last.
const std::string clientList = "deepseek-dsh | kimi-cli | kimi-code | codebuddy | qwen-code | qwenwork | generic";

// Printed after the report when no client is detected (see the end of the expected output below).
// The leading newline gives the blank line before the heading.
const std::string agentsText =
    "\n"
    "—— 暂不支持一键接入的客户端，把下面三行粘进项目 AGENTS.md 即可达到同效 ——\n"
    "- 最终交付物写入用户已设置的桌面 Lirvex 文件夹；已有交付物更新原文件，不造重复副本\n"
    "- 重要产物（md/html/pdf/图片）生成后用 `lirvex <文件>` 打开给用户看\n"
    "- 每轮开始先跑 `lirvex annotations list --unread` 看用户的批注，用 `lirvex annotations get <id>` 读全文；改完 .md "
    "后登记一笔，处置结论可追加回线程，但不要改写用户的文字\n";

// An empty machine: no client program on the search path, no client folder in the home.
class InstallFrontTest : public ::testing::Test {
protected:
    // The script gives the harness's program path a file to point at, so the shim that install
    // makes can be compared with it through read_symlink. The empty agent path keeps every client
    // program out of reach, and the collab store stays inside the temp folder.
    void SetUp() override {
        harness.dir.write("bin/lirvex", "#!/bin/sh\n");
        std::filesystem::permissions(harness.programPath, std::filesystem::perms::owner_all);
        harness.variables.set("LIRVEX_AGENT_HOME", harness.home.string());
        harness.variables.set("LIRVEX_AGENT_PATH", "");
        harness.variables.set("LIRVEX_COLLAB_STORE_DIR", (harness.dir / "collab").string());
    }

    // As a fresh process would.
    int run(const std::vector<std::string>& arguments) {
        // Both write lists are cleared so that output(), error() and the count of error writes
        // cover this run only. The verbose flag is set again each time because it lives on the
        // installer, not on the harness.
        ProviderInstaller::verbose = true;
        harness.output.writes.clear();
        harness.error.writes.clear();
        return harness.run(arguments);
    }
    std::string output() const { return harness.output.text(); }
    std::string error() const { return harness.error.text(); }
    std::filesystem::path shim() const { return harness.home / ".lirvex/bin/lirvex"; }
    std::filesystem::path reportFile() const { return harness.dir / "data/Lirvex/install-report.json"; }

    CommandHarness harness;
};

TEST_F(InstallFrontTest, ArgumentErrorsExitTwoWithTheirMessages) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // The same refusal ends uninstall generic, verify generic and install generic --plan.
    const std::string generic = "lirvex: generic 只有 install：它只打印片段，没有可拆可验可计划的东西\n";
    const std::vector<Case> cases{
        {{"install", "--skill-root"}, "lirvex: --skill-root 缺参数\n"},
        {{"install", "kimi-code", "--force"}, "lirvex: 未知参数 --force\n"},
        {{"uninstall", "--plan", "--force"}, "lirvex: 未知参数 --force\n"},
        {{"uninstall", "--plan"}, "lirvex: --plan 只属于 install：计划只算不写\n"},
        {{"verify", "kimi-code", "--plan"}, "lirvex: --plan 只属于 install：计划只算不写\n"},
        {{"verify"}, "lirvex: verify 要点名一家：lirvex verify <" + clientList + ">\n"},
        {{"verify", "kimi-code", "--all"}, "lirvex: verify 要点名一家：lirvex verify <" + clientList + ">\n"},
        {{"uninstall", "generic"}, generic},
        {{"verify", "generic"}, generic},
        {{"install", "generic", "--plan"}, generic},
        {{"install", "trae-cn"}, "lirvex: TRAE 没有一键接入面：lirvex install generic 取配置片段\n  可接入：" + clientList + "\n"},
        {{"install", "Kimi"}, "lirvex: 未知客户端「Kimi」\n  可接入：" + clientList + "\n"},
        {{"uninstall", "nobody", "extra"}, "lirvex: 未知客户端「nobody」\n  可接入：" + clientList + "\n"},
        // The global-only client is not offered in this build.
        {{"install-claude"}, "lirvex: 未知客户端「claude-code」\n  可接入：" + clientList + "\n"},
    };
    // For every case: exit 2, nothing on standard output and exactly one error write. After the
    // loop, the shim is checked once to prove that no argument error got as far as making it.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(run(c.arguments), 2);
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(harness.error.writes.size(), 1u);  // one write per message
        EXPECT_EQ(output(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(shim()));
}

TEST_F(InstallFrontTest, NothingDetectedPrintsTheReportTheHintAndTheFallbackText) {
    // Install with nothing detected still succeeds. It lists each client as skipped, with TRAE
    // skipped for a different reason, makes the shim and writes the report file.
    EXPECT_EQ(run({"install"}), 0);
    EXPECT_EQ(error(), "");
    EXPECT_EQ(output(),
              "· DeepSeek Harness：未检测到，跳过\n"
              "· Kimi CLI：未检测到，跳过\n"
              "· Kimi Code：未检测到，跳过\n"
              "· CodeBuddy：未检测到，跳过\n"
              "· Qwen Code：未检测到，跳过\n"
              "· QwenWork：未检测到，跳过\n"
              "· TRAE：暂无可自动接入的配置面，跳过\n"
              "\n"
              "—— 接入报告 ——\n"
              "报告：" + reportFile().string() + "\n"
              "未检测到可接入的 AI 客户端（deepseek-dsh / kimi-cli / kimi-code / codebuddy / qwen-code / qwenwork）。"
              "名单外的客户端：lirvex install generic 取配置片段。\n" +
                  agentsText);
    EXPECT_EQ(std::filesystem::read_symlink(shim()), harness.programPath);

    // The JSON printed to standard output must equal the report file written by the same run.
    // generated_at is compared with a fixed string.
    EXPECT_EQ(run({"install", "--json"}), 0);
    auto printed = nlohmann::json::parse(output());
    EXPECT_EQ(printed, nlohmann::json::parse(TempDir::read(reportFile())));
    EXPECT_EQ(printed["ready"], true);
    EXPECT_EQ(printed["detected_count"], 0);
    EXPECT_EQ(printed["errors"], nlohmann::json::array());
    EXPECT_EQ(printed["generated_at"], "2027-01-15T08:00:00Z");
    // Seven entries: the six detectable clients in list order, then trae-cn at index 6. Index 1
    // (kimi-cli), undetected, has skill "unknown" and carries neither binary nor hook_activated.
    ASSERT_EQ(printed["clients"].size(), 7u);
    EXPECT_EQ(printed["clients"][6],
              (nlohmann::json{{"id", "trae-cn"}, {"title", "TRAE"}, {"detected", false}, {"applied", false},
                              {"mcp", "unsupported"}, {"skill", "unsupported"}, {"hook", "unsupported"},
                              {"residual_steps", {"TRAE 目前只能手工或经 deep link 导入 MCP 配置；导入后重启 IDE 生效。",
                                                  "这家的配置路径尚未在本机实测，安装器暂时不动它；批注先由 agent 自己经 MCP 取。"}},
                              {"errors", nlohmann::json::array()}, {"ready", false}, {"family", "catalog"},
                              {"regions", {"cn", "global"}}}));
    EXPECT_EQ(printed["clients"][1]["skill"], "unknown");
    EXPECT_FALSE(printed["clients"][1].contains("binary"));
    EXPECT_FALSE(printed["clients"][1].contains("hook_activated"));

    // Nothing uses the entry: uninstall only cleans up, once.
    EXPECT_EQ(run({"uninstall"}), 0);
    // One line reports the cleanup. The shim, the report and the hook contract are all gone
    // afterwards.
    EXPECT_EQ(output(), "✓ 没有其他客户端在用，软链与契约已清理\n");
    EXPECT_FALSE(std::filesystem::exists(shim()));
    EXPECT_FALSE(std::filesystem::exists(reportFile()));
    EXPECT_FALSE(std::filesystem::exists(harness.dir / "data/Lirvex/hook-contract.json"));
}

TEST_F(InstallFrontTest, AShimThatCannotBeMadeIsReportedAndTheProgramPathUsed) {
    // blocker is a plain file, so the shim folder below it cannot be created. The .kimi-code
    // folder makes one client detected, so there is something to register.
    harness.dir.write("blocker", "");
    harness.variables.set("LIRVEX_SHIM_DIR", (harness.dir / "blocker/bin").string());
    harness.dir.write("home/.kimi-code/keep", "");
    // Exit 1. The warning goes to standard error with the "lirvex: " prefix and is also stored as
    // the report's only error. The entry falls back to the program path, and the report is not
    // ready.
    EXPECT_EQ(run({"install", "--json"}), 1);
    auto warning = "无法建立 " + (harness.dir / "blocker/bin/lirvex").string() +
                   "，MCP 与 hook 会退回本次二进制的绝对路径，换构建后需重跑本命令";
    EXPECT_THAT(error(), HasSubstr("lirvex: " + warning + "\n"));
    auto report = nlohmann::json::parse(output());
    EXPECT_EQ(report["errors"], nlohmann::json{warning});
    EXPECT_EQ(report["entry"], harness.programPath);
    EXPECT_EQ(report["entry_is_shim"], false);
    EXPECT_EQ(report["ready"], false);
    // The detected client's MCP file names the program path instead of the shim.
    EXPECT_THAT(TempDir::read(harness.home / ".kimi-code/mcp.json"), HasSubstr(harness.programPath));

    // Generic also exits 1 while the shim is missing, and its snippet carries the program path.
    EXPECT_EQ(run({"install", "generic"}), 1);
    EXPECT_THAT(output(), HasSubstr(R"({"mcpServers":{"lirvex":{"command":")" + harness.programPath + "\""));
}

TEST_F(InstallFrontTest, GenericSnippetAndItsSkillFile) {
    const std::string heading = "把下面这段粘进客户端的 MCP 配置（mcpServers 对象里只加 lirvex 一个键）：\n";
    const std::string tier = "档位为「等 AI 自己来取」：没有批注 hook，让 agent 每轮开始跑一次 `lirvex annotations list --unread`。\n";
    // A single line of JSON followed by a newline, naming the shim as command.
    const std::string snippet = R"({"mcpServers":{"lirvex":{"command":")" + shim().string() + R"(","args":["mcp"]}}})" "\n";
    EXPECT_EQ(run({"install", "generic"}), 0);
    EXPECT_EQ(output(), heading + snippet + tier);
    EXPECT_EQ(error(), "");

    const std::string note = "  注意：~/.agents/skills 是跨客户端共享根，装在这里的 Skill 会进所有读它的客户端的上下文。\n";
    auto skill = harness.home / ".agents/skills/lirvex/SKILL.md";
    // "~" is expanded into the harness home. The note line is added because this root is shared
    // across clients.
    EXPECT_EQ(run({"install", "generic", "--skill-root", "~/.agents/skills"}), 0);
    EXPECT_EQ(output(), heading + snippet + tier + "✓ Lirvex Skill 已装进 " + skill.string() + "\n" + note);
    EXPECT_EQ(TempDir::read(skill), CollabProtocol::renderSkill(ProviderCatalog::genericMCP()).content);
    // A trailing slash and the option placed before the client name still reach the same file. Its
    // content is already Lirvex's, so the run reports it and skips.
    EXPECT_EQ(run({"install", "--skill-root", "~/.agents/skills/", "generic"}), 0);
    EXPECT_EQ(output(), heading + snippet + tier + "✓ Lirvex Skill 已在 " + skill.string() + "，跳过\n");

    // A SKILL.md written by someone else is left byte for byte. The run still exits 0, prints the
    // snippet without a skill line and reports the refusal on standard error.
    harness.dir.write("mine/lirvex/SKILL.md", "my own notes\n");
    EXPECT_EQ(run({"install", "generic", "--skill-root", (harness.dir / "mine").string()}), 0);
    EXPECT_EQ(output(), heading + snippet + tier);
    EXPECT_EQ(error(), "lirvex: Skill 安装失败：" + (harness.dir / "mine/lirvex/SKILL.md").string() +
                           " 已有非 Lirvex 内容，拒绝覆盖或删除\n");
    EXPECT_EQ(TempDir::read(harness.dir / "mine/lirvex/SKILL.md"), "my own notes\n");
}

TEST(GenericSnippetTest, TheEntryIsWrittenAsAJSONString) {
    // Quotes and backslashes in the path must come out as JSON escapes, as shown in the expected
    // line.
    const std::string path = "/Users/a \"b\"/x\\y/lirvex";
    auto line = ProviderInstaller::genericSnippet(path);
    EXPECT_EQ(line, R"({"mcpServers":{"lirvex":{"command":"/Users/a \"b\"/x\\y/lirvex","args":["mcp"]}}})");
    TempDir dir;
    auto file = dir.write("snippet.json", line);
    // The check decodes the file with Python's json module and asserts that the decoded command
    // equals the original path. pythonFailures returns the empty string when the script succeeds.
    auto script = dir.write("check.py",
                            "import json, sys\n"
                            "doc = json.load(open(sys.argv[1]))\n"
                            "assert doc == {'mcpServers': {'lirvex': {'command': sys.argv[2], 'args': ['mcp']}}}, doc\n");
    EXPECT_EQ(pythonFailures({script.string(), file.string(), path}), "");
}

}  // namespace
}  // namespace lirvex::test
