#include "lirvex/install/ClientProgramAnswer.h"

#include "lirvex/install/ClientCommandRunner.h"
#include "lirvex/shared/CommandOptions.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace lirvex {
namespace {

using State = HeldServer::State;

std::vector<std::string_view> listingLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        auto line = text.substr(0, newline);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

std::string_view withoutIndent(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

std::string_view firstWritten(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        if (!withoutIndent(line).empty()) return withoutIndent(line);
    }
    return {};
}

// A run stopped at its limit, or one that ended without a whole listing: nothing to read.
std::optional<HeldServer> failedRun(const std::string& words, const ClientCommandRunner::MessageRun& run) {
    if (run.stopped) {
        HeldServer server = HeldServer::unclear(ClientCommandRunner::failureText(words, run), words);
        server.stopped = server.why;
        return server;
    }
    if (run.status != 0) return HeldServer::unclear(ClientCommandRunner::failureText(words, run), words);
    return std::nullopt;
}

// A listing that its program read whole: the reader's verdict, or none for one it does not know.
using ListingReader = std::optional<HeldServer> (*)(const std::vector<std::string_view>& lines, const std::string& name);

HeldServer listed(const std::string& binary, const std::string& programName, const std::string& name,
                  std::chrono::milliseconds timeLimit, ListingReader read) {
    const std::string words = programName + " mcp list";
    const auto listing = ClientCommandRunner::runClientCommandForListing({binary, "mcp", "list"}, timeLimit);
    if (auto failed = failedRun(words, listing.run)) return *failed;
    if (!listing.output) return HeldServer::unclear(words + " 的输出过长，读不全", words);
    if (auto verdict = read(listingLines(*listing.output), name)) return *verdict;
    return HeldServer::unclear(words + " 的输出中看不出是否登记了 " + name, words);
}

// Claude Code: "No MCP servers configured. …", or "Checking MCP server health..." and a line
// "name: command arguments - status" for each server of every scope.
std::optional<HeldServer> claudeCodeListing(const std::vector<std::string_view>& lines, const std::string& name) {
    const auto first = firstWritten(lines);
    if (first.starts_with("No MCP servers configured")) return HeldServer::absent();
    if (first != "Checking MCP server health...") return std::nullopt;
    for (auto line : lines) {
        if (!line.starts_with(name + ": ")) continue;
        auto runs = line.substr(name.size() + 2);
        if (const auto status = runs.rfind(" - "); status != std::string_view::npos) runs = runs.substr(0, status);
        return HeldServer::shown(runs);
    }
    return HeldServer::absent();
}

// Kimi CLI: "MCP config file: <path>", then "No MCP servers configured." or a line
// "  name (transport): command arguments" (a URL for a remote one) for each server.
std::optional<HeldServer> kimiListing(const std::vector<std::string_view>& lines, const std::string& name) {
    if (!firstWritten(lines).starts_with("MCP config file:")) return std::nullopt;
    for (auto line : lines) {
        line = withoutIndent(line);
        if (line == "No MCP servers configured.") return HeldServer::absent();
        if (!line.starts_with(name + " (")) continue;
        if (const auto colon = line.find("): "); colon != std::string_view::npos) return HeldServer::shown(line.substr(colon + 3));
        return HeldServer::shown("");
    }
    return HeldServer::absent();
}

// Qwen Code: "No MCP servers configured.", or "Configured MCP servers:" and a line
// "<mark> name: command arguments (transport) - status" for each server.
std::optional<HeldServer> qwenListing(const std::vector<std::string_view>& lines, const std::string& name) {
    const auto first = firstWritten(lines);
    if (first == "No MCP servers configured.") return HeldServer::absent();
    if (first != "Configured MCP servers:") return std::nullopt;
    for (auto line : lines) {
        const auto mark = line.find(' ');
        if (mark == std::string_view::npos || !line.substr(mark + 1).starts_with(name + ": ")) continue;
        auto runs = line.substr(mark + 1 + name.size() + 2);
        if (const auto status = runs.rfind(" - "); status != std::string_view::npos) runs = runs.substr(0, status);
        if (const auto transport = runs.rfind(" ("); transport != std::string_view::npos && runs.ends_with(")")) {
            runs = runs.substr(0, transport);
        }
        return HeldServer::shown(runs);
    }
    return HeldServer::absent();
}

// Claude Code's "mcp get": the server's lines ("  Scope: …", "  Command: …", "  Args: …", or
// "  URL: …" for a remote one), else "No MCP server found with name: NAME" (newer versions: No MCP
// server named "NAME"). It shows the first scope that holds the name, the folder's own before the
// user's, so a server of another scope leaves the user's untold. Any other answer leaves its
// listing to tell.
std::optional<HeldServer> claudeCodeGet(const std::string& binary, const std::string& programName, const std::string& name,
                                        std::chrono::milliseconds timeLimit) {
    const std::string words = programName + " mcp get " + name;
    const auto got = ClientCommandRunner::runClientCommandForListing({binary, "mcp", "get", name}, timeLimit);
    if (got.run.stopped) return failedRun(words, got.run);
    if (got.run.status != 0) {
        const auto& said = got.run.message;
        if (said.find("No MCP server found with name: " + name) != std::string::npos ||
            said.find("No MCP server named \"" + name + "\"") != std::string::npos) {
            return HeldServer::absent();
        }
        return std::nullopt;
    }
    if (!got.output) return std::nullopt;
    std::optional<std::string> command;
    std::string arguments;
    for (auto line : listingLines(*got.output)) {
        line = withoutIndent(line);
        if (line.starts_with("Scope: ") && !line.substr(7).starts_with("User")) {
            return HeldServer::unclear(words + " 答的是另一范围（" + std::string(line.substr(7)) + "）的 " + name, words);
        }
        if (line.starts_with("Command: ")) command = std::string(line.substr(9));
        if (line.starts_with("Args: ")) arguments = std::string(line.substr(6));
        if (line.starts_with("URL: ")) return HeldServer::shown(line.substr(5));
    }
    if (!command) return std::nullopt;
    return HeldServer{State::held, command, arguments.empty() ? *command : *command + " " + arguments, {}, std::nullopt, {}};
}

// Codex's "mcp get NAME --json": the server as JSON, else "No MCP server named 'NAME' found."
HeldServer codexGet(const std::string& binary, const std::string& programName, const std::string& name,
                    std::chrono::milliseconds timeLimit) {
    const std::string words = programName + " mcp get " + name + " --json";
    const auto got = ClientCommandRunner::runClientCommandForListing({binary, "mcp", "get", name, "--json"}, timeLimit);
    if (!got.run.stopped && got.run.status != 0 &&
        got.run.message.find("No MCP server named '" + name + "' found") != std::string::npos) {
        return HeldServer::absent();
    }
    if (auto failed = failedRun(words, got.run)) return *failed;
    if (!got.output) return HeldServer::unclear(words + " 的输出过长，读不全", words);
    const auto server = nlohmann::json::parse(*got.output, nullptr, false);
    const auto unread = HeldServer::unclear(words + " 的输出中看不出 " + name + " 指向什么", words);
    if (!server.is_object()) return unread;
    const auto transport = server.find("transport");
    if (transport == server.end() || !transport->is_object()) return unread;
    if (const auto url = transport->find("url"); url != transport->end() && url->is_string()) {
        return HeldServer::shown(url->get<std::string>());
    }
    const auto command = transport->find("command");
    if (command == transport->end() || !command->is_string()) return unread;
    std::vector<std::string> arguments;
    if (const auto args = transport->find("args"); args != transport->end() && args->is_array()) {
        for (const auto& argument : *args) {
            if (argument.is_string()) arguments.push_back(argument.get<std::string>());
        }
    }
    return HeldServer::heldRunning(command->get<std::string>(), arguments);
}

}  // namespace

HeldServer HeldServer::heldRunning(const std::string& command, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{command};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return {State::held, command, joined(words, " "), {}, std::nullopt, {}};
}

namespace ClientProgramAnswer {

HeldServer ask(const std::string& binary, const std::string& programName, ClientProgramWords words,
               const std::string& name, std::chrono::milliseconds timeLimit) {
    switch (words) {
    case ClientProgramWords::codex: return codexGet(binary, programName, name, timeLimit);
    case ClientProgramWords::kimiCLI: return listed(binary, programName, name, timeLimit, kimiListing);
    case ClientProgramWords::qwenCode: return listed(binary, programName, name, timeLimit, qwenListing);
    case ClientProgramWords::claudeCode: break;
    }
    if (auto got = claudeCodeGet(binary, programName, name, timeLimit)) return *got;
    return listed(binary, programName, name, timeLimit, claudeCodeListing);
}

}  // namespace ClientProgramAnswer
}  // namespace lirvex
