// The built program against a scratch home holding every kind of client: configuration files in
// JSON, JSONC, TOML and YAML that the person already filled, clients registered through their own
// (fake) programs, a skill-only client and a catalog-only one.

#include "tests/lirvex-installer/InstallerTestSupport.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/install/ManifestDrivenAdapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace lirvex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class InstallerProgramTest : public ::testing::Test {
protected:
    ScratchMachine machine;
};

TEST_F(InstallerProgramTest, PlanWritesNothingAndShowsEveryClientsSteps) {
    auto before = machine.snapshot();
    auto text = machine.run({"install", "--plan"});
    EXPECT_EQ(text.exitCode, 0) << text.error;
    EXPECT_EQ(text.error, "");
    auto json = machine.run({"install", "--plan", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.error;
    EXPECT_EQ(machine.snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(machine.log()));
    EXPECT_FALSE(std::filesystem::exists(machine.shim()));

    const auto shim = machine.shim().string();
    const auto home = machine.home.string();
    auto skillLines = std::to_string(lineCount(CollabProtocol::renderSkill(ProviderCatalog::kimiCode()).content));
    for (const auto& line : std::vector<std::string>{
             "▶ Kimi Code（有改动）",
             "  MCP  新建  " + home + "/.kimi-code/mcp.json：mcpServers.lirvex（+8 −0 行）",
             "  Skill  新建  " + home + "/.kimi-code/skills/lirvex/SKILL.md：新建 SKILL.md（" + skillLines + " 行）",
             "  hook  新建  " + home + "/.kimi-code/config.toml：SessionStart / UserPromptSubmit / Stop（3 条）",
             "▶ Qwen Code（有改动）",
             "  MCP  执行  " + machine.bin().string() + "/qwen：" + machine.bin().string() + "/qwen mcp remove --scope user lirvex && " +
                 machine.bin().string() + "/qwen mcp add --scope user lirvex -- " + shim + " mcp --provider qwen-code",
             "  Skill  不适用  ",
             "  hook  不适用  ",
             "· QwenWork：未检测到，跳过",
             "· TRAE：暂无可自动接入的配置面，跳过",
             "▶ Yaml Agent（有改动）",
         }) {
        EXPECT_THAT(text.output, HasSubstr(line + "\n"));
    }
    // Only lines are added to a file that had other servers.
    EXPECT_THAT(text.output, ::testing::ContainsRegex("\n  MCP  新建  " + home + "/\\.yaml-agent/config\\.yaml："
                                                      "mcp\\.servers\\.lirvex（\\+[1-9][0-9]* −0 行）\n"));

    auto document = nlohmann::json::parse(json.output);
    EXPECT_EQ(document["schema"], 1);
    EXPECT_EQ(document["entry"], shim);
    EXPECT_EQ(document["entry_is_shim"], true);
    EXPECT_THAT(json.output, HasSubstr("\"entry\" : \"" + shim + "\""));  // slashes plain
    std::map<std::string, nlohmann::json> clients;
    for (const auto& client : document["clients"]) clients[client["id"]] = client;
    EXPECT_EQ(clients["qwenwork"], (nlohmann::json{{"id", "qwenwork"}, {"title", "QwenWork"}, {"detected", false}}));
    EXPECT_EQ(clients["trae-cn"], (nlohmann::json{{"id", "trae-cn"}, {"title", "TRAE"}, {"detected", false}}));
    EXPECT_EQ(clients["qwen-code"]["has_changes"], true);
    EXPECT_EQ(clients["qwen-code"]["steps"][0]["commands"],
              (nlohmann::json{{machine.bin().string() + "/qwen", "mcp", "remove", "--scope", "user", "lirvex"},
                              {machine.bin().string() + "/qwen", "mcp", "add", "--scope", "user", "lirvex", "--", shim, "mcp", "--provider",
                               "qwen-code"}}));
    EXPECT_EQ(clients["qwen-code"]["steps"][1], (nlohmann::json{{"kind", "skill"}, {"location", ""}, {"action", "unsupported"}}));
    EXPECT_EQ(clients["toml-agent"]["steps"][0]["action"], "create");
    EXPECT_EQ(clients["toml-agent"]["steps"][0]["location"], home + "/.toml-agent/config.toml");
}

TEST_F(InstallerProgramTest, InstallRepeatVerifyAndUninstallGiveEveryFileBack) {
    auto original = machine.snapshot();
    const auto shim = machine.shim().string();

    auto install = machine.run({"install"});
    ASSERT_EQ(install.exitCode, 0) << install.output << install.error;
    EXPECT_EQ(install.error, "");
    EXPECT_EQ(std::filesystem::read_symlink(machine.shim()), std::filesystem::path(LIRVEX_PROGRAM));
    EXPECT_TRUE(std::filesystem::exists(machine.dataFolder() / "Lirvex" / "hook-contract.json"));

    // Every file holds our entry where it belongs and everything the person had, by outside parsers.
    const std::vector<std::string> server{shim, "mcp", "--provider"};
    machine.expectMCPEntry("jsonc", ".jsonc-agent/settings.jsonc", "mcp", "jsonc-agent");
    machine.expectMCPEntry("toml", ".toml-agent/config.toml", "mcp_servers", "toml-agent");
    machine.expectMCPEntry("yaml", ".yaml-agent/config.yaml", "mcp.servers", "yaml-agent");
    machine.expectMCPEntry("json", ".kimi-code/mcp.json", "mcpServers", "kimi-code");
    machine.expectForeignHookValues("toml", ".kimi-code/config.toml", "kimi-code");
    machine.expectForeignHookValues("json", ".workbuddy/settings.json", "codebuddy");
    machine.expectForeignHookValues("json", ".jsonc-agent/hooks.json", "jsonc-agent");
    for (const auto* skill : {".kimi-code/skills", ".kimi/skills", ".dsh/skills", ".codebuddy/skills", ".jsonc-agent/skills"}) {
        EXPECT_TRUE(std::filesystem::exists(machine.home / skill / "lirvex" / "SKILL.md")) << skill;
    }

    // The clients' own programs: the old registration removed, then the new one added, in order;
    // the TOML hook file checked by the client itself with its folder named.
    auto calls = machine.calls();
    auto argsOf = [&](const std::string& program) {
        std::vector<nlohmann::json> found;
        for (const auto& call : calls) {
            if (call["program"] == program) found.push_back(call["args"]);
        }
        return found;
    };
    const auto bin = machine.bin().string();
    EXPECT_EQ(argsOf(bin + "/qwen"),
              (std::vector<nlohmann::json>{{"mcp", "remove", "--scope", "user", "lirvex"},
                                           {"mcp", "add", "--scope", "user", "lirvex", "--", shim, "mcp", "--provider", "qwen-code"}}));
    EXPECT_EQ(argsOf(bin + "/kimi"), (std::vector<nlohmann::json>{
                                         {"mcp", "remove", "lirvex"},
                                         {"mcp", "add", "--transport", "stdio", "lirvex", "--", shim, "mcp", "--provider", "kimi-cli"}}));
    // CodeBuddy's registration is made for every folder, not only the one install ran in.
    EXPECT_EQ(argsOf(bin + "/codebuddy"),
              (std::vector<nlohmann::json>{{"mcp", "remove", "--scope", "user", "lirvex"},
                                           {"mcp", "add", "--scope", "user", "lirvex", "--", shim, "mcp", "--provider", "codebuddy"}}));
    EXPECT_EQ(nlohmann::json::parse(TempDir::read(machine.home / ".codebuddy.json"))["mcpServers"]["lirvex"]["command"], shim);
    auto doctor = argsOf((machine.home / ".kimi-code/bin/kimi").string());
    ASSERT_EQ(doctor, (std::vector<nlohmann::json>{{"doctor"}}));
    for (const auto& call : calls) {
        if (call["args"] == nlohmann::json{"doctor"}) {
            EXPECT_EQ(call["kimi_code_home"], (machine.home / ".kimi-code").string());
        }
    }

    // The report: every detected client ready, sorted snake_case keys, slashes escaped.
    auto reportText = TempDir::read(machine.dataFolder() / "Lirvex" / "install-report.json");
    auto report = nlohmann::json::parse(reportText);
    EXPECT_EQ(report["ready"], true);
    EXPECT_EQ(report["detected_count"], 8);
    EXPECT_THAT(reportText, HasSubstr("\"entry_is_shim\" : true"));
    EXPECT_THAT(reportText, Not(HasSubstr("\"" + shim + "\"")));

    // A second run changes no byte and no inode of anything but the report's own record.
    auto installed = machine.snapshot();
    std::filesystem::remove(machine.log());
    auto again = machine.run({"install"});
    EXPECT_EQ(again.exitCode, 0) << again.error;
    EXPECT_EQ(machine.snapshot(), installed);
    EXPECT_THAT(again.output, HasSubstr("✓ MCP 登记已就位，跳过\n✓ Lirvex Skill 已存在，跳过\n✓ 批注 hook 已就位，跳过\n"));
    EXPECT_THAT(again.output, Not(HasSubstr("已安装")));
    // Only the client whose registrations cannot be read back is asked again.
    for (const auto& call : machine.calls()) EXPECT_EQ(call["program"], bin + "/codebuddy");

    // Verify wants a session that really came through the hook.
    auto unverified = machine.run({"verify", "kimi-code"});
    EXPECT_EQ(unverified.exitCode, 1);
    EXPECT_EQ(unverified.output,
              "✓ hook 配置在场：" + (machine.home / ".kimi-code/config.toml").string() + "\n"
              "✓ Lirvex Skill 在场\n"
              "✗ 近七天没有 Kimi Code 会话经 hook 登记——hook 尚未真正执行过。\n"
              "  · Kimi Code 是否热加载 hook 配置文档未说明：重启 Kimi Code 会话。\n"
              "  · 之后跑一次 `lirvex verify kimi-code` 确认 hook 真的执行过。\n");
    machine.registerSession("S1", "kimi-code", "/work/project");
    auto verified = machine.run({"verify", "kimi-code"});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_THAT(verified.output, HasSubstr("✓ hook 已生效：Kimi Code 会话 S1 于 "));
    EXPECT_THAT(verified.output, HasSubstr(" 经 SessionStart 登记（/work/project）\n"));
    auto noHook = machine.run({"verify", "qwen-code"});
    EXPECT_EQ(noHook.exitCode, 1);
    EXPECT_EQ(noHook.output, "– Qwen Code 未接 hook，无从自检\n");

    // Uninstall gives every file back: the bytes of what the person had, files that were not
    // there gone again; the JSON hook settings are rewritten by a serialiser, so their values.
    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    EXPECT_THAT(uninstall.output, HasSubstr("✓ 没有其他客户端在用，软链与契约已清理\n"));
    auto after = machine.snapshot();
    for (const auto& [path, file] : original) {
        ASSERT_TRUE(after.contains(path)) << path;
        if (path.ends_with(".workbuddy/settings.json") || path.ends_with(".jsonc-agent/hooks.json")) {
            EXPECT_EQ(nlohmann::json::parse(after.at(path).bytes), nlohmann::json::parse(file.bytes)) << path;
        } else {
            EXPECT_EQ(after.at(path).bytes, file.bytes) << path;
        }
    }
    for (const auto& [path, file] : after) {
        // The clients' own registries are their business; the skill folders stay empty.
        if (path.ends_with(".kimi/mcp.json") || path.ends_with(".qwen/settings.json") || path.ends_with(".codebuddy.json")) {
            continue;
        }
        EXPECT_TRUE(original.contains(path)) << path << " was left behind";
    }
    EXPECT_FALSE(std::filesystem::exists(machine.shim()));
    EXPECT_FALSE(std::filesystem::exists(machine.dataFolder() / "Lirvex" / "hook-contract.json"));
    EXPECT_FALSE(std::filesystem::exists(machine.dataFolder() / "Lirvex" / "install-report.json"));
}

// A client counts as installed through its skill file or its hooks. With both deleted by the
// person, Kimi Code's MCP entry still runs the shim: uninstall takes it out all the same. Kimi
// CLI's program, which registered our entry, is away: the entry is taken out of the file that
// program keeps it in, every other byte kept, and the shim goes with it; the program back, the
// next uninstall finds nothing.
TEST_F(InstallerProgramTest, UninstallTakesOutEveryEntryAndKeepsTheShimWhileAClientFilePointsAtIt) {
    namespace fs = std::filesystem;
    auto install = machine.run({"install", "--all"});
    ASSERT_TRUE(fs::is_symlink(machine.shim())) << install.error;
    ASSERT_THAT(TempDir::read(machine.home / ".kimi-code/mcp.json"), HasSubstr(machine.shim().string()));
    fs::remove(machine.home / ".kimi-code/config.toml");
    fs::remove_all(machine.home / ".kimi-code/skills/lirvex");
    fs::remove_all(machine.home / ".kimi/skills/lirvex");
    fs::rename(machine.bin() / "kimi", machine.dir / "kimi-away");
    const auto kimiRegistry = machine.home / ".kimi/mcp.json";
    const auto registered = TempDir::read(kimiRegistry);
    machine.dir.write("home/.kimi/mcp.json", "{\"theirs\": [1, 2],\n" + registered.substr(registered.find('{') + 1));

    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    // Install made the file; with the entry out it holds nothing of the person's.
    EXPECT_FALSE(fs::exists(machine.home / ".kimi-code/mcp.json"));
    EXPECT_THAT(uninstall.output, HasSubstr("▶ Kimi CLI\n✓ MCP 注册已移除（找不到 kimi，已直接从 " + kimiRegistry.string() +
                                            " 删去 lirvex）\n"));
    const auto left = nlohmann::json::parse(TempDir::read(kimiRegistry));
    // The editor takes out the servers' object it emptied, as it does in the files lirvex edits.
    EXPECT_EQ(left, (nlohmann::json{{"theirs", {1, 2}}}));
    EXPECT_THAT(TempDir::read(kimiRegistry), ::testing::StartsWith("{\"theirs\": [1, 2]"));
    EXPECT_THAT(uninstall.output, HasSubstr("✓ 没有其他客户端在用，软链与契约已清理\n"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine.shim())));

    fs::rename(machine.dir / "kimi-away", machine.bin() / "kimi");
    uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    EXPECT_EQ(uninstall.output, "✓ 没有其他客户端在用，软链与契约已清理\n");
}

TEST_F(InstallerProgramTest, AHookFileTheClientRejectsIsRolledBackAndReported) {
    auto before = TempDir::read(machine.home / ".kimi-code/config.toml");
    auto install = machine.run({"install", "kimi-code"}, {{"FAKE_DOCTOR_STATUS", "3"}, {"FAKE_DOCTOR_OUTPUT", "  bad hooks  "}});
    EXPECT_EQ(install.exitCode, 1);
    auto failure = "hook 安装失败：" + (machine.home / ".kimi-code/config.toml").string() +
                   " 写入后校验失败，已回滚：kimi doctor 退出码 3：bad hooks";
    EXPECT_EQ(install.error, "lirvex: " + failure + "\n");
    EXPECT_EQ(TempDir::read(machine.home / ".kimi-code/config.toml"), before);
    auto report = nlohmann::json::parse(TempDir::read(machine.dataFolder() / "Lirvex" / "install-report.json"));
    ASSERT_EQ(report["clients"].size(), 1u);
    EXPECT_EQ(report["clients"][0]["errors"], nlohmann::json{failure});
    EXPECT_EQ(report["clients"][0]["applied"], true);
    EXPECT_EQ(report["clients"][0]["ready"], false);
    EXPECT_EQ(report["ready"], false);
}

TEST_F(InstallerProgramTest, OneClientInstallMergesIntoTheReportAndPrintsOnlyJSON) {
    auto first = machine.run({"install", "yaml-agent", "--json"});
    EXPECT_EQ(first.exitCode, 0) << first.error;
    auto second = machine.run({"install", "kimi", "--json"});
    EXPECT_EQ(second.exitCode, 0) << second.error;
    auto printed = nlohmann::json::parse(second.output);
    EXPECT_EQ(printed, nlohmann::json::parse(TempDir::read(machine.dataFolder() / "Lirvex" / "install-report.json")));
    ASSERT_EQ(printed["clients"].size(), 2u);
    EXPECT_EQ(printed["clients"][0]["id"], "yaml-agent");
    EXPECT_EQ(printed["clients"][0]["family"], "generic");
    EXPECT_EQ(printed["clients"][1]["id"], "kimi-cli");
    EXPECT_EQ(printed["clients"][1]["regions"], (nlohmann::json{"cn", "global"}));
    EXPECT_EQ(printed["detected_count"], 2);
    EXPECT_EQ(printed["ready"], true);

    // Uninstalling one client refreshes its line (not applied, so not ready) and keeps the other.
    auto uninstall = machine.run({"uninstall", "kimi-cli"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    EXPECT_EQ(uninstall.output, "✓ MCP 注册已移除\n✓ Lirvex Skill 已移除\n");
    auto report = nlohmann::json::parse(TempDir::read(machine.dataFolder() / "Lirvex" / "install-report.json"));
    EXPECT_EQ(report["clients"][1]["applied"], false);
    EXPECT_EQ(report["clients"][1]["ready"], false);
    EXPECT_EQ(report["clients"][1]["skill"], "missing");
    EXPECT_EQ(report["ready"], false);
    EXPECT_TRUE(std::filesystem::exists(machine.shim()));  // yaml-agent still runs it
}

// Links planted in the data folder at the files the installer writes there are refused, each with
// a line naming it; the files they lead to keep their bytes, and the install itself stands.
TEST_F(InstallerProgramTest, LinksPlantedAtItsOwnFilesAreNotWrittenThrough) {
    const auto data = machine.dataFolder() / "Lirvex";
    std::filesystem::create_directories(data);
    const auto victim = machine.dir.write("victim.txt", "the person's\n");
    for (const char* name : {"install-report.json", "hook-contract.json"}) {
        std::filesystem::create_symlink(victim, data / name);
    }
    auto install = machine.run({"install", "kimi-code"});
    EXPECT_EQ(install.exitCode, 0) << install.error;
    EXPECT_THAT(install.error, HasSubstr("lirvex: hook 契约没有写成：" + (data / "hook-contract.json").string() +
                                         "：是符号链接，不跟随\n"));
    EXPECT_THAT(install.error, HasSubstr("lirvex: 安装报告没有写成：" + (data / "install-report.json").string() +
                                         "：是符号链接，不跟随\n"));
    EXPECT_EQ(TempDir::read(victim), "the person's\n");
    EXPECT_TRUE(std::filesystem::is_symlink(data / "install-report.json"));
}

// Runs that were killed left temporary copies beside the files they wrote: a client's settings
// (which may hold its tokens), the install report, the hook contract, and in the skill folders,
// among them an earlier version's temporary of its own temporary name. The next install removes
// those of every file it writes, and uninstall those in the skill folders, which it then removes.
TEST_F(InstallerProgramTest, CopiesLeftByKilledRunsGoAndTheSkillFoldersCanBeEmptied) {
    const std::string digits = "0123456789abcdef";
    const std::vector<std::string> goneWithInstall{
        "home/.workbuddy/.settings.json.lirvex-" + digits,
        "data/Lirvex/.install-report.json.lirvex-" + digits,
        "data/Lirvex/.hook-contract.json.lirvex-" + digits,
        "home/.kimi-code/skills/lirvex/.SKILL.md.lirvex-" + digits,
    };
    const std::vector<std::string> goneWithUninstall{
        "home/.dsh/skills/lirvex/..SKILL.md.lirvex-" + digits + ".lirvex-fedcba9876543210",
        "home/.codebuddy/skills/lirvex/.SKILL.md.lirvex-save-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",
    };
    for (const auto& name : goneWithInstall) machine.dir.write(name, "{\"token\": \"left by a killed run\"}");
    for (const auto& name : goneWithUninstall) machine.dir.write(name, "left by a killed run");
    // Beside the hooks' session markers: the file layer's temporary, and an older hook's own one,
    // which is taken only once it is old enough that no live hook can still be writing it.
    const std::vector<std::string> markerTemporaries{
        "data/Lirvex/sessions/codebuddy/.s1.lirvex-" + digits,
        "data/Lirvex/external-change/codebuddy/.s1." + digits + ".tmp",
    };
    for (const auto& name : markerTemporaries) {
        machine.dir.write(name, "");
        std::filesystem::last_write_time(machine.dir / name,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    }

    auto install = machine.run({"install"});
    ASSERT_EQ(install.exitCode, 0) << install.output << install.error;
    for (const auto& name : goneWithInstall) EXPECT_FALSE(std::filesystem::exists(machine.dir / name)) << name;
    for (const auto& name : goneWithUninstall) EXPECT_TRUE(std::filesystem::exists(machine.dir / name)) << name;

    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    for (const auto& name : markerTemporaries) EXPECT_FALSE(std::filesystem::exists(machine.dir / name)) << name;
    for (const auto* skills : {".kimi-code/skills", ".kimi/skills", ".dsh/skills", ".codebuddy/skills", ".jsonc-agent/skills"}) {
        EXPECT_FALSE(std::filesystem::exists(machine.home / skills / "lirvex")) << skills;
    }
    for (const auto& [path, file] : machine.snapshot()) {
        EXPECT_EQ(std::filesystem::path(path).filename().string().find(".lirvex-"), std::string::npos) << path;
    }
}

// The person keeps a client's settings in their dotfiles: the path the client reads is a link, to a
// file that is already there or to one that is not yet. Install writes through the link into that
// file; uninstall takes its entries out of it again and never removes the person's link. A file
// that install itself created behind the link goes again once nothing else is in it, so the link
// is left as it was found; a file the person had keeps everything of theirs.
TEST_F(InstallerProgramTest, ALinkedSettingsFileKeepsItsLinkAndTheFileItLeadsTo) {
    struct Case {
        std::string client;
        std::string settings;  // below the home folder
        bool targetExists;
    };
    const std::vector<Case> cases{
        {"codebuddy", ".workbuddy/settings.json", false},
        {"codebuddy", ".workbuddy/settings.json", true},
        {"kimi-code", ".kimi-code/config.toml", false},
        {"kimi-code", ".kimi-code/config.toml", true},
    };
    const auto dotfiles = machine.dir / "dotfiles";
    const auto createdRecord = machine.dataFolder() / "Lirvex" / "install-created.json";
    auto recorded = [&] {
        if (!std::filesystem::exists(createdRecord)) return nlohmann::json::array();
        return nlohmann::json::parse(TempDir::read(createdRecord));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client + (c.targetExists ? " linked to the person's file" : " linked to no file yet"));
        const auto link = machine.home / c.settings;
        const auto target = dotfiles / (c.client + "-" + link.filename().string());
        const auto original = TempDir::read(machine.dir / "originals" / c.settings);
        std::filesystem::remove_all(dotfiles);
        std::filesystem::create_directories(dotfiles);
        if (c.targetExists) machine.dir.write("dotfiles/" + target.filename().string(), original);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);

        if (c.client == "kimi-code" && !c.targetExists) {
            // A file the client rejects is taken back: the one made behind the link, not the link.
            auto rejected = machine.run({"install", c.client}, {{"FAKE_DOCTOR_STATUS", "3"}});
            EXPECT_EQ(rejected.exitCode, 1);
            EXPECT_THAT(rejected.error, HasSubstr("写入后校验失败，已回滚"));
            EXPECT_EQ(std::filesystem::read_symlink(link), target);
            EXPECT_FALSE(std::filesystem::exists(target));
        }

        auto install = machine.run({"install", c.client});
        EXPECT_EQ(install.error, "");
        ASSERT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link), target);
        EXPECT_THAT(TempDir::read(target), HasSubstr(" hook " + c.client));
        // What install records as made is the file it made, never the person's link.
        auto record = recorded();
        EXPECT_EQ(std::count(record.begin(), record.end(), link.string()), 0) << record;
        EXPECT_EQ(std::count(record.begin(), record.end(), target.string()), c.targetExists ? 0 : 1) << record;

        auto uninstall = machine.run({"uninstall", c.client});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(uninstall.error, "");
        ASSERT_TRUE(std::filesystem::is_symlink(link)) << "the person's link was removed";
        EXPECT_EQ(std::filesystem::read_symlink(link), target);
        if (!c.targetExists) {
            EXPECT_FALSE(std::filesystem::exists(target)) << TempDir::read(target);
        } else if (c.settings.ends_with(".json")) {
            EXPECT_EQ(nlohmann::json::parse(TempDir::read(target)), nlohmann::json::parse(original));
        } else {
            EXPECT_EQ(TempDir::read(target), original);
        }
        record = recorded();
        EXPECT_EQ(std::count(record.begin(), record.end(), target.string()), 0) << record;
    }
}

// The folders install makes in the home folder: the shim's own, made so that nobody else can write
// in them whatever the umask, since every hook runs the link in them; and the folders a client's
// files need. Uninstall removes each of them once it is empty, also when a killed install left its
// temporary link in the shim folder, and never a folder that was there before.
TEST_F(InstallerProgramTest, UninstallRemovesTheFoldersInstallMadeAndNoOther) {
    auto folders = [&] {
        std::set<std::string> found;
        for (const auto& item : std::filesystem::recursive_directory_iterator(machine.home)) {
            if (!item.is_directory() || item.is_symlink()) continue;
            found.insert(item.path().lexically_relative(machine.home).string());
        }
        return found;
    };
    // An empty skills folder of the person's, which install writes into.
    std::filesystem::create_directories(machine.home / ".jsonc-agent/skills");
    const auto before = folders();
    ASSERT_FALSE(before.contains(".codebuddy"));
    ASSERT_FALSE(before.contains(".kimi-code/skills"));
    ASSERT_FALSE(before.contains(".lirvex"));

    const mode_t umask = ::umask(002);
    auto install = machine.run({"install"});
    ::umask(umask);
    ASSERT_EQ(install.exitCode, 0) << install.output << install.error;
    struct stat info {};
    for (const auto* folder : {".lirvex", ".lirvex/bin"}) {
        ASSERT_EQ(::lstat((machine.home / folder).c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    for (const auto* folder : {".codebuddy/skills/lirvex", ".kimi-code/skills/lirvex"}) {
        EXPECT_TRUE(folders().contains(folder)) << folder;
    }

    // A link temporary of the shim entry that a killed install left.
    std::filesystem::create_symlink(LIRVEX_PROGRAM, machine.home / ".lirvex/bin/.lirvex.lirvex-0123456789abcdef");
    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    const auto after = folders();
    for (const auto& folder : before) EXPECT_TRUE(after.contains(folder)) << folder << " was there before";
    for (const auto& folder : after) {
        // The clients' own programs made these for their registries.
        if (folder == ".kimi" || folder == ".qwen") continue;
        EXPECT_TRUE(before.contains(folder)) << folder << " was left behind";
    }
    EXPECT_FALSE(std::filesystem::exists(machine.dataFolder() / "Lirvex" / "install-created.json"));
}

}  // namespace
}  // namespace lirvex::test
