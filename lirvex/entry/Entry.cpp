/*
 * Dispatches the `lirvex` command line. CommandTable::standard binds each subcommand to its
 * implementation, and Entry::main picks one by the first argument. Any other first argument makes
 * every argument a file or URL to open in the reader. Because main calls only through the table it
 * is given, dispatch can run with other functions bound. startProcess runs before dispatch and
 * exits at once when SHA256 cannot start, except for hook runs.
 */
#include "lirvex/entry/Entry.h"

#include "LirvexCore/foundation/Lirvex.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/platform/SHA256.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "LirvexCore/providers/UserProviders.h"
#include "lirvex/commands/AnnotationsCommand.h"
#include "lirvex/commands/AtomicCLICommand.h"
#include "lirvex/commands/HookCommand.h"
#include "lirvex/commands/HookMarkers.h"
#include "lirvex/commands/OutputsCommand.h"
#include "lirvex/commands/ProviderCommand.h"
#include "lirvex/commands/WakeCommand.h"
#include "lirvex/entry/DoctorCommand.h"
#include "lirvex/install/InstallCommand.h"
#include "lirvex/install/ManifestDrivenAdapter.h"
#include "lirvex/mcp/MCPCommand.h"
#include "lirvex/shared/AppLauncher.h"
#include "lirvex/shared/CommandOptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace lirvex {

CommandTable CommandTable::standard() {
    CommandTable table;
    table.installCommandLineTool = [](CommandEnvironment& environment) {
        return AppLauncher::installCommandLineTool(environment);
    };
    table.mcp = [](const Arguments& arguments, CommandEnvironment& environment) {
        return MCPCommand::run(arguments, environment);
    };
    table.atomic = [](const std::string& command, const Arguments& arguments, CommandEnvironment& environment) {
        return AtomicCLICommand::run(command, arguments, environment);
    };
    table.install = [](const std::string& command, const Arguments& arguments, CommandEnvironment& environment) {
        // The installer stands below the hook's commands, so what killed hooks left beside their
        // markers is cleared here, after an uninstall that went through; a temporary that a live
        // hook still writes is left alone.
        return InstallCommand::run(command, arguments, environment, [&environment] {
            HookMarkers::removeStaleTemporaries(HookMarkers::contractDirectory(environment));
        });
    };
    table.hook = [](const std::string& clientID, CommandEnvironment& environment) {
        return HookCommand::run(clientID, environment);
    };
    // Bound directly as functions rather than wrapped in lambdas, so their signatures must match
    // the table's members exactly.
    table.outputs = OutputsCommand::run;
    table.annotations = AnnotationsCommand::run;
    table.doctor = [](const Arguments& arguments, CommandEnvironment& environment) {
        return DoctorCommand::run(arguments, environment);
    };
    table.provider = [](const Arguments& arguments, CommandEnvironment& environment) {
        return ProviderCommand::run(arguments, environment);
    };
    table.wake = [](const Arguments& arguments, CommandEnvironment& environment) {
        return WakeCommand::run(arguments, environment);
    };
    return table;
}

void Entry::startProcess(const CommandEnvironment& environment) {
    // Only the "hook" subcommand skips starting SHA256; every other invocation, even with no
    // arguments, requires it.
    const bool hook = environment.arguments.size() >= 2 && environment.arguments[1] == "hook";
    // When SHA256::start returns false, the fixed line is written and _exit ends the process
    // without running exit handlers or flushing streams.
    if (hook || SHA256::start()) return;
    // Fixed bytes, in one write: saying it needs no memory.
    environment.error->write(outOfMemoryLine);
    ::_exit(outOfMemoryStatus);
}

std::string Entry::versionLine() { return "lirvex " + std::string(Lirvex::version); }

std::string Entry::usageText() {
    // The last line ends with "client = ", and the installable client IDs are appended to that
    // same line.
    static constexpr std::array firstBlock{
        " —— 面向 AI 工作流的阅读器",
        "",
        "用法：",
        "  lirvex <文件>       打开文件（app 已运行则复用，不起第二个进程）",
        "  lirvex <url>        打开 URL 文档（localhost 预览 / 网页，无地址栏无历史）",
        "  lirvex open <主文件> [附件...] [--json]（单文件可用 --line / --heading）",
        "  lirvex review <Markdown> --start-line N [--end-line N] [--note 文本] [--json]",
        "  lirvex export <Markdown> --output <文件.pdf> [--expected-version V] [--json]",
        "  lirvex mcp [--provider <client>]  以 MCP stdio server 运行（供 agent 客户端注册）",
        "  lirvex hook <client>     客户端 hook 执行体（由 install 写入配置，不必手敲）",
        "  lirvex annotations list [--cwd <目录>] [--unread] [--json]",
        "  lirvex annotations get <id> [--json]",
        "  lirvex install [--all] [--json] [--plan]  一键接入本机检测到的全部客户端（MCP + Lirvex Skill + 批注 hook）；--plan 只列将写的文件，不落盘",
        "  lirvex install <client> [--json] [--plan] 只接入这一家；client = ",
    };
    static constexpr std::array secondBlock{
        "  lirvex install generic [--skill-root <目录>]  名单外 MCP 客户端：打印可复制的配置片段（可选装 Skill）",
        "  lirvex uninstall --all | <client> 对称拆除",
        "  lirvex verify <client>    「已生效」自检（配置在场 + hook 真登记过会话）",
        "  lirvex doctor [--json]    本机链路端到端自检：构建身份、软链、桥、各家接入、唤醒、契约、会话登记",
        "  lirvex provider add <id> --name <显示名> [--mcp-json <文件> --key <键路径>] [--skill-root <目录>]",
        "  lirvex provider list [--json] | remove <id>   自己加一家客户端：名单是模板，不是白名单",
    };
    static constexpr std::array aliasBlock{
        "  lirvex install-claude     = lirvex install claude-code（别名，保留兼容）",
        "  lirvex uninstall-claude   = lirvex uninstall claude-code",
    };
    static constexpr std::array lastBlock{
        "  lirvex --install    把 lirvex 软链到 PATH",
        "  lirvex --version    版本",
    };

    std::string text = versionLine();
    // No newline precedes the first entry, so it continues the version line, as in "lirvex X ——
    // …".
    for (std::size_t i = 0; i < firstBlock.size(); ++i) {
        if (i > 0) text += '\n';
        text += firstBlock[i];
    }
    auto installable = installableClientIDs();
    // For example, the IDs a and b give "a | b".
    text += joined(installable, " | ");
    auto appendLines = [&](const auto& lines) {
        for (const char* line : lines) {
            text += '\n';
            text += line;
        }
    };
    appendLines(secondBlock);
    // The alias lines are printed only while claude-code is among the installable clients.
    if (std::find(installable.begin(), installable.end(), ProviderCatalog::claudeCode().id) != installable.end()) {
        appendLines(aliasBlock);
    }
    appendLines(lastBlock);
    text += '\n';
    return text;
}

void Entry::printUsage(const CommandEnvironment& environment) { environment.output->write(usageText()); }

std::optional<std::string> Entry::resolveOpenTarget(const std::string& argument, const CommandEnvironment& environment) {
    // An http or https argument is kept as a URL only when URL::parse accepts it. Otherwise it
    // falls through and is treated as a path.
    if (argument.starts_with("http://") || argument.starts_with("https://")) {
        if (URL::parse(argument)) return argument;
    }
    // The tilde is expanded first, then the path is made absolute against the environment and
    // standardized before stat.
    std::string path = standardizePath(environment.absolute(environment.expandingTilde(argument)).string());
    struct stat status {};
    // A missing path is reported and gives nothing, so the caller drops only this argument.
    if (::stat(path.c_str(), &status) != 0) {
        environment.report(CommandEnvironment::programPrefix, "路径不存在：" + argument);
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        environment.report(CommandEnvironment::programPrefix, "Lirvex 打开的是文件，不收录文件夹：" + argument);
        return std::nullopt;
    }
    return URL::fileURL(path).string();
}

int Entry::openInReader(const std::vector<std::string>& urls, const CommandEnvironment& environment) {
    auto bundle = AppLauncher::locateApp(environment);
    if (!bundle) {
        environment.report(CommandEnvironment::programPrefix, "找不到 Lirvex.app（请先安装到 /Applications 或设置 LIRVEX_APP_PATH）");
        return 1;
    }
    // A returned message means opening failed; nothing returned means success.
    if (auto failure = AppLauncher::open(urls, *bundle)) {
        environment.report(CommandEnvironment::programPrefix, "打开失败：" + *failure);
        return 1;
    }
    return 0;
}

int Entry::openTargets(const std::vector<std::string>& arguments, const CommandEnvironment& environment) {
    std::vector<std::string> urls;
    for (const auto& argument : arguments) {
        if (auto url = resolveOpenTarget(argument, environment)) urls.push_back(std::move(*url));
    }
    // When every argument was rejected, the exit code is 1 and the app is never located.
    if (urls.empty()) return 1;
    return openInReader(urls, environment);
}

int Entry::main(CommandEnvironment& environment, const CommandTable& commands) {
    // With no arguments after the program name, usage is printed and the exit code is 0.
    if (environment.arguments.size() < 2) {
        printUsage(environment);
        return 0;
    }
    // User providers are reloaded before any dispatch, even for --version. Their warnings are
    // reported but never stop the run.
    for (const auto& warning : ProviderCatalog::reloadUserProviders(UserProviders::directoryURL())) {
        environment.report(CommandEnvironment::programPrefix, warning);
    }

    const std::string& selector = environment.arguments[1];
    // The arguments after the selector, handed on to the chosen command.
    const CommandTable::Arguments remaining(environment.arguments.begin() + 2, environment.arguments.end());
    if (selector == "--version" || selector == "-v") {
        environment.print(versionLine());
        return 0;
    }
    if (selector == "--help" || selector == "-h") {
        printUsage(environment);
        return 0;
    }
    if (selector == "--install") return commands.installCommandLineTool(environment);
    if (selector == "mcp") return commands.mcp(remaining, environment);
    if (selector == "open" || selector == "review" || selector == "export") {
        return commands.atomic(selector, remaining, environment);
    }
    if (selector == "install" || selector == "uninstall") return commands.install(selector, remaining, environment);
    // The aliases pass only the claude-code ID and ignore any further arguments.
    if (selector == "install-claude") return commands.install("install", {ProviderCatalog::claudeCode().id}, environment);
    if (selector == "uninstall-claude") {
        return commands.install("uninstall", {ProviderCatalog::claudeCode().id}, environment);
    }
    if (selector == "verify") return commands.install("verify", remaining, environment);
    // A bare "hook" passes an empty client ID and leaves HookCommand to handle it.
    if (selector == "hook") return commands.hook(remaining.empty() ? std::string() : remaining.front(), environment);
    if (selector == "outputs") return commands.outputs(remaining, environment);
    if (selector == "annotations") return commands.annotations(remaining, environment);
    if (selector == "doctor") return commands.doctor(remaining, environment);
    if (selector == "provider") return commands.provider(remaining, environment);
    if (selector == "wake") return commands.wake(remaining, environment);
    // An unknown selector is opened together with the rest, so every argument from index 1 onward
    // becomes a target.
    return openTargets({environment.arguments.begin() + 1, environment.arguments.end()}, environment);
}

}  // namespace lirvex
