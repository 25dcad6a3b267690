/*
 * Checks two lookups the installer relies on. ProviderEnvironment::current reads HOME,
 * LIRVEX_AGENT_HOME, LIRVEX_AGENT_PATH and PATH from the process environment and turns them into a
 * home, a search-path list and a flag. ProviderOverrides::lookup returns a per-client row of extra
 * install behaviour, found by id. Each environment case builds its own ScopedVariables inside the
 * loop. The table test pins the rows for four ids and expects an empty row for the rest.
 */
#include "lirvex/install/ProviderOverrides.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// In each expected value, the third field is true exactly when LIRVEX_AGENT_HOME is set, even when
// it is set to an empty string.
TEST(ProviderEnvironment, VariablesRedirectHomeAndSearchPath) {
    struct Case {
        const char* name;
        std::optional<std::string> agentHome;
        std::optional<std::string> agentPath;
        std::optional<std::string> path;
        ProviderEnvironment expected;
    };
    // The "search path only" row shows how the value is split: ":/opt/a::/opt/b:" gives {"/opt/a",
    // "/opt/b"}, so leading, doubled and trailing colons add no empty entries. Once the home is
    // overridden, PATH is ignored: the list is empty unless LIRVEX_AGENT_PATH gives one.
    const std::vector<Case> cases{
        {"neither", std::nullopt, std::nullopt, "/usr/bin:/bin", {"/home/me", {"/usr/bin", "/bin"}, false}},
        {"neither and no PATH", std::nullopt, std::nullopt, std::nullopt, {"/home/me", {}, false}},
        {"search path only", std::nullopt, ":/opt/a::/opt/b:", "/usr/bin", {"/home/me", {"/opt/a", "/opt/b"}, false}},
        {"scratch home: PATH is not consulted", "/tmp/scratch", std::nullopt, "/usr/bin", {"/tmp/scratch", {}, true}},
        {"both", "/tmp/scratch", "/tmp/scratch/bin", "/usr/bin", {"/tmp/scratch", {"/tmp/scratch/bin"}, true}},
        {"an empty home still counts as set", "", std::nullopt, "/usr/bin", {"", {}, true}},
        {"values are taken as they are", " ~/x ", "~/bin", "/usr/bin", {" ~/x ", {"~/bin"}, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedVariables variables;
        // HOME is pinned so that the expected home is known whenever LIRVEX_AGENT_HOME is unset.
        variables.set("HOME", "/home/me");
        auto apply = [&](const char* name, const std::optional<std::string>& value) {
            // A nullopt unsets the variable rather than setting it empty, and the "an empty home"
            // row depends on that difference.
            value ? variables.set(name, *value) : variables.unset(name);
        };
        apply("LIRVEX_AGENT_HOME", c.agentHome);
        apply("LIRVEX_AGENT_PATH", c.agentPath);
        apply("PATH", c.path);
        EXPECT_EQ(ProviderEnvironment::current(), c.expected);
    }
}

TEST(ProviderOverrides, TableRows) {
    auto claude = ProviderOverrides::lookup("claude-code");
    EXPECT_EQ(claude.legacyHookSuffixes, std::vector<std::string>{" ingest-feedback"});
    EXPECT_TRUE(claude.hookActivationSteps.empty());
    EXPECT_FALSE(claude.hookAbsenceReason);
    EXPECT_FALSE(claude.verifyEnvironment);

    auto codex = ProviderOverrides::lookup("codex");
    EXPECT_EQ(codex.hookActivationSteps,
              (std::vector<std::string>{
                  "Codex 不热加载 hook 配置：重启 Codex 会话。",
                  "在交互式会话里执行 /hooks，信任 Lirvex 的三条 hook（未信任会静默不执行；hook 命令变更后需重新信任）。",
                  "之后跑一次 `lirvex verify codex` 确认 hook 真的执行过。",
              }));
    EXPECT_TRUE(codex.legacyHookSuffixes.empty());

    EXPECT_EQ(ProviderOverrides::lookup("kimi-cli").hookAbsenceReason,
              "批注 hook 暂未接入 Kimi：其 hook 机制齐备（事件名与 Lirvex 现用的三个一致），\n"
              "  但 stdin 载荷形状尚未实测，挂上去会是一条每回合必然失败的 hook。\n"
              "  期间请让 agent 每轮开始跑一次 `lirvex annotations list --unread`。");

    auto kimiCode = ProviderOverrides::lookup("kimi-code");
    EXPECT_EQ(kimiCode.hookActivationSteps,
              (std::vector<std::string>{
                  "Kimi Code 是否热加载 hook 配置文档未说明：重启 Kimi Code 会话。",
                  "之后跑一次 `lirvex verify kimi-code` 确认 hook 真的执行过。",
              }));
    ASSERT_TRUE(kimiCode.verifyEnvironment);
    // verifyEnvironment maps a config file to the variables a verify run needs; here
    // KIMI_CODE_HOME becomes the folder that holds the file.
    EXPECT_EQ(kimiCode.verifyEnvironment("/home/me/.kimi-code/config.toml"),
              (std::map<std::string, std::string>{{"KIMI_CODE_HOME", "/home/me/.kimi-code"}}));

    // Lookup matches the id exactly. "Codex" differs from a known id only in case, and "kimi" and
    // "claude" are prefixes of known ids, yet each of them gets the empty row.
    for (const char* id : {"kimi", "Codex", "claude", "", "generic-mcp"}) {
        auto none = ProviderOverrides::lookup(id);
        EXPECT_TRUE(none.hookActivationSteps.empty() && none.legacyHookSuffixes.empty() && !none.hookAbsenceReason &&
                    !none.verifyEnvironment)
            << id;
    }
}

}  // namespace
}  // namespace lirvex
