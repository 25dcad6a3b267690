/*
 * Tests ProviderCatalog. builtin() must hold the seventeen named constant accessors in the fixed
 * order kept in catalogOrder, and several entries are checked for values that only they carry. The
 * region filters all, visible, selectable and installable are checked as order-preserving subsets
 * of that list. Lookups by id through manifest() and displayName() are checked too, including the
 * fallback name used for unknown, absent or out-of-region ids.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace lirvex {
namespace {

// Maps manifests to their ids, keeping order, so that lists compare as plain string vectors.
std::vector<std::string> ids(const std::vector<AgentProviderManifest>& manifests) {
    std::vector<std::string> result;
    for (const auto& m : manifests) result.push_back(m.id);
    return result;
}

// The expected order of builtin(). Its last entry is the generic one, which the selectable lists
// leave out.
const std::vector<std::string> catalogOrder{
    "claude-code", "codex",          "deepseek-dsh", "kimi-cli", "kimi-code", "codebuddy",
    "cursor",      "claude-desktop", "cursor-agent", "copilot-vscode", "copilot-cli", "devin",
    "opencode",    "qwen-code",      "qwenwork",     "trae-cn",  "generic-mcp",
};

TEST(ProviderCatalogTest, BuiltinHoldsTheSeventeenConstantsInCatalogOrder) {
    // Holding the accessors as function objects lets each one be called index by index against
    // builtin(), in step with catalogOrder.
    const std::function<const AgentProviderManifest&()> constants[] = {
        ProviderCatalog::claudeCode,    ProviderCatalog::codex,      ProviderCatalog::deepseekDSH,
        ProviderCatalog::kimiCLI,       ProviderCatalog::kimiCode,   ProviderCatalog::codeBuddy,
        ProviderCatalog::cursor,        ProviderCatalog::claudeDesktop, ProviderCatalog::cursorAgent,
        ProviderCatalog::copilotVSCode, ProviderCatalog::copilotCLI, ProviderCatalog::devin,
        ProviderCatalog::openCode,      ProviderCatalog::qwenCode,   ProviderCatalog::qwenWork,
        ProviderCatalog::traeCN,        ProviderCatalog::genericMCP,
    };
    const auto& builtin = ProviderCatalog::builtin();
    // ASSERT stops the test before the indexed loop could read past either array.
    ASSERT_EQ(builtin.size(), std::size(constants));
    EXPECT_EQ(ids(builtin), catalogOrder);
    for (std::size_t i = 0; i < builtin.size(); ++i) EXPECT_EQ(constants[i](), builtin[i]) << builtin[i].id;
    // Every builtin must carry a display name and evidence text and leave armMaxSeconds unset.
    for (const auto& m : builtin) {
        EXPECT_FALSE(m.displayName.empty()) << m.id;
        EXPECT_FALSE(m.evidence.empty()) << m.id;
        EXPECT_FALSE(m.armMaxSeconds) << m.id;
    }
}

TEST(ProviderCatalogTest, DistinctiveEntries) {
    // The generic entry's fallback display name is also what displayName returns for unknown ids.
    const auto& generic = ProviderCatalog::genericMCP();
    EXPECT_EQ(generic.displayName, "MCP 客户端");
    EXPECT_FALSE(generic.hasAssemblySurface());

    const auto& dsh = ProviderCatalog::deepseekDSH();
    // This entry has hooks but neither hookSurface nor mcpRegistration, yet it still counts as
    // having an assembly surface and as supporting direct push.
    ASSERT_TRUE(dsh.hooks);
    EXPECT_EQ(dsh.hooks->eventCount, 7);
    EXPECT_FALSE(dsh.hookSurface);
    EXPECT_FALSE(dsh.mcpRegistration);
    EXPECT_TRUE(dsh.hasAssemblySurface());
    EXPECT_TRUE(dsh.supportsDirectPush());

    // Only one client each carries these values.
    auto only = [](auto predicate) {
        // Collects, in catalog order, the ids of the builtins that match the predicate, so each
        // comparison also proves that no other entry matches.
        std::vector<std::string> hits;
        for (const auto& m : ProviderCatalog::builtin()) {
            if (predicate(m)) hits.push_back(m.id);
        }
        return hits;
    };
    using Strings = std::vector<std::string>;
    // Only one entry carries a verifyCommand at all, and its value is the single argument
    // "doctor".
    EXPECT_EQ(only([](const auto& m) { return m.verifyCommand.has_value(); }), Strings{"kimi-code"});
    EXPECT_EQ(ProviderCatalog::kimiCode().verifyCommand, Strings{"doctor"});
    EXPECT_EQ(only([](const auto& m) { return m.sessionStartOutputIgnored; }), Strings{"kimi-code"});
    // The two hook event lists differ only by the trailing SessionEnd.
    EXPECT_EQ(ProviderCatalog::kimiCode().hookEvents, (Strings{"SessionStart", "UserPromptSubmit", "Stop"}));
    EXPECT_EQ(ProviderCatalog::claudeCode().hookEvents,
              (Strings{"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}));
    EXPECT_EQ(only([](const auto& m) { return m.requiresTrustStep; }), Strings{"codex"});
    EXPECT_EQ(only([](const auto& m) { return m.armInterruptedByPermissionPrompt; }), Strings{"codebuddy"});
    EXPECT_EQ(only([](const auto& m) {
                  return m.hooks && m.hooks->failMode == HookSurfaceCapability::FailMode::failClosed;
              }),
              Strings{"codebuddy"});
    // Three entries support direct push, listed in catalog order.
    EXPECT_EQ(only([](const auto& m) { return m.supportsDirectPush(); }),
              (Strings{"codex", "deepseek-dsh", "codebuddy"}));

    // The two Kimi clients share an executable name and are told apart by its resolved path.
    EXPECT_EQ(ProviderCatalog::kimiCLI().binaryName, ProviderCatalog::kimiCode().binaryName);
    // binaryIdentity is dereferenced without a check, so both entries must carry one. The same
    // path is accepted by the first entry's identity and rejected by the other's.
    EXPECT_TRUE(ProviderCatalog::kimiCode().binaryIdentity->accepts("/Users/a/.kimi-code/bin/kimi"));
    EXPECT_FALSE(ProviderCatalog::kimiCLI().binaryIdentity->accepts("/Users/a/.kimi-code/bin/kimi"));

    // std::get throws if the registration is not the cliCommand case. The "{name}" and "{command}"
    // placeholders stay literal in both argument lists.
    EXPECT_EQ(std::get<MCPRegistration::CLICommand>(ProviderCatalog::claudeCode().mcpRegistration->value),
              (MCPRegistration::CLICommand{{"mcp", "add", "--scope", "user", "{name}", "--", "{command}"},
                                           {"mcp", "remove", "--scope", "user", "{name}"}}));
    EXPECT_EQ(ProviderCatalog::codex().binaryCandidates,
              (Strings{"~/.local/bin/codex", "/usr/local/bin/codex", "/opt/homebrew/bin/codex",
                       "/Applications/ChatGPT.app/Contents/Resources/codex"}));
    EXPECT_EQ(ProviderCatalog::kimiCLI().binaryCandidates,
              (Strings{"~/.local/share/uv/tools/kimi-cli/bin/kimi", "~/.local/bin/kimi", "/usr/local/bin/kimi",
                       "/opt/homebrew/bin/kimi"}));
    // The client's own registration and the system's entry live in different files.
    EXPECT_EQ(ProviderCatalog::openCode().mcpRegistration->location()->path, "~/.config/opencode/opencode.jsonc");
    EXPECT_EQ(ProviderCatalog::openCode().mcpRegistry->path, "~/.config/opencode/opencode.json");
    // Three forms are keyed, and the desktop key maps to an empty set that still counts as
    // present.
    EXPECT_EQ(ProviderCatalog::codeBuddy().wakePrimitives.size(), 3u);
    EXPECT_TRUE(ProviderCatalog::codeBuddy().wakePrimitives.at(ProviderForm::desktop).empty());
    // Only the counts of these residual steps are pinned, while the other entry's single step is
    // compared word for word.
    EXPECT_EQ(ProviderCatalog::qwenCode().residualSteps.size(), 2u);
    EXPECT_EQ(ProviderCatalog::traeCN().residualSteps,
              Strings{"TRAE 目前只能手工或经 deep link 导入 MCP 配置；导入后重启 IDE 生效。"});
}

TEST(ProviderCatalogTest, RegionListsOverTheBuiltins) {
    using Strings = std::vector<std::string>;
    // all() and visible(global) both list the whole catalog in order.
    EXPECT_EQ(ids(ProviderCatalog::all()), catalogOrder);
    EXPECT_EQ(ids(ProviderCatalog::visible(ProviderRegion::global)), catalogOrder);
    EXPECT_EQ(ids(ProviderCatalog::visible(ProviderRegion::cn)),
              (Strings{"deepseek-dsh", "kimi-cli", "kimi-code", "codebuddy", "qwen-code", "qwenwork", "trae-cn",
                       "generic-mcp"}));
    // selectable(cn) is visible(cn) without the generic entry.
    EXPECT_EQ(ids(ProviderCatalog::selectable(ProviderRegion::cn)),
              (Strings{"deepseek-dsh", "kimi-cli", "kimi-code", "codebuddy", "qwen-code", "qwenwork", "trae-cn"}));
    auto selectableGlobal = ids(ProviderCatalog::selectable(ProviderRegion::global));
    // selectable(global) is catalogOrder without its last element.
    EXPECT_EQ(selectableGlobal, Strings(catalogOrder.begin(), catalogOrder.end() - 1));
    // installable is narrower than selectable and still keeps catalog order.
    EXPECT_EQ(ids(ProviderCatalog::installable(ProviderRegion::global)),
              (Strings{"claude-code", "codex", "deepseek-dsh", "kimi-cli", "kimi-code", "codebuddy", "cursor",
                       "claude-desktop", "opencode", "qwen-code", "qwenwork"}));
    EXPECT_EQ(ids(ProviderCatalog::installable(ProviderRegion::cn)),
              (Strings{"deepseek-dsh", "kimi-cli", "kimi-code", "codebuddy", "qwen-code", "qwenwork"}));

    // manifest() finds an entry by id and is empty for an unknown id.
    EXPECT_EQ(ProviderCatalog::manifest("cursor-agent"), ProviderCatalog::cursorAgent());
    EXPECT_FALSE(ProviderCatalog::manifest("nobody"));

    // displayName falls back to the generic entry's name for nullopt, for unknown ids, and for ids
    // that are not visible in the given region.
    EXPECT_EQ(ProviderCatalog::displayName("kimi-code", ProviderRegion::cn), "Kimi Code");
    EXPECT_EQ(ProviderCatalog::displayName(std::nullopt, ProviderRegion::cn), "MCP 客户端");
    EXPECT_EQ(ProviderCatalog::displayName("nobody", ProviderRegion::global), "MCP 客户端");
    // Known, but not listed in that region.
    EXPECT_EQ(ProviderCatalog::displayName("claude-code", ProviderRegion::cn), "MCP 客户端");
    EXPECT_EQ(ProviderCatalog::displayName("claude-code", ProviderRegion::global), "Claude Code");
}

}  // namespace
}  // namespace lirvex
