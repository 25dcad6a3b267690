/*
 * Holds the built-in agent-client manifests, each built lazily in a function-local static, and
 * merges them with user manifests loaded from a folder into one catalog. A process-wide cache
 * holds the last loaded user list; reloadUserProviders replaces it, and every query takes a copy
 * of it and walks the built-ins in the fixed order of builtinManifests. On that walk a user
 * manifest with the same identifier stands in for the built-in one, and user manifests with new
 * identifiers follow. The public queries filter that walk by identifier, by region, by the
 * fallback entry or by whether a manifest has an assembly surface. Until the first reload the
 * cache is empty and the catalog is the built-ins alone.
 */
#include "LirvexCore/providers/ProviderCatalog.h"

#include "LirvexCore/providers/UserProviders.h"

#include <algorithm>
#include <mutex>

namespace lirvex {
namespace {

using Region = ProviderRegion;
using Form = ProviderForm;
using Wake = WakePrimitive;
using Prompt = PromptSurface;
using FailMode = HookSurfaceCapability::FailMode;
using Format = ConfigLocation::Format;

// The user manifests last loaded, shared by the whole process. The lock is held only to copy the
// list out or to replace it; merging and filtering work on the caller's copy.
class UserProviderCache {
public:
    // A function-local static: created on the first call, once even when threads race, and kept
    // until the process ends.
    static UserProviderCache& shared() {
        static UserProviderCache cache;
        return cache;
    }

    // Returns a full copy made under the lock, so a caller can walk it while another thread
    // replaces the list; each call costs one copy of every user manifest.
    std::vector<AgentProviderManifest> snapshot() const {
        std::lock_guard guard(lock_);
        return storage_;
    }

    // Taking the list by value and moving it in keeps the locked section to the assignment; an
    // empty list clears every user manifest.
    void replace(std::vector<AgentProviderManifest> manifests) {
        std::lock_guard guard(lock_);
        storage_ = std::move(manifests);
    }

private:
    // mutable so the const snapshot can lock it.
    mutable std::mutex lock_;
    std::vector<AgentProviderManifest> storage_;
};

// Built once and returned by reference, so every manifest that copies it gets the same three names
// in the same order.
const std::vector<std::string>& threeHookEvents() {
    static const std::vector<std::string> events{"SessionStart", "UserPromptSubmit", "Stop"};
    return events;
}

// Most hook clients install all four lifecycle events; built from the three-event list so the
// two can never drift apart.
const std::vector<std::string>& fourHookEvents() {
    // The copy gets SessionEnd appended, giving SessionStart, UserPromptSubmit, Stop, SessionEnd
    // in that order.
    static const std::vector<std::string> events = [] {
        auto list = threeHookEvents();
        list.push_back("SessionEnd");
        return list;
    }();
    return events;
}

// The three places a macOS command-line tool usually lands, home-local first.
std::vector<std::string> usualBinaryCandidates(const std::string& name) {
    // Paths keep their leading ~ as written; for name "tool" the home-local ~/.local/bin/tool
    // comes first, then the two system-wide directories.
    return {"~/.local/bin/" + name, "/usr/local/bin/" + name, "/opt/homebrew/bin/" + name};
}

// Appends {name}, --, {command} to the add prefix and keeps the remove list as given; for prefix
// {"mcp","add"} the add argv becomes {"mcp","add","{name}","--","{command}"}, the brace tokens
// kept as literal strings.
MCPRegistration::CLICommand mcpAddCommand(std::vector<std::string> addPrefix, std::vector<std::string> remove) {
    addPrefix.insert(addPrefix.end(), {"{name}", "--", "{command}"});
    return {std::move(addPrefix), std::move(remove)};
}

}  // namespace

// Built on the first call and returned by reference for the life of the process, like every
// manifest below. Both its forms wake by process-exit arm or stream arm, it registers through its
// command line at user scope and reads the result back from the mcpServers object of a JSON file,
// and it installs all four hook events into a JSON settings file.
const AgentProviderManifest& ProviderCatalog::claudeCode() {
    static const AgentProviderManifest manifest{
        .id = "claude-code",
        .displayName = "Claude Code",
        .regions = {Region::global},
        .forms = {Form::cli, Form::desktop},
        .wakePrimitives = {{Form::cli, {Wake::processExitArm, Wake::streamArm}},
                           {Form::desktop, {Wake::processExitArm, Wake::streamArm}}},
        .wakePayload = WakePayloadDelivery::inline_,
        .hooks = HookSurfaceCapability{3, true, true, FailMode::failOpen},
        .stopLoss = StopLossSemantics::payloadFlag,
        .promptSurfaces = {Prompt::skill, Prompt::hookInject, Prompt::serverInstructions, Prompt::projectRules},
        .skillRoots = {"~/.claude/skills"},
        .configFormat = "json",
        .binaryName = "claude",
        .binaryCandidates = usualBinaryCandidates("claude"),
        .configDirectories = {".claude"},
        .mcpRegistration = mcpAddCommand({"mcp", "add", "--scope", "user"}, {"mcp", "remove", "--scope", "user", "{name}"}),
        .mcpRegistry = ConfigLocation{Format::json, "~/.claude.json", {"mcpServers"}},
        .hookSurface = HookSurface{HookSurface::Kind::jsonSettings, "~/.claude/settings.json"},
        .hookDialect = HookDialect::claude,
        .hookEvents = fourHookEvents(),
        .evidence = "2.1.235 · #259/#456 实测：arm 型唤醒 stdout+退出码内联、hook 三事件可 block、真止损标志；2.1.258 · #604 实测：后台进程不受 Bash 工具 timeout 约束（660s 仍存活），arm 上限未见；装配：`claude mcp add --scope user`、`~/.claude/settings.json` 的 hooks 对象、`~/.claude/skills`（#17 起）",
    };
    return manifest;
}

// The only built-in that wakes by HTTP push alone in every form and the only one setting
// requiresTrustStep; registration reads back from mcp_servers in a TOML file, while hooks go to a
// separate JSON hooks file.
const AgentProviderManifest& ProviderCatalog::codex() {
    static const AgentProviderManifest manifest{
        .id = "codex",
        .displayName = "Codex",
        .regions = {Region::global},
        .forms = {Form::cli, Form::desktop},
        .wakePrimitives = {{Form::cli, {Wake::httpPush}}, {Form::desktop, {Wake::httpPush}}},
        .hooks = HookSurfaceCapability{11, true, true, FailMode::failOpen},
        .stopLoss = StopLossSemantics::payloadFlag,
        .promptSurfaces = {Prompt::skill, Prompt::hookInject},
        .skillRoots = {"~/.codex/skills"},
        .configFormat = "toml",
        .requiresTrustStep = true,
        .binaryName = "codex",
        .binaryCandidates = [] {
            // The usual three paths first, then a path inside an application bundle appended last.
            auto candidates = usualBinaryCandidates("codex");
            candidates.push_back("/Applications/ChatGPT.app/Contents/Resources/codex");
            return candidates;
        }(),
        .configDirectories = {".codex"},
        .mcpRegistration = mcpAddCommand({"mcp", "add"}, {"mcp", "remove", "{name}"}),
        .mcpRegistry = ConfigLocation{Format::toml, "~/.codex/config.toml", {"mcp_servers"}},
        .hookSurface = HookSurface{HookSurface::Kind::jsonHooksFile, "~/.codex/hooks.json"},
        .hookDialect = HookDialect::codex,
        .hookEvents = fourHookEvents(),
        .evidence = "0.148.0-alpha.15（随 ChatGPT.app 分发）· #484 实测：hook 11 事件可 block、exit 2 明示 Blocked；唤醒面协议有 turn/start 未验通、arm 未测；skill 不受项目信任闸门约束；装配：`codex mcp add`、`~/.codex/hooks.json`（2026-09-02 文档复核）、`~/.codex/skills`",
    };
    return manifest;
}

// Server form only, with neither mcpRegistration nor mcpRegistry, so registration and annotation
// polling are left to the residual steps as manual instructions. It has a hook dialect but no
// hookSurface and no hookEvents, and its second skill root is also listed by a later manifest.
const AgentProviderManifest& ProviderCatalog::deepseekDSH() {
    static const AgentProviderManifest manifest{
        .id = "deepseek-dsh",
        .displayName = "DeepSeek Harness",
        .regions = {Region::global, Region::cn},
        .forms = {Form::server},
        .wakePrimitives = {{Form::server, {Wake::processExitArm, Wake::httpPush}}},
        .wakePayload = WakePayloadDelivery::fetchRequired,
        .hooks = HookSurfaceCapability{7, true, true, FailMode::failOpen},
        .promptSurfaces = {Prompt::skill, Prompt::hookInject},
        .skillRoots = {"~/.dsh/skills", "~/.agents/skills"},
        .configFormat = "yaml",
        .binaryName = "dsh",
        .binaryCandidates = usualBinaryCandidates("dsh"),
        .configDirectories = {".dsh"},
        .hookDialect = HookDialect::claude,
        .residualSteps = {
            "dsh 的 MCP 登记在 ~/.dsh/profiles/<profile>/cordis.patch.yml：加一行启用 @deepseek-ai/dsh-mcp-client 并登记 lirvex（`<稳定入口> mcp --provider deepseek-dsh`）；patch 只插新行、不复述已有行（#598）。",
            "dsh 暂无批注 hook（桥接包不随 CLI 分发，且 Stop 需自限，#598）：让 agent 每轮开始跑一次 `lirvex annotations list --unread`。",
        },
        .evidence = "dsh 0.1.1-rc.2 · #484 实测：arm 与 http 直推均通（直推无鉴权）、载荷需 job_output 多一跳、skill 实测进上下文（~/.dsh/skills/lirvex/SKILL.md）、server instructions 实测 0 命中；MCP 是 cordis.patch.yml 的插件行（按 id 定位的列表），hook 桥接 @deepseek-ai/dsh-hooks-claude-code 须另装",
    };
    return manifest;
}

// Shares its binaryName with the next manifest; both binaryIdentity rules name the same path
// fragment, with opposite kinds, so that fragment is what separates the two manifests that share
// the name. Its hook capability is set, yet no hookSurface is given and the residual step asks the
// agent to poll annotations instead.
const AgentProviderManifest& ProviderCatalog::kimiCLI() {
    static const AgentProviderManifest manifest{
        .id = "kimi-cli",
        .displayName = "Kimi CLI",
        .regions = {Region::global, Region::cn},
        .forms = {Form::cli},
        .hooks = HookSurfaceCapability{13, false, true, FailMode::failOpen},
        .stopLoss = StopLossSemantics::engineCapped,
        .promptSurfaces = {Prompt::skill},
        .skillRoots = {"~/.kimi/skills"},
        .configFormat = "toml",
        .binaryName = "kimi",
        .binaryCandidates = [] {
            auto candidates = usualBinaryCandidates("kimi");
            // Inserting at begin puts the tool-installer path ahead of the usual three.
            candidates.insert(candidates.begin(), "~/.local/share/uv/tools/kimi-cli/bin/kimi");
            return candidates;
        }(),
        // Kimi Code installs an executable of the same name under ~/.kimi-code.
        .binaryIdentity = BinaryIdentity{BinaryIdentity::Kind::resolvedPathExcludes, "/.kimi-code/"},
        .configDirectories = {".kimi"},
        .mcpRegistration = mcpAddCommand({"mcp", "add", "--transport", "stdio"}, {"mcp", "remove", "{name}"}),
        .mcpRegistry = ConfigLocation{Format::json, "~/.kimi/mcp.json", {"mcpServers"}},
        .hookDialect = HookDialect::generic,
        .residualSteps = {
            "Kimi 暂无批注 hook：让 agent 每轮开始跑一次 `lirvex annotations list --unread`。",
        },
        .evidence = "1.49.0 · #484：hook 13 事件但全包无 additionalContext（不能注入）、止损引擎只给 1 次（源码）；arm 未实测；Kimi Code 0.38.0 未测另立；装配：`kimi mcp add --transport stdio`、`~/.kimi/mcp.json`、`~/.kimi/skills`（2026-08-26 官方文档）",
    };
    return manifest;
}

// Registers by writing the mcpServers object of a JSON file directly rather than through a
// command, installs only the three-event list into a TOML block, and is the only built-in with a
// verifyCommand and with sessionStartOutputIgnored set.
const AgentProviderManifest& ProviderCatalog::kimiCode() {
    static const AgentProviderManifest manifest{
        .id = "kimi-code",
        .displayName = "Kimi Code",
        .regions = {Region::global, Region::cn},
        .forms = {Form::cli},
        .hooks = HookSurfaceCapability{20, true, true, FailMode::failOpen},
        .stopLoss = StopLossSemantics::engineCapped,
        .promptSurfaces = {Prompt::skill, Prompt::hookInject},
        .skillRoots = {"~/.kimi-code/skills"},
        .configFormat = "toml",
        .binaryName = "kimi",
        .binaryCandidates = {"~/.kimi-code/bin/kimi"},
        .binaryIdentity = BinaryIdentity{BinaryIdentity::Kind::resolvedPathContains, "/.kimi-code/"},
        .configDirectories = {".kimi-code"},
        .mcpRegistration = MCPRegistration::JSONFile{"~/.kimi-code/mcp.json", {"mcpServers"}},
        .hookSurface = HookSurface{HookSurface::Kind::tomlBlock, "~/.kimi-code/config.toml"},
        .hookDialect = HookDialect::kimiCode,
        .hookEvents = threeHookEvents(),
        .verifyCommand = std::vector<std::string>{"doctor"},
        .sessionStartOutputIgnored = true,
        .evidence = "0.38.0 · #623 读二进制与官方 hooks 文档：UserPromptSubmit 的 message / stdout 追加为用户消息、Stop 用 permissionDecision deny 拦一次（引擎封顶）、SessionStart 输出丢弃、无信任步骤、`kimi doctor` 可校验配置；装配：`~/.kimi-code/mcp.json` 的 mcpServers、`~/.kimi-code/config.toml` 的 [[hooks]]、`~/.kimi-code/skills`",
    };
    return manifest;
}

// The only built-in listing all three forms, setting armInterruptedByPermissionPrompt and using a
// fail-closed hook mode. Its hook settings file sits under the first of its two config
// directories, and registration goes through the command line at user scope with no mcpRegistry to
// read back.
const AgentProviderManifest& ProviderCatalog::codeBuddy() {
    static const AgentProviderManifest manifest{
        .id = "codebuddy",
        .displayName = "CodeBuddy",
        .regions = {Region::global, Region::cn},
        .forms = {Form::cli, Form::desktop, Form::server},
        // The desktop form is listed with no working primitive, which is not the same as absent.
        .wakePrimitives = {{Form::cli, {Wake::processExitArm}},
                           {Form::desktop, {}},
                           {Form::server, {Wake::processExitArm, Wake::httpPush}}},
        .wakePayload = WakePayloadDelivery::hookInjectable,
        .armInterruptedByPermissionPrompt = true,
        .hooks = HookSurfaceCapability{14, true, true, FailMode::failClosed},
        .promptSurfaces = {Prompt::skill, Prompt::hookInject},
        .skillRoots = {"~/.codebuddy/skills", "~/.agents/skills"},
        .configFormat = "json",
        .binaryName = "codebuddy",
        .binaryCandidates = usualBinaryCandidates("codebuddy"),
        .appBundles = {"/Applications/WorkBuddy.app"},
        .configDirectories = {".workbuddy", ".codebuddy"},
        // The scope is named: without one the program its commands follow registers for the
        // current folder alone, and CodeBuddy's documentation names no default.
        .mcpRegistration = mcpAddCommand({"mcp", "add", "--scope", "user"}, {"mcp", "remove", "--scope", "user", "{name}"}),
        .hookSurface = HookSurface{HookSurface::Kind::jsonSettings, "~/.workbuddy/settings.json"},
        .hookDialect = HookDialect::claude,
        .hookEvents = fourHookEvents(),
        .residualSteps = {
            "CodeBuddy 是否热加载 hook 配置未实测：重启 CodeBuddy 会话后跑一次 `lirvex verify codebuddy`。",
        },
        .evidence = "WorkBuddy 5.3.14 / CodeBuddy Code 2.115.0（同一产品，关系已裁定）· #484 实测：arm 通、--serve ACP 直推通（回环免检）、唤醒走 UserPromptSubmit 可由 hook 注入补载荷、默认权限模式会打断 arm、hook fail-closed、skill 根随皮肤变（~/.codebuddy 生效）、settings.json 的 hooks 与 CC 同构；`codebuddy mcp` 一等命令在场（--help），add 的 argv 按 CC 同构、未实测",
    };
    return manifest;
}

// Registers by writing a JSON file's mcpServers object directly, has no hook surface or events,
// and leaves reloading to the person through its residual step.
const AgentProviderManifest& ProviderCatalog::cursor() {
    static const AgentProviderManifest manifest{
        .id = "cursor",
        .displayName = "Cursor",
        .regions = {Region::global},
        .forms = {Form::desktop},
        .promptSurfaces = {Prompt::serverInstructions},
        .appBundles = {"/Applications/Cursor.app"},
        .configDirectories = {".cursor"},
        .mcpRegistration = MCPRegistration::JSONFile{"~/.cursor/mcp.json", {"mcpServers"}},
        .hookDialect = HookDialect::generic,
        .residualSteps = {
            "Cursor 要重启或重新加载 MCP 配置后才会拉起 lirvex；它没有批注 hook，批注由 agent 自己来取。",
        },
        .evidence = "2026-09-02 本机实测：~/.cursor/mcp.json 存在，顶层 mcpServers 对象",
    };
    return manifest;
}

// Same shape as the previous manifest; its config directory and file path sit under
// Library/Application Support in the home folder and keep their spaces as written.
const AgentProviderManifest& ProviderCatalog::claudeDesktop() {
    static const AgentProviderManifest manifest{
        .id = "claude-desktop",
        .displayName = "Claude Desktop",
        .regions = {Region::global},
        .forms = {Form::desktop},
        .promptSurfaces = {Prompt::serverInstructions},
        .appBundles = {"/Applications/Claude.app"},
        .configDirectories = {"Library/Application Support/Claude"},
        .mcpRegistration = MCPRegistration::JSONFile{"~/Library/Application Support/Claude/claude_desktop_config.json",
                                                     {"mcpServers"}},
        .hookDialect = HookDialect::generic,
        .residualSteps = {
            "Claude Desktop 要重启或重新加载 MCP 配置后才会拉起 lirvex；它没有批注 hook，批注由 agent 自己来取。",
        },
        .evidence = "2026-09-02 本机实测：claude_desktop_config.json 存在，顶层 mcpServers 对象",
    };
    return manifest;
}

// Names a binary but no candidates, registration, registry, hooks or skill roots, and shares the
// .cursor config directory with an earlier manifest.
const AgentProviderManifest& ProviderCatalog::cursorAgent() {
    static const AgentProviderManifest manifest{
        .id = "cursor-agent",
        .displayName = "Cursor Agent",
        .regions = {Region::global},
        .forms = {Form::cli},
        .promptSurfaces = {Prompt::serverInstructions},
        .binaryName = "cursor-agent",
        .configDirectories = {".cursor"},
        .hookDialect = HookDialect::generic,
        .evidence = "#689 调研：是否复用 Cursor Editor 的 ~/.cursor/mcp.json 未实测，先只占名单一行",
    };
    return manifest;
}

// Identified by an application bundle and a config directory only; no registration, registry or
// hooks.
const AgentProviderManifest& ProviderCatalog::copilotVSCode() {
    static const AgentProviderManifest manifest{
        .id = "copilot-vscode",
        .displayName = "Copilot in VS Code",
        .regions = {Region::global},
        .forms = {Form::desktop},
        .promptSurfaces = {Prompt::serverInstructions},
        .appBundles = {"/Applications/Visual Studio Code.app"},
        .configDirectories = {"Library/Application Support/Code/User"},
        .hookDialect = HookDialect::generic,
        .evidence = "#689 调研：Agent Plugin / Skill / Hook 接口存在，schema 未实测，先只占名单一行",
    };
    return manifest;
}

// Only a binary name: no candidate paths, config directories, registration or hooks.
const AgentProviderManifest& ProviderCatalog::copilotCLI() {
    static const AgentProviderManifest manifest{
        .id = "copilot-cli",
        .displayName = "Copilot CLI",
        .regions = {Region::global},
        .forms = {Form::cli},
        .promptSurfaces = {Prompt::serverInstructions},
        .binaryName = "copilot",
        .hookDialect = HookDialect::generic,
        .evidence = "#689 调研：CLI 的 hook / ACP / 后台会话未实测，先只占名单一行",
    };
    return manifest;
}

// Only an application bundle to find it by; no binary, config directory, registration or hooks.
const AgentProviderManifest& ProviderCatalog::devin() {
    static const AgentProviderManifest manifest{
        .id = "devin",
        .displayName = "Devin",
        .regions = {Region::global},
        .forms = {Form::desktop},
        .promptSurfaces = {Prompt::serverInstructions},
        .appBundles = {"/Applications/Devin.app"},
        .hookDialect = HookDialect::generic,
        .evidence = "#689 调研：品牌迁移后的配置路径与 hook payload 未重测，先只占名单一行",
    };
    return manifest;
}

// Registration and read-back point at two files: the registration writes the mcp object of
// opencode.jsonc, while mcpRegistry reads mcp from opencode.json, using the JSONC format for that
// .json file. The key is mcp, not mcpServers.
const AgentProviderManifest& ProviderCatalog::openCode() {
    static const AgentProviderManifest manifest{
        .id = "opencode",
        .displayName = "OpenCode",
        .regions = {Region::global},
        .forms = {Form::cli},
        .promptSurfaces = {Prompt::serverInstructions},
        .binaryName = "opencode",
        .binaryCandidates = usualBinaryCandidates("opencode"),
        .configDirectories = {".config/opencode"},
        .mcpRegistration = MCPRegistration::JSONCFile{"~/.config/opencode/opencode.jsonc", {"mcp"}},
        // The client's own registration lands in the plain .json file, not the .jsonc one.
        .mcpRegistry = ConfigLocation{Format::jsonc, "~/.config/opencode/opencode.json", {"mcp"}},
        .hookDialect = HookDialect::generic,
        .residualSteps = {
            "OpenCode 的 hook 与唤醒面未实测：批注先由 agent 自己经 MCP 取，实测通过后再升档。",
        },
        .evidence = "2026-09-05 本机实测：~/.config/opencode/opencode.jsonc 在（JSONC，当前只有 $schema），顶层 mcp 键待写；opencode 可执行文件在 PATH。hook / 唤醒未测",
    };
    return manifest;
}

// configFormat says json, yet mcpRegistry reads the settings file with the JSONC format;
// registration goes through the command line at user scope and lands in the same file that is read
// back.
const AgentProviderManifest& ProviderCatalog::qwenCode() {
    static const AgentProviderManifest manifest{
        .id = "qwen-code",
        .displayName = "Qwen Code",
        .regions = {Region::global, Region::cn},
        .forms = {Form::cli},
        .promptSurfaces = {Prompt::serverInstructions},
        .configFormat = "json",
        .binaryName = "qwen",
        .binaryCandidates = usualBinaryCandidates("qwen"),
        .configDirectories = {".qwen"},
        // The scope is named: without one Qwen Code registers in the project of the folder the
        // command runs in, not in the settings read back below.
        .mcpRegistration = mcpAddCommand({"mcp", "add", "--scope", "user"}, {"mcp", "remove", "--scope", "user", "{name}"}),
        // Qwen Code reads its settings with comments allowed, so they are read here the same way.
        .mcpRegistry = ConfigLocation{Format::jsonc, "~/.qwen/settings.json", {"mcpServers"}},
        .hookDialect = HookDialect::generic,
        .residualSteps = {
            "Qwen Code 的 hook 面要单独配置，Agent Plugin 不带：hook 与唤醒实测通过前只承诺 MCP 自取。",
            "Skill 根未实测：本机 ~/.qwen 下没有 skills 目录，接入后提示词只走 MCP server instructions。",
        },
        .evidence = "2026-09-05 本机实测：qwen 可执行文件在 PATH，~/.qwen/settings.json 是 JSON 对象（当前无 mcpServers 键，写入即新增）；skills 根、hook 与唤醒未测",
    };
    return manifest;
}

// Has a skill root but no registration or registry, so the residual steps carry the rest; of its
// two config directories, the first is the one the skill root lives in.
const AgentProviderManifest& ProviderCatalog::qwenWork() {
    static const AgentProviderManifest manifest{
        .id = "qwenwork",
        .displayName = "QwenWork",
        .regions = {Region::global, Region::cn},
        .forms = {Form::desktop},
        .promptSurfaces = {Prompt::skill, Prompt::serverInstructions},
        .skillRoots = {"~/.qwenworkcn/skills"},
        .configFormat = "json",
        .appBundles = {"/Applications/QwenWork.app"},
        .configDirectories = {".qwenworkcn", ".qwenwork"},
        .hookDialect = HookDialect::generic,
        .residualSteps = {
            "QwenWork 的配置不热加载：接入后要退出并重开一次。",
            "MCP 登记落点未实测：~/.qwenworkcn 下没有 settings.json，接入暂时只装 Skill；登记方式确认后再补。",
        },
        .evidence = "2026-09-05 本机实测：~/.qwenworkcn/skills 在且有厂商自带 skill；该目录下无 settings.json，MCP 登记落点未测；官方文档的 ~/.qwenwork 本机不存在",
    };
    return manifest;
}

// Two application bundles and two config directories, no registration or hooks; importing MCP
// configuration is left to the residual step.
const AgentProviderManifest& ProviderCatalog::traeCN() {
    static const AgentProviderManifest manifest{
        .id = "trae-cn",
        .displayName = "TRAE",
        .regions = {Region::global, Region::cn},
        .forms = {Form::desktop},
        .promptSurfaces = {Prompt::serverInstructions},
        .appBundles = {"/Applications/Trae CN.app", "/Applications/Trae.app"},
        .configDirectories = {".trae-cn", ".trae"},
        .hookDialect = HookDialect::generic,
        .residualSteps = {
            "TRAE 目前只能手工或经 deep link 导入 MCP 配置；导入后重启 IDE 生效。",
        },
        .evidence = "#689 调研：MCP 靠手工 / deep-link 导入，hook 未证实，先只占名单一行",
    };
    return manifest;
}

// The fallback entry: selectable removes it by identifier and displayName falls back to its
// displayName. It lists both regions shown here, so visible includes it for either.
const AgentProviderManifest& ProviderCatalog::genericMCP() {
    static const AgentProviderManifest manifest{
        .id = "generic-mcp",
        .displayName = "MCP 客户端",
        .regions = {Region::global, Region::cn},
        .forms = {Form::cli, Form::desktop},
        .promptSurfaces = {Prompt::serverInstructions},
        .hookDialect = HookDialect::generic,
        .evidence = "定义即兜底：只有 mcp.*，档位 ○",
    };
    return manifest;
}

namespace {

// The built-in manifests in the catalog's order, each made on first use: a hook process looks
// up one client and need not build the others.
using BuiltinManifest = const AgentProviderManifest& (*)();
// Function pointers rather than manifests, so naming a manifest here builds nothing. The array's
// order is the catalog's order, and a manifest function left out of it appears in none of builtin,
// all, manifest, visible or isBuiltinID.
constexpr BuiltinManifest builtinManifests[] = {
    &ProviderCatalog::claudeCode,  &ProviderCatalog::codex,         &ProviderCatalog::deepseekDSH,
    &ProviderCatalog::kimiCLI,     &ProviderCatalog::kimiCode,      &ProviderCatalog::codeBuddy,
    &ProviderCatalog::cursor,      &ProviderCatalog::claudeDesktop, &ProviderCatalog::cursorAgent,
    &ProviderCatalog::copilotVSCode, &ProviderCatalog::copilotCLI,  &ProviderCatalog::devin,
    &ProviderCatalog::openCode,    &ProviderCatalog::qwenCode,      &ProviderCatalog::qwenWork,
    &ProviderCatalog::traeCN,      &ProviderCatalog::genericMCP,
};

}  // namespace

// Unlike the lookups below, this builds every built-in on its first call and keeps copies of all
// of them in its own static vector; user manifests play no part.
const std::vector<AgentProviderManifest>& ProviderCatalog::builtin() {
    static const std::vector<AgentProviderManifest> manifests = [] {
        std::vector<AgentProviderManifest> all;
        for (const auto make : builtinManifests) all.push_back(make());
        return all;
    }();
    return manifests;
}

namespace {

// Captures the string_view, not a string, so the viewed text must outlive the predicate; in
// visitCatalog the identifiers belong to static built-in manifests.
auto hasID(std::string_view id) {
    return [id](const AgentProviderManifest& manifest) { return manifest.id == id; };
}

// Calls each built-in's function in catalog order until one matches; any_of stops there, but an
// identifier that is the user's own builds every built-in before answering false.
bool isBuiltinID(std::string_view id) {
    return std::any_of(std::begin(builtinManifests), std::end(builtinManifests),
                       [id](BuiltinManifest make) { return make().id == id; });
}

// Visits the catalog in its order, a user manifest in place of the built-in one of the same
// identifier and the user's own after them, until `visit` answers true. Nothing is copied: a hook
// process asks for one manifest and should not pay for copies of all of them.
template <class Visit>
void visitCatalog(Visit&& visit) {
    // One locked copy of the user list per walk: a reload on another thread during the walk does
    // not change what this walk sees.
    const std::vector<AgentProviderManifest> user = UserProviderCache::shared().snapshot();
    for (const auto make : builtinManifests) {
        const AgentProviderManifest& manifest = make();
        // find_if takes the first user manifest with that identifier, so when a folder yields two
        // for one built-in identifier only the earlier one replaces it.
        auto replacement = std::find_if(user.begin(), user.end(), hasID(manifest.id));
        // visit answering true ends the whole walk, the user loop below included.
        if (visit(replacement != user.end() ? *replacement : manifest)) return;
    }
    for (const auto& manifest : user) {
        // User manifests with a built-in identifier were already visited in its place and are
        // skipped here; two user manifests sharing a new identifier are both visited, in load
        // order.
        if (!isBuiltinID(manifest.id) && visit(manifest)) return;
    }
}

}  // namespace

// visit always answers false, so the walk runs to the end; with no user manifests the result is
// the 17 built-ins in array order.
std::vector<AgentProviderManifest> ProviderCatalog::all() {
    std::vector<AgentProviderManifest> manifests;
    visitCatalog([&](const AgentProviderManifest& manifest) {
        manifests.push_back(manifest);
        return false;
    });
    return manifests;
}

// Every identifier in the user list, overriding ones included; std::set sorts them and folds
// duplicates.
std::set<std::string> ProviderCatalog::userProviderIDs() {
    std::set<std::string> ids;
    for (const auto& manifest : UserProviderCache::shared().snapshot()) ids.insert(manifest.id);
    return ids;
}

// Loader warnings come first, then one override warning per user manifest whose identifier is
// built in, in load order. The cache is replaced whatever was loaded, so a folder that now yields
// nothing removes earlier user manifests.
std::vector<std::string> ProviderCatalog::reloadUserProviders(const std::filesystem::path& folder) {
    auto loaded = UserProviders::load(folder);
    auto warnings = std::move(loaded.warnings);
    for (const auto& manifest : loaded.manifests) {
        if (isBuiltinID(manifest.id)) warnings.push_back("用户 provider「" + manifest.id + "」覆盖了内置同名条目");
    }
    UserProviderCache::shared().replace(std::move(loaded.manifests));
    return warnings;
}

// Stops at the first manifest with the identifier, so a user replacement wins over the built-in,
// and an identifier found nowhere gives none. Example: asking for the first built-in's identifier
// calls only that one built-in function before the walk ends.
std::optional<AgentProviderManifest> ProviderCatalog::manifest(std::string_view id) {
    std::optional<AgentProviderManifest> found;
    visitCatalog([&](const AgentProviderManifest& manifest) {
        if (manifest.id == id) found = manifest;
        return found.has_value();
    });
    return found;
}

// Keeps catalog order with user replacements in place, and keeps a manifest only when its regions
// contain the one asked for.
std::vector<AgentProviderManifest> ProviderCatalog::visible(ProviderRegion region) {
    std::vector<AgentProviderManifest> manifests;
    visitCatalog([&](const AgentProviderManifest& manifest) {
        if (manifest.regions.contains(region)) manifests.push_back(manifest);
        return false;
    });
    return manifests;
}

// Removes by the built-in fallback's identifier, so a user manifest replacing that entry is
// dropped too.
std::vector<AgentProviderManifest> ProviderCatalog::selectable(ProviderRegion region) {
    auto manifests = visible(region);
    std::erase_if(manifests, [](const AgentProviderManifest& m) { return m.id == genericMCP().id; });
    return manifests;
}

// Which manifests stay is decided by hasAssemblySurface; the order from visible is kept.
std::vector<AgentProviderManifest> ProviderCatalog::installable(ProviderRegion region) {
    auto manifests = visible(region);
    std::erase_if(manifests, [](const AgentProviderManifest& m) { return !m.hasAssemblySurface(); });
    return manifests;
}

// The reported identifier is matched only among manifests visible in the region, so one that
// exists but is hidden there falls back like an unknown one. The fallback always reads the
// built-in fallback's displayName, never a user replacement's; no identifier at all gives that
// same name.
std::string ProviderCatalog::displayName(const std::optional<std::string>& reportedID, ProviderRegion region) {
    if (reportedID) {
        for (const auto& manifest : visible(region)) {
            if (manifest.id == *reportedID) return manifest.displayName;
        }
    }
    return genericMCP().displayName;
}

}  // namespace lirvex
