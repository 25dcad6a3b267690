#pragma once

#include "lirvex/commands/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <set>
#include <string>
#include <string_view>

namespace lirvex {

// What a tool call answers: always exactly one text item and an explicit error flag.
struct MCPToolResult {
    std::string text;
    bool isError = false;

    // {"content": [{"type": "text", "text": …}], "isError": …}
    nlohmann::json jsonObject() const;

    friend bool operator==(const MCPToolResult&, const MCPToolResult&) = default;
};

// The ten tools the server answers itself from the shared databases.
namespace MCPLocalTools {

MCPToolResult textResult(std::string text, bool isError);
// Compact, keys sorted at every level, "/" as "\/"; empty when the value cannot be written.
std::string jsonText(const nlohmann::json& value);
// The value as a successful result, or an error result when it cannot be written: an agent must
// never mistake an empty text for an answer.
MCPToolResult jsonResult(const nlohmann::json& value);
inline constexpr std::string_view encodingFailedMessage = "结果编码失败";

// The ten definitions ({"name", "description", "inputSchema"}), in list order; built per call.
nlohmann::json tools();
const std::set<std::string, std::less<>>& names();
MCPToolResult call(const std::string& name, const nlohmann::json* arguments, const CommandEnvironment& environment);

// Whether agent outputs open in the reader by default; on until the person switches it off.
bool defaultOpenEnabled();
inline constexpr std::string_view defaultOpenDisabledNote =
    "用户已关闭「agent 产物默认在 Lirvex 打开」：仅当用户要求时调 open_document。";

nlohmann::json capabilityEntries();
nlohmann::json presentationCapability();
// The reader's `get_capabilities` result completed with the local entries and the presentation.
nlohmann::json mergeCapabilities(nlohmann::json readerResult);
// The `get_capabilities` answer when the reader could not be reached.
nlohmann::json offlineCapabilities(const std::string& reason);

}  // namespace MCPLocalTools
}  // namespace lirvex
