// One client driven by nothing but its manifest: finding it, planning, applying, checking and
// removing, against files in a scratch folder.

#include "tests/lirvex-support/LirvexTestSupport.h"

#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/install/CreatedFiles.h"
#include "lirvex/install/ManifestDrivenAdapter.h"
#include "lirvex/install/ProviderOverrides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace lirvex::test {
namespace {

using Change = ProviderPlan::Change;
using Kind = ProviderPlan::Kind;
using ::testing::HasSubstr;

const std::string olderSkill =
    "---\nname: lirvex\ndescription: 读取用户在 Lirvex 里写下的批注（旧版）\n---\n\n# old\n";

class ManifestDrivenAdapterTest : public ::testing::Test {
protected:
    ManifestDrivenAdapterTest() : home(dir / "home") {
        std::filesystem::create_directories(home);
        // The record of created files lives in the data folder: this test's own.
        variables.unset("LIRVEX_HOOK_CONTRACT");
        variables.unset("LIRVEX_INSTALL_REPORT");
        variables.set("XDG_DATA_HOME", (dir / "data").string());
    }

    ManifestDrivenAdapter adapter(AgentProviderManifest manifest, ProviderOverrides overrides = {},
                                  std::vector<std::string> searchPath = {}, bool isolated = true) const {
        if (manifest.id.empty()) manifest.id = "agent";
        if (manifest.displayName.empty()) manifest.displayName = "Agent";
        return ManifestDrivenAdapter(std::move(manifest), std::move(overrides),
                                     ProviderEnvironment{home.string(), std::move(searchPath), isolated});
    }
    std::filesystem::path program(const std::string& relative, const std::string& script = "#!/bin/sh\nexit 0\n") const {
        auto path = dir.write(relative, script);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    TempDir dir;
    std::filesystem::path home;
    ScopedVariables variables;
    const StableEntryPath entry{"/opt/lirvex/bin/lirvex", true};
    const std::filesystem::path createdRecord = dir / "data/Lirvex/install-created.json";
};

TEST(CommandTemplateTest, PlaceholdersAreWholeElements) {
    EXPECT_EQ(expandCommandTemplate({"mcp", "add", "--scope", "user", "{name}", "--", "{command}", "x{name}"}, "lirvex",
                                    {"/e/lirvex", "mcp", "--provider", "c"}),
              (std::vector<std::string>{"mcp", "add", "--scope", "user", "lirvex", "--", "/e/lirvex", "mcp", "--provider",
                                        "c", "x{name}"}));
}

TEST(LineDiffSummaryTest, CountsLinesAsAMultiset) {
    struct Case {
        const char* before;
        const char* after;
        const char* summary;
    };
    for (const auto& c : std::vector<Case>{
             {"", "a\n", "+1 −0 行"},
             {"a\nb\n", "a\nc\n", "+1 −1 行"},
             {"x\nx\ny", "x\ny", "+0 −1 行"},
             {"a\nb", "b\na", "+0 −0 行"},
             {"", "", "+0 −0 行"},
         }) {
        EXPECT_EQ(lineDiffSummary(c.before, c.after), c.summary) << c.before << " → " << c.after;
    }
    EXPECT_EQ(lineCount("one\ntwo\n"), 3u);
}

TEST(AdapterLookupTest, AliasAndExactIDs) {
    auto kimi = adapterFor("kimi");
    ASSERT_TRUE(kimi);
    EXPECT_EQ(kimi->manifest().id, "kimi-cli");
    EXPECT_FALSE(adapterFor("Kimi"));
    EXPECT_FALSE(adapterFor("trae-cn"));  // listed, but nothing to install
    EXPECT_EQ(installableClientIDs(),
              (std::vector<std::string>{"deepseek-dsh", "kimi-cli", "kimi-code", "codebuddy", "qwen-code", "qwenwork"}));
    auto catalogOnly = catalogOnlyManifests();
    ASSERT_EQ(catalogOnly.size(), 1u);
    EXPECT_EQ(catalogOnly[0].id, "trae-cn");
}

TEST_F(ManifestDrivenAdapterTest, FindingTheClient) {
    auto outside = program("outside/tool");
    auto inside = program("home/.tool/bin/tool");
    auto onPath = program("path/tool");
    program("home/.other/tool");

    // Isolated: absolute candidates are never tried, home-relative ones are expanded.
    AgentProviderManifest manifest{.binaryName = "tool", .binaryCandidates = {outside.string(), "~/.tool/bin/tool"}};
    EXPECT_EQ(adapter(manifest).locateBinary(), inside.string());
    EXPECT_EQ(adapter(manifest, {}, {}, false).locateBinary(), outside.string());

    // A candidate whose resolved path fails the identity check is passed over for the search path.
    manifest.binaryIdentity = BinaryIdentity{BinaryIdentity::Kind::resolvedPathExcludes, "/.tool/"};
    EXPECT_EQ(adapter(manifest, {}, {(dir / "nothing").string(), (dir / "path").string()}).locateBinary(), onPath.string());
    manifest.binaryName.reset();
    EXPECT_EQ(adapter(manifest, {}, {(dir / "path").string()}).locateBinary(), std::nullopt);

    // Detection by folders: a regular file of that name does not count.
    dir.write("home/.plain", "");
    auto folders = adapter({.configDirectories = {".plain", ".missing"}});
    EXPECT_EQ(folders.detect(), (ProviderAdapter::Detection{false, std::nullopt}));
    std::filesystem::create_directories(home / ".missing");
    EXPECT_EQ(folders.detect(), (ProviderAdapter::Detection{true, std::nullopt}));
    EXPECT_EQ(adapter({.appBundles = {"/"}}).detect().detected, false);  // isolated: absolute bundles are skipped
    EXPECT_EQ(adapter({.appBundles = {"~/.other"}}).detect().detected, true);
}

TEST_F(ManifestDrivenAdapterTest, ClientsThatRegisterThroughTheirOwnProgram) {
    auto tool = program("path/tool");
    AgentProviderManifest manifest{
        .id = "tool-agent",
        .displayName = "Tool",
        .binaryName = "tool",
        .mcpRegistration = MCPRegistration::CLICommand{{"mcp", "add", "{name}", "--", "{command}"}, {"mcp", "remove", "{name}"}},
        .mcpRegistry = ConfigLocation{ConfigLocation::Format::json, "~/.tool.json", {"mcpServers"}},
    };
    auto planned = [&] { return adapter(manifest, {}, {(dir / "path").string()}).planMCP(entry); };
    const Change command = Change::Command{{{tool.string(), "mcp", "remove", "lirvex"},
                                            {tool.string(), "mcp", "add", "lirvex", "--", entry.path, "mcp", "--provider",
                                             "tool-agent"}}};
    EXPECT_EQ(planned(), (ProviderPlan::Step{Kind::mcp, tool.string(), command}));
    dir.write("home/.tool.json", R"({"mcpServers": {"lirvex": {"command": "/opt/lirvex/bin/lirvex", "args": ["mcp"]}}})");
    EXPECT_EQ(planned().change, command);  // the entry path alone is not enough
    dir.write("home/.tool.json",
              R"({"mcpServers": {"lirvex": {"command": "/opt/lirvex/bin/lirvex", "args": ["mcp", "--provider", "tool-agent"]}}})");
    EXPECT_EQ(planned().change, Change(Change::Unchanged{}));
    EXPECT_EQ(adapter(manifest, {}, {(dir / "path").string()}).verify(entry).mcp, ProviderItemStatus::ok);

    EXPECT_EQ(adapter(manifest).planMCP(entry),
              (ProviderPlan::Step{Kind::mcp, "tool", Change::Blocked{"找不到 Tool 的可执行文件，MCP 注册跳过。装好 Tool 后重跑本命令。"}}));

    // Without a registry to read back the state is unknown, and uninstall without the program says nothing.
    manifest.mcpRegistry.reset();
    EXPECT_EQ(adapter(manifest).verify(entry).mcp, ProviderItemStatus::unknown);
    EXPECT_EQ(adapter(manifest).uninstall(entry), ProviderAdapter::Report{});
}

TEST_F(ManifestDrivenAdapterTest, RunningTheClientsProgram) {
    auto failing = program("bin/fails", "#!/bin/sh\nexit 4\n");
    auto passing = program("bin/passes");
    auto client = adapter({.id = "c", .displayName = "C"});
    ProviderAdapter::Report report;
    client.applyMCP(Change::Command{{{failing.string(), "mcp", "remove"}, {passing.string(), "mcp", "add"}}}, entry, report);
    EXPECT_EQ(report, (ProviderAdapter::Report{{"✓ MCP 已注册：C → /opt/lirvex/bin/lirvex mcp --provider c。"
                                                "请先调用 get_capabilities，再按返回的 MCP v2 动作执行；v1 工具仍保留兼容。"},
                                               {}}));
    report = {};
    client.applyMCP(Change::Command{{{passing.string()}, {(dir / "bin/none").string()}}}, entry, report);
    client.applyMCP(Change::Command{{{passing.string()}, {failing.string()}}}, entry, report);
    EXPECT_EQ(report.errors, (std::vector<std::string>{"c mcp add 失败（退出码 127）", "c mcp add 失败（退出码 4）"}));
}

TEST_F(ManifestDrivenAdapterTest, AppliesEveryStepAfterABlockedOne) {
    auto client = adapter({.skillRoots = {"~/skills"}});
    auto report = client.apply({{Kind::mcp, "", Change::Blocked{"MCP 登记失败：坏了"}},
                                {Kind::skill, "", Change::Create{"x"}},
                                {Kind::hook, "", Change::Unsupported{"没有 hook 面"}}},
                               entry);
    EXPECT_EQ(report.errors, std::vector<std::string>{"MCP 登记失败：坏了"});
    EXPECT_EQ(report.notes, (std::vector<std::string>{"✓ Lirvex Skill 已安装（收件箱交付与 MCP 授权规则）", "⚠ 没有 hook 面"}));
    EXPECT_EQ(TempDir::read(home / "skills/lirvex/SKILL.md"), CollabProtocol::renderSkill(client.manifest()).content);
    EXPECT_EQ(client.planSkill(), (ProviderPlan::Step{Kind::skill, (home / "skills/lirvex/SKILL.md").string(), Change::Unchanged{}}));
}

TEST_F(ManifestDrivenAdapterTest, HookStepsAndTheirActivationLines) {
    AgentProviderManifest manifest{.displayName = "Hooky",
                                   .hookSurface = HookSurface{HookSurface::Kind::jsonHooksFile, "~/hooks.json"},
                                   .hookEvents = {"SessionStart", "Stop"}};
    ProviderOverrides overrides;
    overrides.hookActivationSteps = {"重启会话。", "跑一次 verify。"};
    auto client = adapter(manifest, overrides);
    auto file = (home / "hooks.json").string();
    EXPECT_EQ(client.planHook(entry), (ProviderPlan::Step{Kind::hook, file, Change::Create{"SessionStart / Stop（2 条）"}}));

    ProviderAdapter::Report report;
    client.applyHook(Change::Unchanged{}, entry, report);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(report.notes, (std::vector<std::string>{"✓ 批注 hook 已就位，跳过", "  还差以下步骤才生效：", "  1. 重启会话。",
                                                      "  2. 跑一次 verify。"}));
    report = {};
    adapter(manifest).applyHook(Change::Create{""}, entry, report);
    EXPECT_EQ(report.notes,
              (std::vector<std::string>{"✓ 批注 hook 已安装（SessionStart / Stop）", "  设置文件热加载，无需重启 Hooky 会话。"}));
    EXPECT_EQ(CreatedFiles::recorded(), std::set<std::string>{file});
    EXPECT_TRUE(std::filesystem::exists(createdRecord));
    EXPECT_EQ(client.planHook(entry).change, Change(Change::Unchanged{}));

    // Another entry path makes the entries stale.
    EXPECT_EQ(client.planHook({"/elsewhere/lirvex", true}).change, Change(Change::Update{"SessionStart / Stop：换成当前命令"}));
    EXPECT_EQ(client.verify({"/elsewhere/lirvex", true}).hook, ProviderItemStatus::stale);
}

TEST_F(ManifestDrivenAdapterTest, VerifyTellsEachItemsState) {
    AgentProviderManifest manifest{
        .skillRoots = {"~/skills"},
        .mcpRegistration = MCPRegistration::JSONFile{"~/mcp.json", {"mcpServers"}},
        .residualSteps = {"手工一步。"},
    };
    ProviderOverrides overrides;
    overrides.hookActivationSteps = {"不该出现"};
    auto client = adapter(manifest, overrides);
    ProviderVerification expected;
    expected.mcp = ProviderItemStatus::missing;
    expected.skill = ProviderItemStatus::missing;
    expected.hook = ProviderItemStatus::unsupported;
    expected.residualSteps = {"手工一步。"};
    expected.skillPresent = false;
    EXPECT_EQ(client.verify(entry), expected);

    dir.write("home/mcp.json", R"({"mcpServers": {"lirvex": {"command": "/other/lirvex", "args": ["mcp", "--provider", "agent"]}}})");
    EXPECT_EQ(client.verify(entry).mcp, ProviderItemStatus::stale);

    struct SkillCase {
        std::string text;
        ProviderItemStatus status;
        bool present;
    };
    for (const auto& c : std::vector<SkillCase>{
             {"my own notes\n", ProviderItemStatus::conflict, false},
             {olderSkill, ProviderItemStatus::outdated, true},
             {"\n" + CollabProtocol::renderSkill(manifest).content + "\n\n", ProviderItemStatus::ok, true},
         }) {
        dir.write("home/skills/lirvex/SKILL.md", c.text);
        auto verification = client.verify(entry);
        EXPECT_EQ(verification.skill, c.status) << c.text;
        EXPECT_EQ(verification.skillPresent, c.present) << c.text;
    }
}

TEST_F(ManifestDrivenAdapterTest, PlanningRefusesWhatIsNotOurs) {
    auto client = adapter({.skillRoots = {"~/skills"},
                           .mcpRegistration = MCPRegistration::JSONFile{"~/mcp.json", {"mcpServers"}},
                           .hookSurface = HookSurface{HookSurface::Kind::jsonSettings, "~/settings.json"},
                           .hookEvents = {"Stop"}});
    auto skill = (home / "skills/lirvex/SKILL.md").string();
    dir.write("home/skills/lirvex/SKILL.md", "my own notes\n");
    EXPECT_EQ(client.planSkill().change, Change(Change::Blocked{"Skill 安装失败：" + skill + " 已有非 Lirvex 内容，拒绝覆盖或删除"}));
    dir.write("home/skills/lirvex/SKILL.md", olderSkill);
    auto update = client.planSkill();
    ASSERT_TRUE(std::holds_alternative<Change::Update>(update.change.value));
    EXPECT_THAT(std::get<Change::Update>(update.change.value).description, ::testing::StartsWith("升级旧版（+"));

    dir.write("home/mcp.json", "[1, 2]");
    auto mcp = client.planMCP(entry);
    ASSERT_TRUE(std::holds_alternative<Change::Blocked>(mcp.change.value));
    EXPECT_THAT(std::get<Change::Blocked>(mcp.change.value).message, ::testing::StartsWith("MCP 登记失败："));
    EXPECT_THAT(std::get<Change::Blocked>(mcp.change.value).message, ::testing::EndsWith("，拒绝改写"));

    dir.write("home/settings.json", R"({"hooks": []})");
    auto hook = client.planHook(entry);
    ASSERT_TRUE(std::holds_alternative<Change::Blocked>(hook.change.value));
    EXPECT_THAT(std::get<Change::Blocked>(hook.change.value).message, ::testing::StartsWith("hook 安装失败："));
    // Applying a blocked step reports it and writes nothing.
    auto report = client.apply({mcp, hook}, entry);
    EXPECT_EQ(report.errors.size(), 2u);
    EXPECT_EQ(TempDir::read(home / "settings.json"), R"({"hooks": []})");
}

// A part that cannot be removed stops none of the others, and the record keeps naming the client
// that an install started while something of it may be left.
TEST_F(ManifestDrivenAdapterTest, AFailedPartOfUninstallStopsNoOther) {
    auto client = adapter({.skillRoots = {"~/skills"},
                           .mcpRegistration = MCPRegistration::JSONFile{"~/mcp.json", {"mcpServers"}},
                           .hookSurface = HookSurface{HookSurface::Kind::jsonSettings, "~/settings.json"},
                           .hookEvents = {"Stop"}});
    client.apply(client.plan(entry).steps, entry);
    EXPECT_TRUE(client.referencesEntry(entry));
    EXPECT_TRUE(std::filesystem::exists(createdRecord));
    ASSERT_EQ(CreatedFiles::recordClientStarted("agent"), std::nullopt);
    dir.write("home/settings.json", R"({"hooks": {"Stop": {}}})");
    auto report = client.uninstall(entry);
    EXPECT_EQ(report.notes, (std::vector<std::string>{"✓ MCP 登记已移除", "✓ Lirvex Skill 已移除"}));
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_THAT(report.errors[0], ::testing::StartsWith("hook 移除失败："));
    EXPECT_FALSE(std::filesystem::exists(home / "skills/lirvex/SKILL.md"));
    EXPECT_EQ(CreatedFiles::startedClients(), std::set<std::string>{"agent"});
    dir.write("home/settings.json", R"({"hooks": {}})");
    report = client.uninstall(entry);
    EXPECT_EQ(report.errors, std::vector<std::string>{});
    EXPECT_EQ(CreatedFiles::startedClients(), std::set<std::string>{});

    // With only the MCP entry left a client that has more than MCP still counts as using the
    // entry, as an MCP-only client does; once the entry is out, neither does.
    std::filesystem::remove(home / "settings.json");
    std::filesystem::remove_all(home / "skills");
    client.applyMCP(Change::Create{""}, entry, report);
    EXPECT_TRUE(client.referencesEntry(entry));
    auto mcpOnly = adapter({.mcpRegistration = MCPRegistration::JSONFile{"~/mcp.json", {"mcpServers"}}});
    EXPECT_TRUE(mcpOnly.referencesEntry(entry));
    EXPECT_EQ(client.uninstall(entry).errors, std::vector<std::string>{});
    EXPECT_FALSE(client.referencesEntry(entry));
    EXPECT_FALSE(mcpOnly.referencesEntry(entry));
}

// A client program whose removal fails, here also for a name it does not hold. Its registry file
// says first whether there is an entry of ours to remove (every scope of a workspace registry),
// then, when there is no such file, its program, in the words of the program its commands follow:
// "mcp get", then "mcp list". A failed removal counts only while the client still holds our entry;
// nothing is removed where nothing can tell what "lirvex" runs, and the line says how to check. A
// registry that cannot be read hides the folders' entries, which the program, run in one folder,
// cannot tell: that failure stands whatever the program says. The skill file goes whatever the
// answer.
TEST_F(ManifestDrivenAdapterTest, AFailedRemovalIsJudgedByTheClientsOwnWord) {
    const std::string notFound = "echo 'No MCP server found with name: lirvex' >&2; exit 1";
    const std::string found = "printf 'lirvex:\\n  Scope: User config\\n  Command: /opt/lirvex/bin/lirvex\\n  Args: mcp\\n'";
    const std::string noGet = "echo \"error: unknown command 'get'\" >&2; exit 2";
    const std::string listing = "printf 'Checking MCP server health...\\n\\nother: /bin/other - ✓ Connected\\n";
    struct Case {
        const char* name;
        std::optional<std::string> registry;  // ~/.tool.json, the workspace registry, when there is one
        std::string get;
        std::string list;
        bool registered;  // the failure stands
        // Its line when not that of the failed removal: a workspace's entry is also removed in
        // its folder, and "/w" is not there.
        bool workspaceGone = false;
        bool registryUnreadable = false;
        bool unclear = false;  // nothing tells whether it holds our entry
    };
    const std::string ours = R"({"command": "/opt/lirvex/bin/lirvex", "args": ["mcp", "--provider", "agent"]})";
    const std::vector<Case> cases{
        {"no registry file, the program holding it", "", found, "exit 1", true},
        {"no registry file, the program asked", "", notFound, "exit 1", false},
        {"a user-scope entry", R"({"mcpServers": {"lirvex": )" + ours + "}}", notFound, "exit 1", true},
        {"a workspace's entry", R"({"mcpServers": {}, "projects": {"/w": {"mcpServers": {"lirvex": )" + ours + "}}}}",
         notFound, "exit 1", true, true},
        {"other servers only", R"({"mcpServers": {"x": {}}, "projects": {"/w": {"mcpServers": {"y": {}}}, "/v": 3}})", found,
         "exit 1", false},
        {"an unreadable registry, the program asked", "{", notFound, "exit 1", false, false, true},
        {"an unreadable registry, the program holding it", "{", found, "exit 1", true, false, true},
        {"get: found", std::nullopt, found, "exit 1", true},
        {"get: not found", std::nullopt, notFound, "exit 1", false},
        {"list: none configured", std::nullopt, noGet,
         "echo 'No MCP servers configured. Use `tool mcp add` to add a server.'", false},
        {"list: ours among them", std::nullopt, noGet, listing + "lirvex: /opt/lirvex/bin/lirvex mcp - ✓ Connected\\n'", true},
        {"list: others only", std::nullopt, noGet, listing + "'", false},
        {"list fails", std::nullopt, noGet, "exit 1", false, false, false, true},
    };
    AgentProviderManifest manifest{
        .displayName = "Tool",
        .skillRoots = {"~/skills"},
        .binaryName = "tool",
        .mcpRegistration = MCPRegistration::CLICommand{{"mcp", "add", "{name}", "--", "{command}"}, {"mcp", "remove", "{name}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        program("path/tool", "#!/bin/sh\ncase \"$2\" in\n"
                             "remove) echo 'No MCP server found with name: lirvex' >&2; exit 1;;\n"
                             "get) " + c.get + ";;\n"
                             "list) " + c.list + ";;\n"
                             "esac\n");
        ProviderOverrides overrides;
        std::filesystem::remove(home / ".tool.json");
        if (c.registry) {
            overrides.workspaceRegistry = "~/.tool.json";
            if (!c.registry->empty()) dir.write("home/.tool.json", *c.registry);
        }
        auto client = adapter(manifest, overrides, {(dir / "path").string()});
        ProviderAdapter::Report installed;
        client.applySkill(Change::Create{""}, installed);
        ASSERT_TRUE(std::filesystem::exists(home / "skills/lirvex/SKILL.md"));

        auto report = client.uninstall(entry);
        const auto registry = (home / ".tool.json").string();
        const std::string failedRemoval = "Tool 的 MCP 注册没有移除：tool mcp remove lirvex 退出码 1：No MCP server found with name: lirvex";
        if (c.registryUnreadable) {
            EXPECT_EQ(report.notes, std::vector<std::string>{"✓ Lirvex Skill 已移除"});
            ASSERT_EQ(report.errors.size(), c.registered ? 2u : 1u);
            if (c.registered) {
                EXPECT_EQ(report.errors.front(), failedRemoval);
            }
            EXPECT_THAT(report.errors.back(), ::testing::StartsWith("Tool 的 MCP 注册可能没有全部移除：读不懂 " + registry + "："));
            EXPECT_THAT(report.errors.back(), ::testing::EndsWith("不是合法 JSON，无从得知哪些文件夹登记了 lirvex"));
        } else if (c.unclear) {
            // Nothing but the program could tell, and its answer cannot be read: the client is taken to
            // hold nothing, and the person is told how to check and what to run if it does.
            EXPECT_EQ(report.notes, (std::vector<std::string>{
                                        "· Tool 没有可读的登记文件，tool mcp list 退出码 1，按 Tool 没有登记 lirvex 处理；请运行 "
                                        "tool mcp list 查看，其中若有指向 Lirvex 的 lirvex，运行 tool mcp remove lirvex 将其移除",
                                        "✓ Lirvex Skill 已移除"}));
            EXPECT_EQ(report.errors, std::vector<std::string>{});
        } else if (c.workspaceGone) {
            EXPECT_EQ(report.notes, std::vector<std::string>{"✓ Lirvex Skill 已移除"});
            EXPECT_EQ(report.errors, std::vector<std::string>{
                                         "Tool 的 MCP 注册没有移除：" + registry +
                                         " 在文件夹 /w 下登记了 lirvex，而这个文件夹已不存在，无法在其中运行 tool mcp remove "
                                         "--scope local lirvex。请手动编辑 " + registry +
                                         "，删去 projects 里 /w 下的 lirvex 条目，再运行一次 lirvex uninstall"});
        } else if (c.registered) {
            EXPECT_EQ(report.notes, std::vector<std::string>{"✓ Lirvex Skill 已移除"});
            EXPECT_EQ(report.errors, std::vector<std::string>{failedRemoval});
        } else {
            EXPECT_EQ(report.notes, (std::vector<std::string>{"✓ 未发现 Lirvex 的 MCP 注册", "✓ Lirvex Skill 已移除"}));
            EXPECT_EQ(report.errors, std::vector<std::string>{});
        }
        EXPECT_FALSE(std::filesystem::exists(home / "skills/lirvex/SKILL.md"));
    }
}

// CodeBuddy's program (the stand-in) hangs on every removal. Once it has been stopped at its time
// limit it is not started again for the folders whose local scope holds our entry: one line names
// all three and says to run uninstall again. The limit is made small here; the program's is two
// minutes, and one run per folder would take that many times as long.
TEST_F(ManifestDrivenAdapterTest, AClientProgramStoppedAtItsTimeLimitIsNotStartedAgainForTheFolders) {
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::filesystem::path(LIRVEX_TEST_DATA_DIR) / "fake_client.py", bin / "codebuddy");
    const auto log = dir / "calls.log";
    variables.set("HOME", home.string());
    variables.set("LIRVEX_TEST_LOG", log.string());
    variables.set("FAKE_HANGING_REMOVE", "codebuddy");
    const std::string ours = R"({"command": "/opt/lirvex/bin/lirvex", "args": ["mcp", "--provider", "codebuddy"]})";
    std::vector<std::string> folders;
    std::string projects;
    for (const char* name : {"alpha", "beta", "gamma"}) {
        folders.push_back((dir / name).string());
        std::filesystem::create_directories(folders.back());
        projects += std::string(projects.empty() ? "" : ", ") + "\"" + folders.back() + R"(": {"mcpServers": {"lirvex": )" +
                    ours + "}}";
    }
    dir.write("home/.codebuddy.json", R"({"mcpServers": {"lirvex": )" + ours + R"(}, "projects": {)" + projects + "}}");
    auto client = ManifestDrivenAdapter(ProviderCatalog::codeBuddy(), ProviderOverrides::lookup("codebuddy"),
                                        ProviderEnvironment{home.string(), {bin.string()}, true});
    client.setClientTimeLimit(std::chrono::seconds(1));

    const auto report = client.uninstall(entry);
    EXPECT_EQ(report.errors, std::vector<std::string>{
                                 "CodeBuddy 的 MCP 注册没有移除：codebuddy mcp remove --scope user lirvex 超过 1 秒没有结束，"
                                 "已被停止。这些文件夹中的 lirvex 登记还没有移除：" + folders[0] + "、" + folders[1] + "、" +
                                 folders[2] + "。请再运行一次 lirvex uninstall"});
    // The one call that hung, and the newline after it.
    EXPECT_EQ(lineCount(TempDir::read(log)), 2u) << TempDir::read(log);
}

// An install killed after it recorded what a write would make, and after the write made it, but
// before it marked it made: the file or folder is still the installer's. The next install marks it
// made; uninstall, after it or instead of it, takes it away once it holds only what install put
// there.
TEST_F(ManifestDrivenAdapterTest, WhatAKilledInstallMadeGoesWithTheNextUninstall) {
    const AgentProviderManifest manifest{
        .skillRoots = {"~/skills"},
        .mcpRegistration = MCPRegistration::JSONFile{"~/mcp/mcp.json", {"mcpServers"}},
        .hookSurface = HookSurface{HookSurface::Kind::jsonSettings, "~/settings.json"},
        .hookEvents = {"Stop"},
    };
    struct Case {
        const char* name;
        std::string path;                   // below the home folder; a folder's ends in "/"
        std::optional<std::string> bytes;   // what the killed write left there
        bool written;                       // the killed write went through: the client's entries
        bool installedAgain;
    };
    const Case cases[] = {
        {"the MCP file and its folder", "mcp/mcp.json", "{}", false, true},
        {"the MCP file, uninstalled at once", "mcp/mcp.json", "{}\n", false, false},
        {"the hook settings", "settings.json", "{}", false, true},
        {"the hook settings holding the entries", "settings.json", std::nullopt, true, true},
        {"the skill folders", "skills/lirvex/", std::nullopt, false, true},
        {"the skill folders, uninstalled at once", "skills/lirvex/", std::nullopt, false, false},
        {"nothing made yet", "mcp/mcp.json", std::nullopt, false, false},
    };
    auto client = adapter(manifest);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = home / c.path;
        const bool folder = c.path.ends_with('/');
        auto pending = folder ? CreatedFiles::beforeWriting(target / "SKILL.md", CreatedFiles::Recording::foldersOnly)
                              : CreatedFiles::beforeWriting(target);
        ASSERT_EQ(pending.failure, std::nullopt);
        EXPECT_FALSE(CreatedFiles::pending().empty());
        if (folder) {
            std::filesystem::create_directories(target);
        } else if (c.bytes) {
            dir.write("home/" + c.path, *c.bytes);
        } else if (c.written) {
            ProviderAdapter::Report written;
            client.applyHook(Change::Create{""}, entry, written);
            // The kill: the write went through and nothing was marked.
            dir.write("data/Lirvex/install-created.json", nlohmann::json::array({{{"pending", target.string()}}}).dump());
        }

        if (c.installedAgain) {
            auto report = client.apply(client.plan(entry).steps, entry);
            EXPECT_EQ(report.errors, std::vector<std::string>{});
            EXPECT_EQ(CreatedFiles::pending(), std::set<std::string>{});
            if (!folder) {
                EXPECT_TRUE(CreatedFiles::recorded().contains(target.string()));
            }
        }
        auto report = client.uninstall(entry);
        EXPECT_EQ(report.errors, std::vector<std::string>{});
        EXPECT_TRUE(std::filesystem::is_empty(home)) << std::filesystem::begin(std::filesystem::directory_iterator(home))->path();
        EXPECT_FALSE(std::filesystem::exists(createdRecord)) << TempDir::read(createdRecord);
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
    }
}

// The record of created files is never written through a link planted at it or at its folder:
// the step reports why, and the file the link leads to keeps its bytes.
TEST_F(ManifestDrivenAdapterTest, ALinkPlantedAtTheCreatedFilesRecordIsRefused) {
    auto client = adapter({.mcpRegistration = MCPRegistration::JSONFile{"~/mcp.json", {"mcpServers"}}});
    const auto victim = dir.write("victim.json", "[\"the person's\"]");
    std::filesystem::create_directories(createdRecord.parent_path());
    std::filesystem::create_symlink(victim, createdRecord);
    ProviderAdapter::Report report;
    client.applyMCP(Change::Create{""}, entry, report);
    EXPECT_EQ(report.errors, std::vector<std::string>{"新建文件的记录没有写成：" + createdRecord.string() +
                                                      "：是符号链接，不跟随"});
    EXPECT_EQ(TempDir::read(victim), "[\"the person's\"]");
    EXPECT_TRUE(std::filesystem::is_symlink(createdRecord));
    // Nor is a record read through it.
    EXPECT_EQ(CreatedFiles::recorded(), std::set<std::string>{});

    std::filesystem::remove(home / "mcp.json");
    std::filesystem::remove_all(createdRecord.parent_path());
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_symlink(dir / "elsewhere", createdRecord.parent_path());
    report = {};
    client.applyMCP(Change::Create{""}, entry, report);
    EXPECT_EQ(report.errors, std::vector<std::string>{"新建文件的记录没有写成：" +
                                                      createdRecord.parent_path().string() + "：是符号链接，不跟随"});
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// Earlier versions recorded a person's link at a settings file as a file they had made. Such a
// record removes nothing of the person's: the link and the file it leads to stay, and the entry is
// forgotten. A record holding folders, as this version writes it, is read alongside.
TEST_F(ManifestDrivenAdapterTest, AnEarlierRecordNamingAPersonsLinkRemovesNothingOfTheirs) {
    auto client = adapter({.hookSurface = HookSurface{HookSurface::Kind::jsonSettings, "~/settings.json"},
                           .hookEvents = {"Stop"}});
    const auto target = dir.write("dotfiles/settings.json", "{}");
    const auto link = home / "settings.json";
    std::filesystem::create_symlink(target, link);
    ProviderAdapter::Report report;
    client.applyHook(Change::Create{""}, entry, report);
    ASSERT_EQ(report.errors, std::vector<std::string>{});
    const auto folder = (home / "gone").string() + "/";
    dir.write("data/Lirvex/install-created.json", nlohmann::json{link.string(), folder}.dump());

    report = client.uninstall(entry);
    EXPECT_EQ(report.errors, std::vector<std::string>{});
    EXPECT_EQ(std::filesystem::read_symlink(link), target);
    EXPECT_EQ(nlohmann::json::parse(TempDir::read(target)), nlohmann::json::object());
    EXPECT_FALSE(std::filesystem::exists(createdRecord)) << TempDir::read(createdRecord);
}

}  // namespace
}  // namespace lirvex::test
