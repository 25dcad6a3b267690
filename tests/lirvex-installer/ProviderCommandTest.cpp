// `lirvex provider add | list | remove` in-process against a scratch provider folder.

#include "tests/lirvex-support/LirvexTestSupport.h"

#include "LirvexCore/providers/UserProviders.h"
#include "lirvex/commands/ProviderCommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace lirvex::test {
namespace {

// Fixture that calls ProviderCommand::run directly against the harness's scratch directory;
// folder() is where the tests expect the command to read and write descriptions.
class ProviderCommandTest : public ::testing::Test {
protected:
    // The command itself; the entry's own notices about the folder are another matter.
    int run(const std::vector<std::string>& arguments) {
        // Both captured streams are emptied before each call, so output() and error() only ever
        // show the most recent run.
        harness.output.writes.clear();
        harness.error.writes.clear();
        // The environment is built anew on every call, so variables set on the harness in between
        // (as the umask test does) take effect on the next run.
        auto environment = harness.environment();
        return ProviderCommand::run(arguments, environment);
    }
    std::string output() const { return harness.output.text(); }
    std::string error() const { return harness.error.text(); }
    std::filesystem::path folder() const { return harness.dir / "providers"; }
    // Read back the way the catalog reads the folder.
    std::optional<AgentProviderManifest> stored(const std::string& id) const {
        // This goes through UserProviders::load rather than parsing the file, so a file the loader
        // rejects or skips gives nullopt here.
        for (auto& manifest : UserProviders::load(folder()).manifests) {
            if (manifest.id == id) return manifest;
        }
        return std::nullopt;
    }
    std::string usage() const {
        // The expected usage text embeds folder(), so it changes with the harness directory;
        // refusals with withUsage must match it byte for byte.
        return "用法：\n"
               "  lirvex provider add <id> --name <显示名> [--mcp-json <配置文件> --key <a.b.c>]\n"
               "                           [--skill-root <目录>] [--hook-json <配置文件>] [--region global|cn|both]\n"
               "  lirvex provider list [--json]\n"
               "  lirvex provider remove <id>\n"
               "\n"
               "写进 " + folder().string() + "/<id>.json；缺省能力等同 MCP 兜底档\n"
               "（只有 MCP、没有 hook 与唤醒），能力只按你声明的填，未实测不推断。\n";
    }

    CommandHarness harness;
};

// Each refused invocation must give its exact status and error text and print nothing. By this
// table, malformed arguments return 2, while a forbidden display name and a failed removal return
// 1.
TEST_F(ProviderCommandTest, RefusalsWriteNothing) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;  // before the usage text when `withUsage`
        bool withUsage = false;
    };
    // The forbidden-word check ignores case ("cLAUDE" is refused as "Claude"). It applies whenever
    // cn is among the regions, including the default with no --region. An empty --name counts as
    // missing, and a bare "name" without dashes is an unrecognized argument.
    const std::vector<Case> cases{
        {{}, 2, "", true},
        {{"help"}, 2, "lirvex: 未知子命令：help\n", true},
        {{"add"}, 2, "lirvex: 需要 provider id\n"},
        {{"add", "--name", "X"}, 2, "lirvex: 需要 provider id\n"},
        {{"add", "My-Agent", "--name", "X"}, 2, "lirvex: id 只能用小写字母、数字与连字符：My-Agent\n"},
        {{"add", "my-agent", "--name"}, 2, "lirvex: --name 缺少取值\n"},
        {{"add", "my-agent", "name", "X"}, 2, "lirvex: 认不出的参数：name\n"},
        {{"add", "my-agent", "--region", "cn"}, 2, "lirvex: 需要 --name <显示名>\n"},
        {{"add", "my-agent", "--name", ""}, 2, "lirvex: 需要 --name <显示名>\n"},
        {{"add", "my-agent", "--name", "X", "--region", "eu"}, 2, "lirvex: --region 只能是 global / cn / both，收到：eu\n"},
        {{"add", "my-agent", "--name", "My cLAUDE helper"}, 1,
         "lirvex: 显示名「My cLAUDE helper」含 cn 构建的禁用词「Claude」；换个名字，或用 --region global\n"},
        {{"add", "my-agent", "--name", "OpenAI Box", "--region", "cn"}, 1,
         "lirvex: 显示名「OpenAI Box」含 cn 构建的禁用词「OpenAI」；换个名字，或用 --region global\n"},
        {{"add", "my-agent", "--name", "X", "--mcp-json", "~/x.json"}, 2,
         "lirvex: --mcp-json 要配 --key <到 mcpServers 那一层的键路径>\n"},
        {{"add", "my-agent", "--name", "X", "--mcp-json", "~/x.json", "--key", ""}, 2,
         "lirvex: --mcp-json 要配 --key <到 mcpServers 那一层的键路径>\n"},
        {{"remove"}, 2, "lirvex: 需要 provider id\n"},
        {{"remove", "a/b"}, 1, "lirvex: 移除失败：Invalid argument\n"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the argument list of the case that produced it.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(run(c.arguments), c.status);
        EXPECT_EQ(error(), c.error + (c.withUsage ? usage() : ""));
        EXPECT_EQ(output(), "");
    }
    // std::filesystem::is_empty throws if the path does not exist, so this also requires the
    // folder to exist after the refusals while holding no file.
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

TEST_F(ProviderCommandTest, AddWritesWhatTheCatalogReads) {
    // Unknown flags such as --foo and its value, and a --key given without --mcp-json, are
    // accepted and dropped. A repeated --name keeps the last value, so the stored name is "My
    // Agent". With no --region, both global and cn are stored.
    EXPECT_EQ(run({"add", "my-agent", "--name", "A", "--foo", "bar", "--key", "ignored", "--name", "My Agent"}), 0);
    auto file = folder() / "my-agent.json";
    EXPECT_EQ(output(), "✓ 已写入 " + file.string() + "\n  下次 lirvex install / Lirvex 启动即生效；能力只按你声明的填，未实测不推断。\n");
    EXPECT_EQ(error(), "");
    auto plain = stored("my-agent");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, UserProviders::templateManifest("my-agent", "My Agent", {ProviderRegion::global, ProviderRegion::cn},
                                                      std::nullopt, {}, std::nullopt));

    // The key "..a..b." is split on dots with empty pieces dropped, giving {"a","b"}. "Claude Box"
    // is allowed here because the only region is global.
    EXPECT_EQ(run({"add", "full", "--name", "Claude Box", "--region", "global", "--mcp-json", "~/.full/mcp.json", "--key",
                   "..a..b.", "--skill-root", "~/.full/skills", "--hook-json", "~/.full/hooks.json"}),
              0);
    auto full = stored("full");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->regions, (std::set<ProviderRegion>{ProviderRegion::global}));
    EXPECT_EQ(full->mcpRegistration, MCPRegistration(MCPRegistration::JSONFile{"~/.full/mcp.json", {"a", "b"}}));
    EXPECT_EQ(full->skillRoots, std::vector<std::string>{"~/.full/skills"});
    EXPECT_EQ(full->hookSurface, (HookSurface{HookSurface::Kind::jsonHooksFile, "~/.full/hooks.json"}));
    // Stored as typed, as JSON an outside parser reads.
    auto json = nlohmann::json::parse(TempDir::read(folder() / "full.json"));
    EXPECT_EQ(json["mcpRegistration"]["jsonFile"]["path"], "~/.full/mcp.json");

    // A later add replaces the file.
    EXPECT_EQ(run({"add", "full", "--name", "Other", "--region", "cn"}), 0);
    EXPECT_EQ(stored("full")->displayName, "Other");
    EXPECT_FALSE(stored("full")->mcpRegistration);
}

// The folder of descriptions, beside the shim every hook runs, is made so that nobody else can
// write in it, whatever the umask.
TEST_F(ProviderCommandTest, AddMakesTheFoldersForTheUserAlone) {
    // The parent folder does not exist yet, so the command has to create both levels, and each
    // must come out with mode 0700.
    const auto lirvexFolder = harness.dir / "home/.lirvex";
    harness.variables.set("LIRVEX_PROVIDERS_DIR", (lirvexFolder / "providers").string());
    // A umask of 002 would otherwise leave new folders group-writable. It is restored before any
    // ASSERT can return early, so it does not leak into other tests.
    const mode_t umask = ::umask(002);
    const int status = run({"add", "my-agent", "--name", "My Agent"});
    ::umask(umask);
    ASSERT_EQ(status, 0) << error();
    for (const auto& made : {lirvexFolder, lirvexFolder / "providers"}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
        // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
        // sticky bits.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
}

TEST_F(ProviderCommandTest, ListShowsOverridesAndWarnings) {
    EXPECT_EQ(run({"list"}), 0);
    EXPECT_EQ(output(), "没有用户自定义 provider（目录：" + folder().string() + "）\n");
    EXPECT_EQ(run({"list", "--json"}), 0);
    EXPECT_EQ(nlohmann::json::parse(output()),
              (nlohmann::json{{"directory", folder().string()}, {"providers", nlohmann::json::array()},
                              {"warnings", nlohmann::json::array()}}));

    // The id "codex" is listed as overriding a built-in provider, while "zed" is not.
    ASSERT_EQ(run({"add", "codex", "--name", "My Tool", "--region", "global"}), 0);
    ASSERT_EQ(run({"add", "zed", "--name", "Zed"}), 0);
    // A malformed file makes list return 1, but the valid entries are still printed and the
    // warning goes to the error stream.
    harness.dir.write("providers/broken.json", "{not json");
    EXPECT_EQ(run({"list"}), 1);
    EXPECT_EQ(output(), "用户自定义 provider（" + folder().string() + "）：\n  codex  My Tool（覆盖内置）\n  zed  Zed\n");
    // The warning text comes from the loader itself, so the test does not hard-code its wording.
    auto warnings = UserProviders::load(folder()).warnings;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(error(), "  \u26A0\uFE0E " + warnings[0] + "\n");

    // With --json, warnings go inside the JSON, and the error stream stays empty even though the
    // status is 1.
    EXPECT_EQ(run({"list", "--json"}), 1);
    EXPECT_EQ(error(), "");
    // Compact, sorted, every "/" escaped.
    auto escaped = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
        return out;
    };
    EXPECT_EQ(output(), R"({"directory":")" + escaped(folder().string()) +
                            R"(","providers":[{"display_name":"My Tool","id":"codex"},{"display_name":"Zed","id":"zed"}],)"
                            R"("warnings":[)" + escaped(nlohmann::json(warnings[0]).dump()) + "]}\n");
}

TEST_F(ProviderCommandTest, RemoveTakesOnlyThePersonsOwnFile) {
    ASSERT_EQ(run({"add", "zed", "--name", "Zed"}), 0);
    // A stray argument after the id is ignored.
    EXPECT_EQ(run({"remove", "zed", "ignored"}), 0);
    EXPECT_EQ(output(), "✓ 已移除 zed\n");
    EXPECT_FALSE(std::filesystem::exists(folder() / "zed.json"));
    // Through the program's entry, as the person types it.
    harness.output.writes.clear();
    // Removing a built-in id that has no user file still returns 0 and only prints a notice.
    EXPECT_EQ(harness.run({"provider", "remove", "codex"}), 0);
    EXPECT_EQ(output(), "没有这份用户 manifest：codex（内置的家不能移除，只能在设置里拆除接入）\n");
}

}  // namespace
}  // namespace lirvex::test
