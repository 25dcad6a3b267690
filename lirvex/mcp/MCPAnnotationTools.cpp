// The three annotation tools: what the person wrote, read straight from the annotation database,
// and the outputs an agent registers beside it.
#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabDeliveryLedger.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "LirvexCore/foundation/UUID.h"
#include "LirvexCore/foundation/Unicode.h"
#include "lirvex/mcp/MCPLocalTools.h"
#include "lirvex/mcp/MCPSupport.h"
#include "lirvex/shared/AnnotationAnswers.h"
#include "lirvex/shared/CommandSupport.h"

#include <nlohmann/json.hpp>

namespace lirvex::MCPLocalTools {
namespace {

using json = nlohmann::json;

// Cap on how many annotations one listing returns, for both the plain and the unread query.
constexpr std::int64_t listLimit = 200;

// The ledger takes shared ownership of the annotation store and pairs it with the collaboration
// store opened from the environment.
CollabDeliveryLedger ledgerOver(std::unique_ptr<AnnotationStore> annotations, const CommandEnvironment& environment) {
    return CollabDeliveryLedger(std::shared_ptr<AnnotationStore>(std::move(annotations)), openCollabStore(environment));
}

std::vector<AnnotationPayload> payloadsOf(const std::vector<Annotation>& annotations) {
    std::vector<AnnotationPayload> payloads;
    payloads.reserve(annotations.size());
    // Payloads keep the annotations' order.
    for (const auto& annotation : annotations) payloads.emplace_back(annotation);
    return payloads;
}

}  // namespace

MCPToolResult listAnnotations(const json* arguments, const CommandEnvironment& environment) {
    auto agent = stringArgument("agent", arguments);
    auto directory = stringArgument("directory", arguments);
    // At least one of agent or directory is needed; when both are given, the agent query is used.
    if (!agent && !directory) return textResult("需要 agent 或 directory 之一", true);
    // An agent query looks at no folder, so a folder it would ignore is not checked either.
    if (!agent && !directory->starts_with('/')) return textResult("directory 必须是绝对路径", true);

    auto opened = openAnnotationStoreIfPresent(environment);
    if (!opened) return textResult(storeErrorMessage(opened.error()), true);
    auto store = std::move(opened.value());
    // A successful open with no store means no database exists yet, so the listing is an empty
    // array rather than an error.
    if (!store) return textResult("[]", false);
    auto client = stringArgument("client", arguments);
    const bool unread = booleanArgument("unread", arguments);

    Result<std::vector<Annotation>, AnnotationStoreError> annotations = std::vector<Annotation>{};
    // The plain query reads the store directly. The unread query hands the store to a ledger,
    // filtered by client, which is why the store is moved there.
    if (!unread) {
        annotations = agent ? store->annotationsForAgentSync(*agent, listLimit)
                            : store->annotationsUnderDirectorySync(*directory, listLimit);
    } else {
        auto ledger = ledgerOver(std::move(store), environment);
        annotations = agent ? ledger.unreadAnnotationsForAgent(*agent, client, listLimit)
                            : ledger.unreadAnnotationsUnderDirectory(*directory, client, listLimit);
    }
    if (!annotations) return textResult(storeErrorMessage(annotations.error()), true);
    return fencedAnnotationResult(payloadsOf(annotations.value()), nullptr);
}

MCPToolResult getAnnotation(const json* arguments, const CommandEnvironment& environment) {
    auto text = stringArgument("id", arguments);
    // The id is canonicalized first, so an absent or malformed id refuses before any database is
    // opened.
    auto id = text ? UUID::canonical(*text) : std::nullopt;
    if (!id) return textResult("需要合法的批注 id", true);

    auto opened = openAnnotationStoreIfPresent(environment);
    if (!opened) return textResult(storeErrorMessage(opened.error()), true);
    auto store = std::move(opened.value());
    // No database gives the same not-found message as a missing annotation.
    if (!store) return textResult("找不到这条批注", true);
    auto annotation = store->annotationSync(*id);
    if (!annotation) return textResult(storeErrorMessage(annotation.error()), true);

    auto client = stringArgument("client", arguments);
    auto session = resolveActingSession(stringArgument("session_id", arguments), environment);
    // Copied into its own string so both callbacks can capture it by value.
    const std::string threadID = *id;
    auto result = fencedAnnotationResult({AnnotationPayload(annotation.value())}, [&](const CollabDataFence& fence) {
        return AnnotationAnswers::receiptContext(threadID, fence, environment);
    });
    // An encoding failure returns before any pickup is scheduled, so the annotation stays unread.
    if (result.isError) return result;
    // The pickup is recorded once the answer reached the agent whole, so an answer lost on the way
    // leaves the annotation unread; failing to record it changes nothing the agent was told.
    std::shared_ptr<AnnotationStore> annotations(std::move(store));
    result.afterDelivery = [annotations, environment, threadID, client, session] {
        try {
            // Records a pull pickup for this one thread, with the client and session given and the
            // time from the environment.
            CollabDeliveryLedger(annotations, openCollabStore(environment))
                .confirm({threadID}, client, session, CollabDeliveryTransport::pull, std::nullopt, std::nullopt,
                         std::nullopt, environment.now());
        } catch (const std::exception&) {
        }
    };
    return result;
}

MCPToolResult registerOutput(const json* arguments, const CommandEnvironment& environment) {
    auto path = stringArgument("path", arguments);
    // A missing path and a relative path are refused alike.
    if (!path || !path->starts_with('/')) return textResult("需要 path，且必须是绝对路径", true);
    auto summary = stringArgument("summary", arguments);
    if (!summary || summary->empty()) return textResult("需要 summary，一句话说明这份产出是什么", true);
    std::vector<std::string> annotationIDs;
    // annotation_ids is optional. Each id must canonicalize, and the first bad one refuses the
    // whole call, quoting its raw text.
    if (const json* ids = argumentValue("annotation_ids", arguments)) {
        for (const auto& text : stringItems(*ids)) {
            auto id = UUID::canonical(text);
            if (!id) return textResult("annotation_ids 里有不合法的批注 ID：" + text, true);
            annotationIDs.push_back(std::move(*id));
        }
    }
    // Without a client argument the output is attributed to the default acting provider.
    auto client = stringArgument("client", arguments).value_or(defaultActingProvider());
    auto registered = AnnotationAnswers::registerOutput(*path, client, *summary, std::move(annotationIDs), environment);
    if (!registered) return textResult(outputErrorMessage(registered.error()), true);
    return outputResult(AnnotationOutputPayload(registered.value()));
}

MCPToolResult fencedAnnotationResult(const std::vector<AnnotationPayload>& payloads, const ExtraEntries& extra) {
    std::string text;
    // A throw during encoding and an empty result both end in the same error result.
    try {
        text = jsonText(AnnotationAnswers::fencedDocument(payloads, extra, CollabDataFence()));
    } catch (const std::exception&) {
        text.clear();
    }
    if (text.empty()) return textResult("批注编码失败", true);
    return textResult(std::move(text), false);
}

MCPToolResult outputResult(const AnnotationOutputPayload& payload) {
    std::string text;
    try {
        text = AnnotationOutputPayload::encode(payload);
    } catch (const std::exception&) {
        text.clear();
    }
    // Also refuses text that is not valid UTF-8.
    if (text.empty() || !Unicode::isValidUTF8(text)) return textResult(std::string(encodingFailedMessage), true);
    return textResult(std::move(text), false);
}

std::string storeErrorMessage(const AnnotationStoreError& error) {
    switch (error.kind) {
        case AnnotationStoreError::Kind::unavailable: return "批注库打不开：" + error.message;
        case AnnotationStoreError::Kind::writeFailed: return "写入失败：" + error.message;
        // notFound falls through to the message shared with a missing database.
        case AnnotationStoreError::Kind::notFound: break;
    }
    return "找不到这条批注";
}

std::string outputErrorMessage(const AnnotationOutputError& error) {
    struct Describe {
        std::string operator()(const AnnotationOutputError::Store& store) const {
            return storeErrorMessage(store.error);
        }
        std::string operator()(const AnnotationOutputError::UnidentifiableDocument& document) const {
            return "定不下这个文件的身份：" + document.path;
        }
        std::string operator()(const AnnotationOutputError::UnknownAnnotation& annotation) const {
            // Shows the id in canonical form when it parses and as given otherwise.
            return "要关联的批注不在库里：" + UUID::canonical(annotation.id).value_or(annotation.id);
        }
    };
    return std::visit(Describe{}, error.value);
}

}  // namespace lirvex::MCPLocalTools
