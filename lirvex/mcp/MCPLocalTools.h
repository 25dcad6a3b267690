#pragma once

#include "LirvexCore/foundation/Result.h"
#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

struct AnnotationOutputError;
class CollabDataFence;
class CollabStoreError;
struct AnnotationOutputPayload;
struct AnnotationPayload;
struct AnnotationStoreError;
struct CollabChangeFile;

// What a tool call answers: always exactly one text item and an explicit error flag.
struct MCPToolResult {
    std::string text;
    bool isError = false;
    // Run by the server once the whole answer was written to the client, never for an answer
    // that was not (a closed output, a cancelled call): what the answer hands over is recorded
    // as handed over only then; calls that arrive after the answer was written run once it
    // returned. Not part of the value.
    std::function<void()> afterDelivery;

    // {"content": [{"type": "text", "text": …}], "isError": …}
    nlohmann::json jsonObject() const;

    friend bool operator==(const MCPToolResult& left, const MCPToolResult& right) {
        return left.text == right.text && left.isError == right.isError;
    }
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

// The annotation tools, answered from the annotation database while AI review is on.
MCPToolResult listAnnotations(const nlohmann::json* arguments, const CommandEnvironment& environment);
MCPToolResult getAnnotation(const nlohmann::json* arguments, const CommandEnvironment& environment);
MCPToolResult registerOutput(const nlohmann::json* arguments, const CommandEnvironment& environment);
// {"annotations": [fenced payloads], "fence": envelope} plus the extra keys, all under one fresh
// fence, compact with sorted keys.
using ExtraEntries = std::function<nlohmann::json(const CollabDataFence&)>;
MCPToolResult fencedAnnotationResult(const std::vector<AnnotationPayload>& payloads, const ExtraEntries& extra);
// The registered output as the tool answers it.
MCPToolResult outputResult(const AnnotationOutputPayload& payload);
std::string storeErrorMessage(const AnnotationStoreError& error);
std::string outputErrorMessage(const AnnotationOutputError& error);

// The collaboration tools, answered from the collaboration store whatever the review switch says.
MCPToolResult recordChange(const nlohmann::json* arguments, const CommandEnvironment& environment);
MCPToolResult completeRound(const nlohmann::json* arguments, const CommandEnvironment& environment);
MCPToolResult ackRound(const nlohmann::json* arguments, const CommandEnvironment& environment);
MCPToolResult declareTask(const nlohmann::json* arguments, const CommandEnvironment& environment);
MCPToolResult claimTask(const nlohmann::json* arguments, const CommandEnvironment& environment);
MCPToolResult releaseTask(const nlohmann::json* arguments, const CommandEnvironment& environment);
MCPToolResult postThreadMessage(const nlohmann::json* arguments, const CommandEnvironment& environment);
// The changed files of a call, in order, or the refusal of the first bad entry.
Result<std::vector<CollabChangeFile>, std::string> changeFiles(const nlohmann::json& entries);
std::string collabErrorMessage(const CollabStoreError& error);
// The key of a thread reply posted without one: SHA-256 of the five texts joined by U+001F.
std::string threadMessageKey(const std::string& taskID, const std::string& threadID, const std::string& body,
                             const std::string& disposition, const std::string& replyTo);

nlohmann::json capabilityEntries();
nlohmann::json presentationCapability();
// The reader's `get_capabilities` result completed with the local entries and the presentation.
nlohmann::json mergeCapabilities(nlohmann::json readerResult);
// The `get_capabilities` answer when the reader could not be reached.
nlohmann::json offlineCapabilities(const std::string& reason);

}  // namespace MCPLocalTools
}  // namespace lirvex
