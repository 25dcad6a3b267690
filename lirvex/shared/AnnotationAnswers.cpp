/*
 * Builds the JSON answers that annotation commands and MCP tools share, and registers output
 * files. fencedDocument fences each payload with one fence and adds that fence's envelope, then
 * any extra keys. receiptContext gathers thread details from the collaboration store on a
 * best-effort basis, so that a failed read drops only its own keys. registerOutput records a file
 * with its annotation ids in the annotation database.
 */
#include "lirvex/shared/AnnotationAnswers.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/CollabThreadStream.h"
#include "LirvexCore/foundation/DocumentIdentity.h"
#include "LirvexCore/foundation/URL.h"
#include "lirvex/shared/CommandSupport.h"

#include <nlohmann/json.hpp>

namespace lirvex::AnnotationAnswers {
namespace {

using Json = nlohmann::json;

// The item count passed to renderThreadContext for the thread part of the context.
constexpr int threadContextItems = 8;

}  // namespace

Json fencedDocument(const std::vector<AnnotationPayload>& payloads, const ExtraKeys& extra,
                    const CollabDataFence& fence) {
    Json document = Json::object();
    document["annotations"] = Json::array();
    // Payloads keep their order, and all of them share the same fence.
    for (const auto& payload : payloads) document["annotations"].push_back(payload.fenced(fence));
    Json envelope = Json::object();
    for (const auto& [key, value] : fence.envelope()) envelope[key] = value;
    document["fence"] = std::move(envelope);
    if (extra) {
        const Json keys = extra(fence);
        // Extra keys are written last, so an extra key named "annotations" or "fence" replaces the
        // value built above.
        for (const auto& [key, value] : keys.items()) document[key] = value;
    }
    return document;
}

Json receiptContext(const std::string& threadID, const CollabDataFence& fence, const CommandEnvironment& environment) {
    Json context = Json::object();
    auto store = openCollabStore(environment);
    // Reading would create the database; with none there is nothing to read.
    if (!store->databaseExists()) return context;
    // Each read has its own try block, so a store error in one keeps the other's keys; only
    // CollabStoreError is caught, and any other exception propagates.
    try {
        if (auto receipt = CollabThreadStream::receiptContext(threadID, *store)) {
            context["task_id"] = receipt->taskID;
            // "covers_seq" is added only when the receipt carries one; "task_id" is added whenever
            // a receipt is found.
            if (receipt->coversSeq) context["covers_seq"] = *receipt->coversSeq;
        }
    } catch (const CollabStoreError&) {
        // The annotation is printed without this part of its context.
    }
    try {
        Json thread = CollabProtocol::renderThreadContext(threadID, *store, fence, threadContextItems);
        // An empty thread rendering is left out rather than written as an empty value.
        if (!thread.empty()) context["thread"] = std::move(thread);
    } catch (const CollabStoreError&) {
        // As above: the context keeps what the other read gave.
    }
    return context;
}

Result<AnnotationOutput, AnnotationOutputError> registerOutput(const std::string& file, const std::string& client,
                                                               const std::string& summary,
                                                               std::vector<std::string> annotationIDs,
                                                               const CommandEnvironment& environment) {
    AnnotationStore store(annotationDatabaseURL(environment), AnnotationStoreRole::cli);
    // The file's URL is resolved to a document identity, and the draft carries that identity along
    // with the client, the summary and the ids.
    AnnotationOutputDraft draft{DocumentIdentity::resolve(URL::fileURL(file)), client, summary,
                                std::move(annotationIDs)};
    // The registration time comes from the environment's now(), not from a separate clock read
    // here.
    return store.registerOutputSync(draft, environment.now());
}

}  // namespace lirvex::AnnotationAnswers
