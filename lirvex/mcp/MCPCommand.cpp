/*
 * Runs the MCP server command. It first picks the client's provider id from "--provider", then
 * LIRVEX_PROVIDER, then the parent process's ancestors, then a generic id. Next it tries to
 * register a session in the collaboration store and publishes the result for the local tools to
 * read. Finally it serves MCP requests from standard input to the environment's output. Tools
 * lists the reader-forwarded tools first and the local tools after them. Calls to names outside
 * the local set are forwarded to the reader, and a successful complete_round also opens its
 * "present" paths in the reader.
 */
#include "lirvex/mcp/MCPCommand.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/DeliverySwitches.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/mcp/MCPServer.h"
#include "lirvex/shared/BuildStamp.h"
#include "lirvex/shared/CommandOptions.h"
#include "lirvex/shared/HookInstallPath.h"
#include "lirvex/shared/ProcessLiveness.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace lirvex::MCPCommand {
namespace {

using json = nlohmann::json;

}  // namespace

// For example, "--provider foo" yields "foo". A trailing "--provider" with nothing after it, or
// followed by an empty value, falls through to the environment variable.
std::string clientProviderID(const std::vector<std::string>& arguments, const CommandEnvironment& environment) {
    auto option = std::find(arguments.begin(), arguments.end(), "--provider");
    if (option != arguments.end() && std::next(option) != arguments.end() && !std::next(option)->empty()) {
        return *std::next(option);
    }
    if (auto provider = environment.nonEmptyVariable("LIRVEX_PROVIDER")) return *provider;
    if (auto provider = providerFromAncestors(static_cast<std::int32_t>(::getppid()))) return *provider;
    return std::string(genericProvider);
}

// Visible catalog manifests are tried in catalog order, and manifests without a binary name are
// skipped. The first manifest whose binary name prefixes the found ancestor's name, compared
// case-insensitively, wins.
std::optional<std::string> providerFromAncestors(std::int32_t start) {
    auto lowercased = [](std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    };
    for (const auto& manifest : ProviderCatalog::visible(ProviderRegion::cn)) {
        if (!manifest.binaryName) continue;
        auto process = ProcessLiveness::clientAncestor(start, *manifest.binaryName, ProcessLiveness::callerDepth);
        // The walk's fallback (the first process that is not a shell) names no client.
        if (process && lowercased(process->name).starts_with(lowercased(*manifest.binaryName))) return manifest.id;
    }
    return std::nullopt;
}

std::optional<RegisteredSession> registerSession(const std::string& provider, const std::string& cwd,
                                                 const CommandEnvironment& environment) {
    try {
        // Opened in the cliAppend role. A database that does not exist yet yields no session
        // rather than an error.
        CollabStore store(collabStoreDirectoryURL(environment), CollabStoreRole::cliAppend, sessionIsAlive);
        if (!store.databaseExists()) return std::nullopt;
        auto manifest = ProviderCatalog::manifest(provider);
        // When the catalog has no binary name for this provider, the provider id itself is the
        // process name searched for.
        std::string name = manifest && manifest->binaryName ? *manifest->binaryName : provider;
        auto client = ProcessLiveness::clientAncestor(static_cast<std::int32_t>(::getppid()), name,
                                                      ProcessLiveness::callerDepth);
        std::optional<std::int32_t> clientPID;
        std::optional<double> startedAt;
        // A client process that cannot be found still registers a session, just without a pid or
        // start time.
        if (client) {
            clientPID = client->pid;
            startedAt = client->startedAt;
        }
        auto resolved = store.resolveSession({.provider = provider,
                                              .clientPID = clientPID,
                                              .pidStartedAt = startedAt,
                                              .cwd = cwd,
                                              .lifecycle = "started",
                                              .lifecycleOnlyIfNew = true,
                                              .at = environment.now()});
        return RegisteredSession{resolved.sessionID, provider};
    } catch (const std::exception&) {
        // Registration is a convenience: the server serves without it.
        return std::nullopt;
    }
}

// Compares this binary's build stamp with that of the binary recorded in the hook contract. Any
// missing stamp or contract, or matching stamps, yields no notice.
std::optional<std::string> buildDriftNotice(const CommandEnvironment&) {
    const auto& own = BuildStamp::current();
    if (!own) return std::nullopt;
    auto contract = HookInstallPath::readContract();
    if (!contract) return std::nullopt;
    auto recorded = BuildStamp::fromExecutablePath(contract->binary);
    if (!recorded || *recorded == *own) return std::nullopt;
    return "本进程来自 " + own->version + " (" + own->build + ") @ " + own->bundlePath + "，而当前 Lirvex 记录的是 " +
           recorded->version + " (" + recorded->build + ") @ " + recorded->bundlePath + "；" +
           "工具描述与能力表可能过期，重跑 `lirvex install-claude` 后重启 agent 会话";
}

json Tools::listTools() const {
    json tools = MCPAppTools::tools();
    for (auto& tool : MCPLocalTools::tools()) tools.push_back(std::move(tool));
    return tools;
}

MCPToolResult Tools::callTool(const std::string& name, const json* arguments,
                              const CommandEnvironment& environment) const {
    // Any name not in the local set goes to the reader, including unknown names; forward turns
    // every failure into a result.
    if (!MCPLocalTools::names().contains(name)) return MCPAppTools::forward(name, arguments, environment, send);
    auto result = local(name, arguments, environment);
    // Paths are opened only after complete_round succeeded. openDocumentsInBatches ignores the
    // reader's answers and failures, so the local result is returned unchanged.
    if (name == "complete_round" && !result.isError) {
        const json* present = argumentValue("present", arguments);
        auto paths = present ? stringItems(*present) : std::vector<std::string>{};
        if (!paths.empty()) MCPAppTools::openDocumentsInBatches(paths, environment, send);
    }
    return result;
}

int run(const std::vector<std::string>& arguments, CommandEnvironment& environment) {
    // A client that goes away mid-answer must not kill the process before running calls finish.
    ::signal(SIGPIPE, SIG_IGN);

    auto provider = clientProviderID(arguments, environment);
    auto session = registerSession(provider, environment.workingDirectory.string(), environment);
    // Published before serving, because clientOf in the collaboration tools reads the registered
    // session back as its fallback client.
    setRegisteredSession(session);
    if (session) environment.report(messagePrefix, "会话登记 " + provider + " " + session->sessionID);

    try {
        if (auto notice = buildDriftNotice(environment)) environment.report(messagePrefix, *notice);
        // Refused before the server is built, so a missing input gives exit code 1 with a report.
        if (!environment.inputStream()) throw std::runtime_error("没有标准输入");
        Tools tools;
        MCPServer server({std::string(serverName), std::string(serverVersion),
                          CollabProtocol::renderServerInstructions(PresentationSwitch().isEnabled())},
                         {[&tools] { return tools.listTools(); },
                          [&tools, &environment](const std::string& name, const json* arguments) {
                              return tools.callTool(name, arguments, environment);
                          }},
                         *environment.output);
        // Blocks until the input ends; a normal end gives 0, and any exception that escapes is
        // reported and gives 1.
        server.serve(*environment.inputStream());
    } catch (const std::exception& error) {
        environment.report(messagePrefix, error.what());
        return 1;
    }
    return 0;
}

}  // namespace lirvex::MCPCommand
