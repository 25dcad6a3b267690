/*
 * Holds the per-client knowledge the installer needs beyond each manifest, and reads where
 * clients' files and programs are looked for. lookup builds the override table once, in a
 * function-local static, and returns a copy of the matching row. ProviderEnvironment::current
 * reads the process variables anew on every call.
 */
#include "lirvex/install/ProviderOverrides.h"

#include "lirvex/shared/CommandOptions.h"

#include "LirvexCore/platform/PlatformPaths.h"

#include <cstdlib>

namespace lirvex {
namespace {

// Keeps unset (none) apart from set-but-empty (""), which current relies on to treat an empty
// variable as set.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::map<std::string, ProviderOverrides, std::less<>> makeTable() {
    // std::less<> lets lookup find a row by string_view without building a string; operator[]
    // below creates each row on first use, so several assignments to one id fill a single row.
    std::map<std::string, ProviderOverrides, std::less<>> table;
    table["claude-code"].legacyHookSuffixes = {" ingest-feedback"};
    table["codex"].hookActivationSteps = {
        "Codex 不热加载 hook 配置：重启 Codex 会话。",
        "在交互式会话里执行 /hooks，信任 Lirvex 的三条 hook（未信任会静默不执行；hook 命令变更后需重新信任）。",
        "之后跑一次 `lirvex verify codex` 确认 hook 真的执行过。",
    };
    table["codex"].programWords = ClientProgramWords::codex;
    table["kimi-cli"].programWords = ClientProgramWords::kimiCLI;
    table["qwen-code"].programWords = ClientProgramWords::qwenCode;
    // Its servers move with the rest of its runtime data (its skills do not).
    table["kimi-cli"].registryFolder = ProviderOverrides::MovedFolder{"KIMI_SHARE_DIR", "~/.kimi"};
    // Its "mcp add" without a scope registers in the folder it runs in, as older installs did.
    table["qwen-code"].projectScope =
        ProviderOverrides::ProjectScope{".qwen/settings.json", {"mcp", "remove", "--scope", "project", "{name}"}};
    table["kimi-cli"].hookAbsenceReason =
        "批注 hook 暂未接入 Kimi：其 hook 机制齐备（事件名与 Lirvex 现用的三个一致），\n"
        "  但 stdin 载荷形状尚未实测，挂上去会是一条每回合必然失败的 hook。\n"
        "  期间请让 agent 每轮开始跑一次 `lirvex annotations list --unread`。";
    // As its documentation has it; its program is asked only where the file cannot be read.
    table["codebuddy"].workspaceRegistry = "~/.codebuddy.json";
    auto& kimiCode = table["kimi-code"];
    kimiCode.hookActivationSteps = {
        "Kimi Code 是否热加载 hook 配置文档未说明：重启 Kimi Code 会话。",
        "之后跑一次 `lirvex verify kimi-code` 确认 hook 真的执行过。",
    };
    // The variable is the hook file's folder: a hook file at "/home/u/x/hooks.json" gives
    // "/home/u/x".
    kimiCode.verifyEnvironment = [](const std::filesystem::path& hookFile) {
        return std::map<std::string, std::string>{{"KIMI_CODE_HOME", hookFile.parent_path().string()}};
    };
    return table;
}

}  // namespace

ProviderEnvironment ProviderEnvironment::current() {
    auto agentHome = variable("LIRVEX_AGENT_HOME");
    auto agentPath = variable("LIRVEX_AGENT_PATH");
    ProviderEnvironment environment;
    if (agentHome) {
        environment.home = *agentHome;
    } else if (auto home = PlatformPaths::homeDirectory()) {
        environment.home = home->string();
    }
    environment.isIsolated = agentHome.has_value();
    std::string searchText;
    // An explicit search path always wins. A redirected home without one leaves the search path
    // empty, so no program outside the scratch setup is found; only a real home falls back to
    // PATH.
    if (agentPath) {
        searchText = *agentPath;
    } else if (!agentHome) {
        searchText = variable("PATH").value_or("");
    }
    environment.searchPath = nonEmptyPieces(searchText, ':');
    return environment;
}

ProviderOverrides ProviderOverrides::lookup(std::string_view providerID) {
    // Built on first call; later calls reuse it.
    static const auto table = makeTable();
    auto row = table.find(providerID);
    // An unknown id gets default overrides, which read the client's program with the claudeCode
    // words.
    return row == table.end() ? ProviderOverrides{} : row->second;
}

}  // namespace lirvex
