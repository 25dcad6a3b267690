#pragma once

// Every text the system hands to AI agents, and the short notices the reader shows the person when
// a message did not reach an agent. Agents read these texts literally: the wording is the protocol.
// Texts are fixed literals concatenated with nothing in between unless a separator is named; any
// value that comes from a person, a file or another agent is wrapped inline in a data fence.
#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/foundation/DocumentFormatCatalog.h"
#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

class CollabDataFence;
class CollabStore;
struct Annotation;
struct AgentProviderManifest;
enum class AnnotationAction;

namespace CollabProtocol {

// Why a person's message did not reach an agent.
enum class DeliveryProblem { notConnected, noTarget, allFailed };

// What a session taking over a task is told about the previous holder; the store builds it.
using Handover = CollabHandover;

// Where the skill file goes and what it holds.
struct SkillRendering {
    std::string directoryName;
    std::string fileName;
    std::vector<std::string> installRoots;  // the folders in which the client looks for skills
    std::string content;                    // the whole file

    friend bool operator==(const SkillRendering&, const SkillRendering&) = default;
};

// Published for callers; no renderer truncates to them.
inline constexpr int serverInstructionsBudget = 500;
inline constexpr int sessionContractBudget = 320;

inline constexpr std::string_view bodyOverridesIntent = "动词是先验不是契约：批注正文说了别的，以正文为准。";
inline constexpr std::string_view rearmInstruction =
    "处理完毕后重新运行 `lirvex wake wait` 保持实时档；它在 Lirvex 未运行时会等其上线，退出码 4 "
    "表示等待到期无载荷，同样重跑即可；间隙消息由 hook 兜底。";
inline constexpr std::string_view claimBeforeHandlingNote =
    "你不是这个任务的持有者：处理前先 claim_task 认领；已有人持有时不要动手，向用户说明。";

inline constexpr std::string_view skillDirectoryName = "lirvex";
inline constexpr std::string_view skillFileName = "SKILL.md";
inline constexpr std::string_view skillManagedMarker = "<!-- managed-by: lirvex -->";

// --- Instruction texts

// The action's sentence followed by `bodyOverridesIntent`.
std::string intentTemplate(AnnotationAction action);
// The MCP server's instructions; item 1 follows the reader's "open outputs by default" switch.
std::string renderServerInstructions(bool defaultOpen);
// The contract given at session start; none when both switches are off. Counts below 1 count as
// none; with review off the counts, the session and the provider are not used.
std::optional<std::string> renderSessionContract(bool defaultOpen, bool reviewEnabled, std::int64_t unreadHere,
                                                 std::int64_t unreadElsewhere,
                                                 const std::optional<std::string>& sessionID,
                                                 const std::string& provider);
// The wait command under the shim's default location, without a session.
std::string wakeCommand(const std::string& provider);
std::string armReminder(const std::optional<std::string>& sessionID, const std::string& provider);
// The prior session's identifier is fenced; a provider identifier is the system's own and is not.
std::string renderHandoverPreface(const Handover& handover, const CollabDataFence& fence);
// Addressed to the person in the reader; the name is not used for `notConnected`.
std::string renderDeliveryProblem(DeliveryProblem problem, const std::optional<std::string>& agentDisplayName);

// --- Skill file and format support table

std::string_view presentationLabel(DocumentRendererKind kind);
// One row per catalog entry, in catalog order; no line feed after the last row.
std::string formatSupportTable();
// The same content for every client; only the install roots come from the manifest.
SkillRendering renderSkill(const AgentProviderManifest& provider);

// --- Wake payloads and thread context (JSON objects ready for serialisation)

// One annotation as agents receive it, its person-written values fenced.
nlohmann::json annotationItem(const Annotation& annotation, const CollabDataFence& fence);
nlohmann::json readGrantObject(const std::string& token);

// The payload of a delivered round, under a fresh fence of its own. `annotations` must not be
// empty; the document is the first annotation's.
nlohmann::json renderWakePayload(const std::vector<Annotation>& annotations, const std::string& taskID,
                                 const std::optional<std::string>& roundID, std::optional<std::int64_t> roundSeq,
                                 const std::optional<std::string>& docID, std::optional<std::int64_t> baseGeneration,
                                 const std::optional<std::string>& receiptToken,
                                 const std::optional<std::string>& readGrantToken, bool requiresClaim);
// One annotation of a task the receiving session holds.
nlohmann::json renderWakePayload(const Annotation& annotation, const std::string& taskID,
                                 const std::optional<std::string>& roundID, std::optional<std::int64_t> roundSeq,
                                 const std::optional<std::string>& docID, std::optional<std::int64_t> baseGeneration,
                                 const std::optional<std::string>& receiptToken,
                                 const std::optional<std::string>& readGrantToken);
// The payload of a person's reply in an existing thread. `context` must have been rendered with
// the same fence, so that the one envelope explains every fenced value.
nlohmann::json renderReplyWakePayload(const Annotation& annotation, const std::string& replyBody,
                                      const std::string& taskID, const std::optional<std::string>& roundID,
                                      std::optional<std::int64_t> roundSeq, const CollabDataFence& fence,
                                      const nlohmann::json& context, const std::optional<std::string>& receiptToken,
                                      const std::optional<std::string>& readGrantToken);
// The newest `limit` (≥ 0) messages and facts of a thread, oldest first, as a JSON array.
// Throws the store's error.
nlohmann::json renderThreadContext(const std::string& threadID, CollabStore& store, const CollabDataFence& fence,
                                   int limit);

}  // namespace CollabProtocol

template <>
struct RawValueTable<CollabProtocol::DeliveryProblem> {
    using P = CollabProtocol::DeliveryProblem;
    static constexpr std::array cases{
        std::pair{P::notConnected, std::string_view("not_connected")},
        std::pair{P::noTarget, std::string_view("no_target")},
        std::pair{P::allFailed, std::string_view("all_failed")},
    };
};

}  // namespace lirvex
