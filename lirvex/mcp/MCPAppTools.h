#pragma once

#include "lirvex/mcp/MCPLocalTools.h"
#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace lirvex {

// The tools only the running reader can answer: each call becomes one request on the bridge socket.
namespace MCPAppTools {

// The seventeen definitions, in list order; built per call.
nlohmann::json tools();
bool isForwardedTool(std::string_view name);

// The request params for a call, typed as the reader expects them, or the refusal that stops the
// call before anything is sent.
std::variant<nlohmann::json, MCPToolResult> requestParams(const std::string& name, const nlohmann::json* arguments);

// One request to the reader; throws what the bridge client throws.
using Sender = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params,
                                            const CommandEnvironment& environment)>;
// The real bridge client, configured from the environment anew for each request.
Sender bridgeSender();

// Never throws: every failure becomes a result.
MCPToolResult forward(const std::string& name, const nlohmann::json* arguments, const CommandEnvironment& environment,
                      const Sender& send = bridgeSender());

// "open_document" requests of at most 20 paths each, one after another; answers and failures are
// ignored so that a reader that is not running never holds up or spoils a finished round.
void openDocumentsInBatches(const std::vector<std::string>& paths, const CommandEnvironment& environment,
                            const Sender& send = bridgeSender());

}  // namespace MCPAppTools
}  // namespace lirvex
