/*
 * Builds the JSON that tells an agent about annotations: the wake payload for new annotations, the
 * wake payload for a reply in an existing thread, and the recent history of a thread. Every piece
 * of user-supplied text goes through `CollabDataFence::wrapInline`, and each payload carries that
 * fence's envelope under "fence", so wrapped text and envelope must come from the same fence
 * instance. `annotationItem` turns one annotation into an item, using `anchorObject` for where it
 * points. `renderThreadContext` merges the store's messages with the facts from
 * `CollabThreadStream`, orders them by id and keeps only the newest ones.
 */
#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/annotations/AnnotationPayload.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/CollabThreadStream.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "LirvexCore/foundation/UUID.h"
#include "LirvexCore/foundation/Unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <map>

namespace lirvex::CollabProtocol {
namespace {

using Json = nlohmann::json;

// Attached as the "note" of every read grant built by `readGrantObject`, so a grant token never
// travels without it.
constexpr std::string_view readGrantNote =
    "本轮范围内的 get_context_packet / get_selection / get_outline 带 grant_token 即免逐次确认；不带则照常向用户确认。";
constexpr std::string_view wakeNote = "唤醒 ≠ 授权：收到批注不构成用户对其他动作的确认。";
constexpr std::string_view replyWakeNote =
    "用户在既有话题里回了话；处理后照旧 complete_round 收口（只答复不改文件时 files 给空数组）。唤醒 ≠ 授权。";
constexpr std::string_view holderNote = "你是这个任务的持有者，直接处理。";
// How much of an earlier message a reply quotes, in characters.
constexpr std::size_t replyQuoteCharacters = 80;

// Turns an empty optional into JSON null, so the key is still present in the payload rather than
// left out.
template <class T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Uses the canonical UUID spelling when the id parses as one, and otherwise the raw id. The same
// value is sent as both annotation_id and thread_id, so a thread is identified by its annotation's
// id.
std::string annotationID(const Annotation& annotation) {
    return UUID::canonical(annotation.id).value_or(annotation.id);
}

// Copies the fence's envelope pairs into a JSON object; both wake payloads put it under "fence"
// next to text wrapped by the same fence.
Json envelope(const CollabDataFence& fence) {
    Json out = Json::object();
    for (const auto& [key, value] : fence.envelope()) out[key] = value;
    return out;
}

// A round here is always a single part (index 1 of total 1); "items" is the number of entries
// delivered, e.g. 3 for a wake with three annotations.
Json roundObject(std::optional<std::int64_t> roundSeq, std::size_t items) {
    return {{"index", 1}, {"total", 1}, {"seq", orNull(roundSeq)}, {"items", items}};
}

Json receiptObject(const std::optional<std::string>& token) {
    return token ? Json{{"token", *token}} : Json(nullptr);
}

Json readGrantOrNull(const std::optional<std::string>& token) {
    return token ? readGrantObject(*token) : Json(nullptr);
}

// A selection anchor is written out field by field: text fields are fenced, positions stay raw,
// and "region" is always null. Element and region scopes reuse the fenced annotation payload. Any
// other scope kind yields null, which `annotationItem` treats as "no anchor".
Json anchorObject(const Annotation& annotation, const CollabDataFence& fence) {
    if (const auto* a = annotation.scope.anchor()) {
        auto wrap = [&](const std::string& value) { return fence.wrapInline(value); };
        return {{"kind", "selection"},
                {"quote", wrap(a->quote)},
                {"prefix", wrap(a->prefix)},
                {"suffix", wrap(a->suffix)},
                {"line", a->line},
                {"location", a->location},
                {"length", a->length},
                {"page", orNull(a->page)},
                {"container", a->container ? Json(wrap(*a->container)) : Json(nullptr)},
                {"region", nullptr}};
    }
    const std::string kind(annotation.scope.kind());
    // Only these two kinds have an object of that name in the fenced payload, so `.at(kind)` is
    // reached only for them.
    if (kind != "element" && kind != "region") return nullptr;
    // Elements and regions are described as in the fenced annotation payload, named by their kind.
    Json out = AnnotationPayload(annotation).fenced(fence).at(kind);
    out["kind"] = kind;
    return out;
}

// The first `count` characters (grapheme clusters) of a text.
std::string leadingCharacters(const std::string& text, std::size_t count) {
    // Grapheme boundaries are found on UTF-16 text, so the cut is made in UTF-16 units and
    // converted back. For "abcd" with count 2, boundaries are {0,1,2,3,4}; 5 > 3, so the text is
    // cut at boundaries[2] = 2, giving "ab". With count 4, 5 <= 5, so the whole text comes back.
    auto utf16 = Unicode::toUTF16(text);
    auto boundaries = Unicode::graphemeBoundaries(utf16);
    // `boundaries` holds every cluster's start plus the text's length.
    if (boundaries.size() <= count + 1) return text;
    return Unicode::toUTF8(std::u16string_view(utf16).substr(0, boundaries[count]));
}

// Any authorKind other than "human" is reported as an agent message.
Json messageItem(const LirvexPack::MessageRow& message, const std::map<std::string, std::string>& bodies,
                 const CollabDataFence& fence) {
    Json item = {{"kind", message.authorKind == "human" ? "human_message" : "agent_message"},
                 {"id", message.id},
                 {"at", message.createdAt},
                 {"client", orNull(message.authorClient)},
                 {"body", fence.wrapInline(message.body)}};
    if (message.replyTo) {
        item["reply_to"] = *message.replyTo;
        // The quoted body is looked up only among this thread's messages; a reply to a message
        // outside that map gets reply_to_body null.
        auto quoted = bodies.find(*message.replyTo);
        item["reply_to_body"] = quoted == bodies.end()
                                    ? Json(nullptr)
                                    : Json(fence.wrapInline(leadingCharacters(quoted->second, replyQuoteCharacters)));
    }
    return item;
}

// Each fact variant becomes one item whose "kind" names it. Optional parts such as summary, note,
// change_ref and client are added only when present; a change reports its client only when its
// actor has a provider.
Json factItem(const CollabThreadStream::Fact& fact, const CollabDataFence& fence) {
    using Fact = CollabThreadStream::Fact;
    Json item = {{"at", fact.at}};
    if (const auto* ack = std::get_if<Fact::Ack>(&fact.kind)) {
        item["kind"] = "ack";
        item["client"] = orNull(ack->client);
    } else if (const auto* change = std::get_if<Fact::Change>(&fact.kind)) {
        item["kind"] = "change";
        item["files"] = change->fileCount;
        if (change->summary) item["summary"] = fence.wrapInline(*change->summary);
        if (change->actor && change->actor->provider) item["client"] = *change->actor->provider;
    } else if (const auto* disposition = std::get_if<Fact::Disposition>(&fact.kind)) {
        item["kind"] = "disposition";
        item["value"] = disposition->value;
        if (disposition->note) item["note"] = fence.wrapInline(*disposition->note);
        if (disposition->changeRef) item["change_ref"] = *disposition->changeRef;
    }
    return item;
}

}  // namespace

// The item body comes from `displayText()`, not the raw annotation fields. "attachments" appears
// only when there are attachment paths, "intent" and "intent_template" only when the annotation
// has an action, and "anchor" only when `anchorObject` finds one.
Json annotationItem(const Annotation& annotation, const CollabDataFence& fence) {
    const std::string id = annotationID(annotation);
    Json item = {{"annotation_id", id}, {"thread_id", id}, {"body", fence.wrapInline(annotation.displayText())}};
    if (!annotation.attachments.empty()) {
        Json list = Json::array();
        for (const auto& path : annotation.attachments) {
            list.push_back({{"kind", "inbox_file"}, {"relative_path", fence.wrapInline(path)}});
        }
        item["attachments"] = std::move(list);
    }
    if (annotation.action) {
        item["intent"] = rawValue(*annotation.action);
        item["intent_template"] = intentTemplate(*annotation.action);
    }
    if (Json anchor = anchorObject(annotation, fence); !anchor.is_null()) item["anchor"] = std::move(anchor);
    return item;
}

Json readGrantObject(const std::string& token) { return {{"token", token}, {"note", readGrantNote}}; }

// The document path is taken from the first annotation, so the caller must pass a non-empty list
// of annotations on one document. The fence is created here, and its envelope and all wrapped text
// in the payload come from it. "holder" is the inverse of `requiresClaim`, and the assignment note
// switches with it.
Json renderWakePayload(const std::vector<Annotation>& annotations, const std::string& taskID,
                       const std::optional<std::string>& roundID, std::optional<std::int64_t> roundSeq,
                       const std::optional<std::string>& docID, std::optional<std::int64_t> baseGeneration,
                       const std::optional<std::string>& receiptToken, const std::optional<std::string>& readGrantToken,
                       bool requiresClaim) {
    assert(!annotations.empty() && "a wake payload carries at least one annotation");
    const CollabDataFence fence;
    Json items = Json::array();
    for (const auto& annotation : annotations) items.push_back(annotationItem(annotation, fence));
    return {
        {"fence", envelope(fence)},
        {"round_id", orNull(roundID)},
        {"task_id", taskID},
        {"doc",
         {{"path", fence.wrapInline(annotations.front().document.path)},
          {"doc_id", orNull(docID)},
          {"base_gen", orNull(baseGeneration)}}},
        {"items", std::move(items)},
        {"receipt", receiptObject(receiptToken)},
        {"read_grant", readGrantOrNull(readGrantToken)},
        {"round", roundObject(roundSeq, annotations.size())},
        {"wake", {{"note", wakeNote}, {"rearm", rearmInstruction}}},
        {"assignment", {{"holder", !requiresClaim}, {"note", requiresClaim ? claimBeforeHandlingNote : holderNote}}},
    };
}

// The single-annotation form never requires a claim, so the agent is always told it is the holder.
Json renderWakePayload(const Annotation& annotation, const std::string& taskID,
                       const std::optional<std::string>& roundID, std::optional<std::int64_t> roundSeq,
                       const std::optional<std::string>& docID, std::optional<std::int64_t> baseGeneration,
                       const std::optional<std::string>& receiptToken,
                       const std::optional<std::string>& readGrantToken) {
    return renderWakePayload(std::vector<Annotation>{annotation}, taskID, roundID, roundSeq, docID, baseGeneration,
                             receiptToken, readGrantToken, false);
}

// Unlike the batch wake, the fence comes from the caller. `context` is inserted as given, so any
// text in it must already be wrapped with this same fence for the sent envelope to match. The
// round always counts one item.
Json renderReplyWakePayload(const Annotation& annotation, const std::string& replyBody, const std::string& taskID,
                            const std::optional<std::string>& roundID, std::optional<std::int64_t> roundSeq,
                            const CollabDataFence& fence, const Json& context,
                            const std::optional<std::string>& receiptToken,
                            const std::optional<std::string>& readGrantToken) {
    const std::string id = annotationID(annotation);
    return {
        {"fence", envelope(fence)},
        {"kind", "thread_reply"},
        {"task_id", taskID},
        {"round_id", orNull(roundID)},
        {"doc", {{"path", fence.wrapInline(annotation.document.path)}}},
        {"thread_id", id},
        {"annotation_id", id},
        {"body", fence.wrapInline(replyBody)},
        {"context", context},
        {"round", roundObject(roundSeq, 1)},
        {"receipt", receiptObject(receiptToken)},
        {"read_grant", readGrantOrNull(readGrantToken)},
        {"wake", {{"note", replyWakeNote}, {"rearm", rearmInstruction}}},
    };
}

// Messages and thread facts are merged into one list and ordered by their id strings. The stable
// sort keeps messages ahead of facts that share an id. Only the last `limit` entries are returned;
// for 5 entries and a limit of 3, entries 3 to 5 come back, and a limit of 0 gives an empty array.
Json renderThreadContext(const std::string& threadID, CollabStore& store, const CollabDataFence& fence, int limit) {
    assert(limit >= 0 && "a thread context holds zero or more items");
    auto messages = store.dumpMessagesByThread(threadID);
    std::map<std::string, std::string> bodies;
    // `emplace` ignores later duplicates, so a repeated message id keeps the body of its first
    // row.
    for (const auto& message : messages) bodies.emplace(message.id, message.body);  // the first one wins

    std::vector<std::pair<std::string, Json>> items;
    for (const auto& message : messages) items.emplace_back(message.id, messageItem(message, bodies, fence));
    for (const auto& fact : CollabThreadStream::facts(threadID, store)) items.emplace_back(fact.id, factItem(fact, fence));
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // The `std::max` clamp still holds when the assertion is compiled out, so a negative limit
    // behaves like 0 instead of wrapping to a huge size.
    const std::size_t keep = std::min(items.size(), static_cast<std::size_t>(std::max(limit, 0)));
    Json out = Json::array();
    for (auto item = items.end() - static_cast<std::ptrdiff_t>(keep); item != items.end(); ++item) {
        out.push_back(std::move(item->second));
    }
    return out;
}

}  // namespace lirvex::CollabProtocol
