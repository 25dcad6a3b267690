#pragma once

#include "lirvex/mcp/MCPAppTools.h"
#include "lirvex/mcp/MCPLocalTools.h"
#include "lirvex/mcp/MCPSupport.h"
#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// `lirvex mcp [--provider <client>]`: the MCP server an agent client starts. Standard output
// belongs to the protocol; every message of the command goes to standard error.
namespace MCPCommand {

inline constexpr std::string_view messagePrefix = "lirvex mcp: ";
inline constexpr std::string_view serverName = "lirvex";
inline constexpr std::string_view serverVersion = "0.1.4";
inline constexpr std::string_view genericProvider = "generic-mcp";

// Serves standard input and output until the client closes them: 0, or 1 after a serving error.
int run(const std::vector<std::string>& arguments, CommandEnvironment& environment);

// "--provider <id>", else $LIRVEX_PROVIDER, else the client found among the process's ancestors,
// else "generic-mcp".
std::string clientProviderID(const std::vector<std::string>& arguments, const CommandEnvironment& environment);
// The first manifest, in catalog order, whose program is among the ancestors of `start`.
std::optional<std::string> providerFromAncestors(std::int32_t start);
// Registers this MCP session in the collaboration store when its database exists (it is never
// created here); nothing on any failure.
std::optional<RegisteredSession> registerSession(const std::string& provider, const std::string& cwd,
                                                 const CommandEnvironment& environment);
// The notice that the reader the hook contract records is another build than this program's; none
// when either build is unknown or they are the same.
std::optional<std::string> buildDriftNotice(const CommandEnvironment& environment);

// What a tool call is answered with; tests replace the parts that reach outside the process.
struct Tools {
    std::function<MCPToolResult(const std::string&, const nlohmann::json*, const CommandEnvironment&)> local =
        MCPLocalTools::call;
    MCPAppTools::Sender send = MCPAppTools::bridgeSender();

    // The seventeen forwarded tools, then the ten local ones.
    nlohmann::json listTools() const;
    MCPToolResult callTool(const std::string& name, const nlohmann::json* arguments,
                           const CommandEnvironment& environment) const;
};

}  // namespace MCPCommand
}  // namespace lirvex
