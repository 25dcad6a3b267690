// The seven collaboration tools: tasks, claims, rounds and thread replies, written straight to the
// collaboration store. Each one checks its arguments in a fixed order and touches the store only
// once every check passed.
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "LirvexCore/platform/SHA256.h"
#include "lirvex/mcp/MCPLocalTools.h"
#include "lirvex/mcp/MCPSupport.h"
#include "lirvex/shared/CommandSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace lirvex::MCPLocalTools {
namespace {

using json = nlohmann::json;

// Shared refusal text for every tool that requires task_id, so that refusal reads the same in each
// tool.
constexpr std::string_view needsTaskID = "需要 task_id";
// Only postThreadMessage checks against these values; completeRound checks its kinds against
// CollabRoundDisposition::allowedValues instead.
constexpr std::array<std::string_view, 4> threadDispositions{"adopted", "partial", "declined", "needs_clarification"};
// Returned verbatim under "note" in every successful claim_task answer.
constexpr std::string_view claimNote =
    "从 cursor 之后的第一条继续；已处置的不重做。认领是 lease：你的每次登记、回执、回话都会续租；干完调 release_task "
    "交还。";

// Builds the allowed-value lists shown in refusals by joining items with " / "; for example
// {"a","b","c"} gives "a / b / c".
std::string joined(const auto& values) {
    std::string text;
    for (const auto& value : values) {
        if (!text.empty()) text += " / ";
        text += value;
    }
    return text;
}

// Accepts exactly 64 hex digits in either case, so a 63-character string or one holding 'g' fails.
// changeFiles lowercases the hash afterwards, so each hash is stored in one spelling.
bool isSHA256Hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// ASCII-only and locale-free: only 'A'–'Z' change, and every other byte, including UTF-8, passes
// through untouched.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

// "client" when given, else the registered session's provider, else none.
std::optional<std::string> clientOf(const json* arguments) {
    if (auto client = stringArgument("client", arguments)) return client;
    if (const auto& session = registeredSession()) return session->provider;
    return std::nullopt;
}

// Hands the optional "session_id" argument to resolveActingSession with the environment.
// claim_task and release_task refuse when this yields no session or an empty one.
std::optional<std::string> actingSessionOf(const json* arguments, const CommandEnvironment& environment) {
    return resolveActingSession(stringArgument("session_id", arguments), environment);
}

// Runs the store work of a call; a store failure becomes the agent's error text.
template <class Work>
MCPToolResult withStore(const CommandEnvironment& environment, Work work) {
    try {
        // The store is opened on each call inside the try, so a failure to open becomes an error
        // result, just like a failure inside work.
        auto store = openCollabStore(environment);
        return work(*store);
    } catch (const CollabStoreError& error) {
        return textResult(collabErrorMessage(error), true);
    } catch (const std::exception& error) {
        return textResult(error.what(), true);
    }
}

}  // namespace

// Validates and normalizes "files" entries. Input that is not an array yields an empty list rather
// than a failure, so a non-array "files" in complete_round simply means no files. The first bad
// entry fails the whole list. For example, [{"path":"/a","after_hash":<64 uppercase hex>}] gives
// one file with a lowercased hash, while a path of "a/b" is refused as not absolute.
Result<std::vector<CollabChangeFile>, std::string> changeFiles(const json& entries) {
    std::vector<CollabChangeFile> files;
    if (!entries.is_array()) return files;
    for (const auto& entry : entries) {
        const json* path = argumentValue("path", &entry);
        const json* after = argumentValue("after_hash", &entry);
        if (!entry.is_object() || entry.empty() || !path || !path->is_string() || !after || !after->is_string()) {
            return failure(std::string("files 里每个条目都要有 path 与 after_hash"));
        }
        // before_hash and summary are optional; when before_hash is absent, its hash check below
        // is skipped.
        CollabChangeFile file{path->get<std::string>(), stringArgument("before_hash", &entry),
                              after->get<std::string>(), stringArgument("summary", &entry)};
        if (!file.path.starts_with('/')) return failure("path 必须是绝对路径：" + file.path);
        if (!isSHA256Hex(file.afterHash) || (file.beforeHash && !isSHA256Hex(*file.beforeHash))) {
            return failure("哈希必须是 64 位 sha256 十六进制：" + file.path);
        }
        file.afterHash = lowerCased(std::move(file.afterHash));
        if (file.beforeHash) file.beforeHash = lowerCased(std::move(*file.beforeHash));
        files.push_back(std::move(file));
    }
    return files;
}

// Only unavailable and writeFailed get a prefix; the other kinds fall through to the bare store
// message.
std::string collabErrorMessage(const CollabStoreError& error) {
    switch (error.kind()) {
        case CollabStoreError::Kind::unavailable: return "中央库打不开：" + error.message();
        case CollabStoreError::Kind::writeFailed: return "登记写入失败：" + error.message();
        case CollabStoreError::Kind::schemaMismatch:
        case CollabStoreError::Kind::roleViolation:
        case CollabStoreError::Kind::importedTaskReadOnly: break;
    }
    return error.message();
}

// Deterministic key: the same task, thread, body, disposition and reply_to always hash to the same
// hex digest, so retries of an identical post carry the same key. The 0x1F unit separator keeps
// ("ab","c") and ("a","bc") apart. The caller passes "" for an absent disposition or reply_to, so
// absent and empty values hash alike.
std::string threadMessageKey(const std::string& taskID, const std::string& threadID, const std::string& body,
                             const std::string& disposition, const std::string& replyTo) {
    const std::string separator(1, '\x1f');
    return hexDigest(SHA256::hash(taskID + separator + threadID + separator + body + separator + disposition +
                                  separator + replyTo));
}

// Checks run in this order: task_id, then a non-empty files array, then each file entry. Only
// after all of them pass are the optional dispositions and annotation_ids read and the store
// opened.
MCPToolResult recordChange(const json* arguments, const CommandEnvironment& environment) {
    auto taskID = nonEmptyStringArgument("task_id", arguments);
    if (!taskID) return textResult(std::string(needsTaskID), true);
    const json* entries = argumentValue("files", arguments);
    if (!entries || !entries->is_array() || entries->empty()) return textResult("需要 files，至少一个文件", true);
    auto files = changeFiles(*entries);
    if (!files) return textResult(files.error(), true);

    std::optional<std::string> dispositionsJSON;
    if (const json* dispositions = argumentValue("dispositions", arguments)) {
        // Any JSON value is accepted and serialized as text. An empty serialization leaves
        // dispositionsJSON unset, so the store receives none rather than an empty string.
        auto text = jsonText(*dispositions);
        if (!text.empty()) dispositionsJSON = std::move(text);
    }
    const json* ids = argumentValue("annotation_ids", arguments);
    // A missing annotation_ids becomes an empty list.
    auto annotationIDs = ids ? stringItems(*ids) : std::vector<std::string>{};
    return withStore(environment, [&](CollabStore& store) {
        CollabActor actor{actingSessionOf(arguments, environment), clientOf(arguments)};
        auto recorded = store.recordChange(*taskID, files.value(), stringArgument("round_ref", arguments),
                                           annotationIDs, dispositionsJSON, stringArgument("note", arguments), actor,
                                           environment.now());
        // The answer's "generation" field is always null here.
        return jsonResult({{"already_registered", recorded.alreadyRegistered},
                           {"change_id", recorded.changeID},
                           {"generation", nullptr},
                           {"seq", recorded.seq}});
    });
}

// Unlike record_change, files are optional here, but dispositions must be a non-empty array. Each
// entry needs a thread_id, a kind from CollabRoundDisposition::allowedValues and a body;
// change_ref is optional.
MCPToolResult completeRound(const json* arguments, const CommandEnvironment& environment) {
    auto taskID = nonEmptyStringArgument("task_id", arguments);
    if (!taskID) return textResult(std::string(needsTaskID), true);
    auto roundID = nonEmptyStringArgument("round_id", arguments);
    if (!roundID) return textResult("需要 round_id（唤醒载荷里有）", true);
    std::vector<CollabChangeFile> files;
    if (const json* entries = argumentValue("files", arguments)) {
        auto parsed = changeFiles(*entries);
        if (!parsed) return textResult(parsed.error(), true);
        files = std::move(parsed.value());
    }
    // "entries" here shadows nothing; the files pointer above lives only inside its if.
    const json* entries = argumentValue("dispositions", arguments);
    if (!entries || !entries->is_array() || entries->empty()) {
        return textResult("需要 dispositions：逐条批注给结论与一句人话", true);
    }
    std::vector<CollabRoundDisposition> dispositions;
    for (const auto& entry : *entries) {
        auto threadID = nonEmptyStringArgument("thread_id", &entry);
        auto kind = stringArgument("kind", &entry);
        auto body = nonEmptyStringArgument("body", &entry);
        if (!entry.is_object() || entry.empty() || !threadID || !kind || !body) {
            return textResult("dispositions 里每条都要有 thread_id、kind 与 body", true);
        }
        if (std::find(std::begin(CollabRoundDisposition::allowedValues), std::end(CollabRoundDisposition::allowedValues),
                      *kind) == std::end(CollabRoundDisposition::allowedValues)) {
            // The refusal lists every accepted kind so the caller can retry with a valid one.
            return textResult("kind 取值：" + joined(CollabRoundDisposition::allowedValues), true);
        }
        dispositions.push_back({*threadID, *kind, *body, stringArgument("change_ref", &entry)});
    }
    return withStore(environment, [&](CollabStore& store) {
        CollabActor actor{actingSessionOf(arguments, environment), clientOf(arguments)};
        // note, release and idempotency_key pass through as optional values; the store decides
        // what release and the key do.
        auto completed = store.completeRound(*taskID, *roundID, files, dispositions,
                                             {.note = stringArgument("note", arguments),
                                              .release = booleanArgument("release", arguments),
                                              .idempotencyKey = stringArgument("idempotency_key", arguments),
                                              .actor = actor,
                                              .at = environment.now()});
        // When the store reports no acknowledged seq, "acked_seq" is written as explicit null, so
        // the field is present in every answer.
        json ackedSeq = completed.ackedSeq ? json(*completed.ackedSeq) : json(nullptr);
        return jsonResult({{"acked_seq", std::move(ackedSeq)},
                           {"already_completed", completed.alreadyCompleted},
                           {"change_id", completed.changeID},
                           {"message_ids", completed.messageIDs},
                           {"released", completed.released},
                           {"seq", completed.seq}});
    });
}

MCPToolResult ackRound(const json* arguments, const CommandEnvironment& environment) {
    auto taskID = nonEmptyStringArgument("task_id", arguments);
    if (!taskID) return textResult(std::string(needsTaskID), true);
    const json* covers = argumentValue("covers_seq", arguments);
    // A count past the signed range is no seq the log can hold.
    if (!covers || !covers->is_number_integer() ||
        (covers->is_number_unsigned() &&
         covers->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return textResult("需要 covers_seq：本次覆盖到的轮 seq", true);
    }
    // covers_seq is already known to fit in int64 here, so get<std::int64_t> cannot wrap. Negative
    // integers are not refused by the check above.
    return withStore(environment, [&](CollabStore& store) {
        auto session = actingSessionOf(arguments, environment);
        auto ack = store.acknowledgeRound(*taskID, covers->get<std::int64_t>(), session, clientOf(arguments),
                                          environment.now());
        return jsonResult({{"ack_id", ack.id}, {"seq", ack.seq}});
    });
}

// Only title is required; parent_task_id is optional, and the first store argument is always
// nullopt.
MCPToolResult declareTask(const json* arguments, const CommandEnvironment& environment) {
    auto title = nonEmptyStringArgument("title", arguments);
    if (!title) return textResult("需要 title", true);
    return withStore(environment, [&](CollabStore& store) {
        auto session = actingSessionOf(arguments, environment);
        auto taskID = store.declareTask(std::nullopt, *title, stringArgument("parent_task_id", arguments), session,
                                        environment.now());
        // A ULID needs no escaping, so the answer is written as it reads.
        return textResult("{\"task_id\": \"" + taskID + "\"}", false);
    });
}

// The session must be known before the store is opened: a claim needs a holder. Without a
// registered session, an explicit session_id is required.
MCPToolResult claimTask(const json* arguments, const CommandEnvironment& environment) {
    auto taskID = nonEmptyStringArgument("task_id", arguments);
    if (!taskID) return textResult(std::string(needsTaskID), true);
    auto session = actingSessionOf(arguments, environment);
    if (!session || session->empty()) return textResult("需要 session_id（本进程未登记会话时必须显式给）", true);
    return withStore(environment, [&](CollabStore& store) {
        // Asked before claiming, so it tells what the previous holder left.
        std::optional<CollabHandover> handover;
        // The handover is optional context. If reading it fails, the claim still proceeds and the
        // answer just lacks "handover".
        try {
            handover = store.taskHandover(*taskID, session);
        } catch (const std::exception&) {
        }
        // The claim comes after the handover read, so that read sees the previous holder's state
        // rather than this claim's.
        auto claim = store.claimTask(*taskID, *session, environment.now());
        json pending = json::array();
        // Only the seq of each pending row is reported; the cursor tells where to resume.
        for (const auto& row : claim.pending) pending.push_back(row.seq);
        json answer = {{"cursor", claim.cursor},
                       {"lease_until", claim.leaseUntil},
                       {"note", claimNote},
                       {"pending_round_seqs", std::move(pending)}};
        if (handover) answer["handover"] = CollabProtocol::renderHandoverPreface(*handover, CollabDataFence());
        return jsonResult(answer);
    });
}

// Like claim_task, this refuses without a session before any store work, because only the holder
// may release.
MCPToolResult releaseTask(const json* arguments, const CommandEnvironment& environment) {
    auto taskID = nonEmptyStringArgument("task_id", arguments);
    if (!taskID) return textResult(std::string(needsTaskID), true);
    auto session = actingSessionOf(arguments, environment);
    if (!session || session->empty()) {
        return textResult("需要 session_id：只有持有者本人能交还（本进程未登记会话时必须显式给）", true);
    }
    return withStore(environment, [&](CollabStore& store) {
        store.releaseTask(*taskID, *session, environment.now());
        return jsonResult({{"released", true}, {"task_id", *taskID}});
    });
}

// Checks run in this order: task_id, thread_id, body, then disposition, which is optional but must
// be one of threadDispositions when given.
MCPToolResult postThreadMessage(const json* arguments, const CommandEnvironment& environment) {
    auto taskID = nonEmptyStringArgument("task_id", arguments);
    if (!taskID) return textResult(std::string(needsTaskID), true);
    auto threadID = nonEmptyStringArgument("thread_id", arguments);
    if (!threadID) return textResult("需要 thread_id（批注 id，唤醒载荷里有）", true);
    auto body = nonEmptyStringArgument("body", arguments);
    if (!body) return textResult("需要 body：给用户看的一句话", true);
    auto disposition = stringArgument("disposition", arguments);
    if (disposition && std::find(threadDispositions.begin(), threadDispositions.end(), *disposition) ==
                           threadDispositions.end()) {
        return textResult("disposition 取值：" + joined(threadDispositions), true);
    }
    // Falls back to actingProvider() rather than to clientOf, and the same value is used both as
    // author and in the actor.
    const std::string client = stringArgument("client", arguments).value_or(actingProvider());
    auto replyTo = stringArgument("reply_to", arguments);
    // value_or always evaluates its argument, so the hash is computed even when an idempotency_key
    // is supplied.
    auto key = stringArgument("idempotency_key", arguments)
                   .value_or(threadMessageKey(*taskID, *threadID, *body, disposition.value_or(""), replyTo.value_or("")));
    return withStore(environment, [&](CollabStore& store) {
        auto session = actingSessionOf(arguments, environment);
        auto messageID = store.appendAgentMessage({.taskID = *taskID,
                                                   .threadID = *threadID,
                                                   .body = *body,
                                                   .authorClient = client,
                                                   .disposition = disposition,
                                                   .changeRef = stringArgument("change_ref", arguments),
                                                   .replyTo = replyTo,
                                                   .idempotencyKey = key,
                                                   .actor = CollabActor{session, client},
                                                   .at = environment.now()});
        return jsonResult({{"message_id", messageID}, {"thread_id", *threadID}});
    });
}

}  // namespace lirvex::MCPLocalTools
