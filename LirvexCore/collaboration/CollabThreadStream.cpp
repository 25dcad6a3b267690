/*
 * Reconstructs a thread's history from the collaboration store. It reads the thread's messages,
 * then the actions of every task those messages belong to, and keeps the actions that concern the
 * thread: change records that name it, dispositions addressed to it, and acks that cover one of
 * its rounds. `select` does this filtering once for both outputs: `facts` returns typed `Fact`
 * values, and `payload` returns a JSON item list that can be cut off after a given id.
 * `receiptContext` reuses `readThread` to give the task and the highest round sequence to
 * acknowledge. Stored payloads are JSON text parsed leniently; malformed or mistyped parts are
 * dropped instead of failing.
 */
#include "LirvexCore/collaboration/CollabThreadStream.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/platform/JSONReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

namespace lirvex::CollabThreadStream {
namespace {

using Json = nlohmann::json;
using LirvexPack::ActionRow;
using LirvexPack::MessageRow;

// Text that is absent, not JSON or nested too deeply gives nothing.
std::optional<Json> parseJSON(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return JSONReader::parse(*text);
}

// Valid JSON that is not an object, e.g. an array, counts as absent.
std::optional<Json> parseObject(const std::optional<std::string>& text) {
    auto value = parseJSON(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// The returned pointer points into `object` and stays valid only while that optional is alive and
// unchanged.
const Json* member(const std::optional<Json>& object, const char* key) {
    if (!object) return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

// A member that is present but not a string, e.g. a number, reads as absent.
std::optional<std::string> textMember(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> textMember(const std::optional<Json>& object, const char* key) {
    return object ? textMember(*object, key) : std::nullopt;
}

// The member when it is an array whose elements all pass the test; none otherwise.
template <class Test>
std::optional<Json> arrayMember(const std::optional<Json>& object, const char* key, Test test) {
    // An empty array passes, because `all_of` holds on no elements, and comes back as an empty
    // array rather than none.
    const Json* value = member(object, key);
    if (!value || !value->is_array()) return std::nullopt;
    if (!std::all_of(value->begin(), value->end(), test)) return std::nullopt;
    return *value;
}

std::optional<Json> objectsMember(const std::optional<Json>& object, const char* key) {
    return arrayMember(object, key, [](const Json& element) { return element.is_object(); });
}

// The thread's messages and the sequence numbers of the rounds they took part in.
struct ThreadRows {
    std::vector<MessageRow> messages;
    std::set<std::int64_t> rounds;
};

// Each message with a round id scans its task's actions for the first roundSubmitted action whose
// raw payload text contains that id as a substring, and records that action's sequence number. The
// payload is not parsed for this match, and the actions are fetched again for every such message.
ThreadRows readThread(const std::string& threadID, CollabStore& store) {
    ThreadRows rows{store.dumpMessagesByThread(threadID), {}};
    for (const auto& message : rows.messages) {
        if (!message.roundID) continue;
        for (const auto& action : store.dumpActions(message.taskID)) {
            if (action.kind == rawValue(CollabActionKind::roundSubmitted) && action.payloadJSON &&
                action.payloadJSON->find(*message.roundID) != std::string::npos) {
                rows.rounds.insert(action.seq);
                break;
            }
        }
    }
    return rows;
}

// One action of the thread's tasks that concerns the thread.
struct ActionEntry {
    ActionRow action;
    CollabActionKind kind;
    std::optional<Json> payload;
    // The index into the change's "dispositions" array is kept so that each disposition's derived
    // id stays stable however many entries are filtered out.
    std::vector<std::pair<std::size_t, Json>> threadDispositions;  // position in "dispositions", object
};

struct Selection {
    std::vector<MessageRow> messages;
    std::vector<ActionEntry> entries;
};

// Each task is visited once, in the set's sorted order of task ids, with its actions in the order
// `dumpActions` returns them. The first pass collects the changes that a later disposition action
// without a message names as its cause.
Selection select(const std::string& threadID, CollabStore& store) {
    auto thread = readThread(threadID, store);
    std::set<std::string> tasks;
    for (const auto& message : thread.messages) tasks.insert(message.taskID);

    Selection selection{std::move(thread.messages), {}};
    for (const auto& task : tasks) {
        auto actions = store.dumpActions(task);
        std::set<std::string> superseding;
        for (const auto& action : actions) {
            if (action.kind == rawValue(CollabActionKind::disposition) && !action.messageID && action.causationID) {
                superseding.insert(*action.causationID);
            }
        }
        // The highest covers_seq among this task's acks so far; it starts below every possible
        // sequence, so the first ack is checked against the lowest round.
        std::int64_t covered = std::numeric_limits<std::int64_t>::min();
        for (const auto& action : actions) {
            auto kind = fromRawValue<CollabActionKind>(action.kind);
            if (!kind) continue;
            switch (*kind) {
                case CollabActionKind::changeRecorded: {
                    auto payload = parseObject(action.payloadJSON);
                    auto annotationIDs = arrayMember(payload, "annotation_ids", [](const Json& e) { return e.is_string(); });
                    auto dispositions = objectsMember(payload, "dispositions");
                    // A change concerns the thread if its annotation_ids list the thread id, or if
                    // any of its dispositions names the thread. One non-string element in
                    // annotation_ids discards the whole list.
                    bool concerns = annotationIDs && std::any_of(annotationIDs->begin(), annotationIDs->end(),
                                                                 [&](const Json& id) { return id == threadID; });
                    std::vector<std::pair<std::size_t, Json>> own;
                    if (dispositions) {
                        for (std::size_t i = 0; i < dispositions->size(); ++i) {
                            if (textMember((*dispositions)[i], "thread_id") != threadID) continue;
                            concerns = true;
                            own.emplace_back(i, (*dispositions)[i]);
                        }
                    }
                    // A later disposition action made from this change speaks for it instead.
                    if (superseding.contains(action.id)) own.clear();
                    if (concerns) selection.entries.push_back({action, *kind, std::move(payload), std::move(own)});
                    break;
                }
                case CollabActionKind::disposition: {
                    auto payload = parseObject(action.payloadJSON);
                    if (textMember(payload, "thread_id") == threadID) {
                        selection.entries.push_back({action, *kind, std::move(payload), {}});
                    }
                    break;
                }
                case CollabActionKind::ack: {
                    auto payload = parseObject(action.payloadJSON);
                    const Json* coversSeq = member(payload, "covers_seq");
                    // An ack without an integer covers_seq cannot be placed against rounds, so it
                    // is kept for every thread of its task.
                    if (!coversSeq || !coversSeq->is_number_integer()) {
                        selection.entries.push_back({action, *kind, std::move(payload), {}});
                        break;
                    }
                    // An unsigned value above the int64 range is clamped to the int64 maximum
                    // instead of wrapping negative.
                    std::int64_t c = coversSeq->is_number_unsigned()
                                         ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                               coversSeq->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                                         : coversSeq->get<std::int64_t>();
                    // Only the first ack that reaches one of the thread's rounds is the thread's.
                    auto round = thread.rounds.upper_bound(covered);
                    if (round != thread.rounds.end() && *round <= c) {
                        selection.entries.push_back({action, *kind, std::move(payload), {}});
                    }
                    covered = std::max(covered, c);
                    break;
                }
                default: break;
            }
        }
    }
    return selection;
}

// The session comes from the action row, falling back to the payload's session_id. The client
// comes from the row's provider, falling back to a store lookup by session. A lookup that throws
// leaves the client unknown, and the result is none only when both are unknown.
std::optional<CollabActor> changeActor(const ActionEntry& entry, CollabStore& store) {
    std::optional<std::string> session = entry.action.actorSessionID;
    if (!session) session = textMember(entry.payload, "session_id");
    std::optional<std::string> client = entry.action.provider;
    if (!client && session) {
        try {
            client = store.sessionProvider(*session);
        } catch (const std::exception&) {
            client.reset();
        }
    }
    if (!session && !client) return std::nullopt;
    return CollabActor{session, client};
}

// For action "a1" and position 2 the id is "a1#d2", which sorts right after "a1" in string order.
std::string dispositionID(const ActionEntry& entry, std::size_t position) {
    return entry.action.id + "#d" + std::to_string(position);
}

// A missing or non-string value becomes "unknown"; note and change_ref stay absent when missing.
Fact::Disposition dispositionFact(const Json& object, const char* valueKey) {
    return {textMember(object, valueKey).value_or("unknown"), textMember(object, "note"),
            textMember(object, "change_ref")};
}

void sortByID(std::vector<std::pair<std::string, Json>>& items) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

// A change's file count is the length of "files" only when every element is an object, and 0
// otherwise; its summary is the payload's "note". Disposition actions that carry a message id
// produce no fact here. The result is stable-sorted by id, so a change's inline dispositions sort
// after it.
std::vector<Fact> facts(const std::string& threadID, CollabStore& store) {
    auto selection = select(threadID, store);
    std::vector<Fact> out;
    for (const auto& entry : selection.entries) {
        const double at = entry.action.createdAt;
        switch (entry.kind) {
            case CollabActionKind::changeRecorded: {
                auto files = objectsMember(entry.payload, "files");
                out.push_back({entry.action.id, at,
                               Fact::Change{files ? static_cast<std::int64_t>(files->size()) : 0,
                                            textMember(entry.payload, "note"), changeActor(entry, store)}});
                for (const auto& [position, disposition] : entry.threadDispositions) {
                    out.push_back({dispositionID(entry, position), at, dispositionFact(disposition, "kind")});
                }
                break;
            }
            case CollabActionKind::ack:
                out.push_back({entry.action.id, at, Fact::Ack{textMember(entry.payload, "session_id")}});
                break;
            case CollabActionKind::disposition:
                if (entry.action.messageID) break;
                out.push_back({entry.action.id, at, dispositionFact(entry.payload.value_or(Json::object()), "value")});
                break;
            default: break;
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Fact& a, const Fact& b) { return a.id < b.id; });
    return out;
}

// Builds the same selection as `facts`, plus the thread's messages, as JSON items. A change lists
// its files as stored, and a message's anchor is included only when it parses. When `since` is
// given, items whose id compares at or below it are removed before sorting.
nlohmann::json payload(const std::string& threadID, const std::optional<std::string>& since, CollabStore& store) {
    auto selection = select(threadID, store);
    std::vector<std::pair<std::string, Json>> items;

    for (const auto& message : selection.messages) {
        Json item = {{"kind", message.authorKind == "human" ? "human_message" : "agent_message"},
                     {"id", message.id},
                     {"body", message.body},
                     {"at", message.createdAt}};
        if (message.authorClient) item["actor"] = {{"client", *message.authorClient}};
        if (auto anchor = parseJSON(message.anchorJSON)) item["anchor"] = std::move(*anchor);
        items.emplace_back(message.id, std::move(item));
    }

    for (const auto& entry : selection.entries) {
        const double at = entry.action.createdAt;
        const std::string& id = entry.action.id;
        switch (entry.kind) {
            case CollabActionKind::changeRecorded: {
                Json item = {{"kind", "change"},
                             {"id", id},
                             {"at", at},
                             {"files", objectsMember(entry.payload, "files").value_or(Json::array())}};
                if (auto summary = textMember(entry.payload, "note")) item["summary"] = *summary;
                if (auto actor = changeActor(entry, store)) {
                    Json object = Json::object();
                    if (actor->provider) object["client"] = *actor->provider;
                    if (actor->sessionID) object["session_id"] = *actor->sessionID;
                    item["actor"] = std::move(object);
                }
                items.emplace_back(id, std::move(item));
                for (const auto& [position, disposition] : entry.threadDispositions) {
                    std::string dispositionItemID = dispositionID(entry, position);
                    // Values as the change stored them.
                    Json object = {{"kind", "disposition"},
                                   {"id", dispositionItemID},
                                   {"at", at},
                                   {"value", disposition.contains("kind") ? disposition["kind"] : Json("unknown")}};
                    for (const char* key : {"note", "change_ref"}) {
                        if (disposition.contains(key)) object[key] = disposition[key];
                    }
                    items.emplace_back(std::move(dispositionItemID), std::move(object));
                }
                break;
            }
            case CollabActionKind::ack: {
                Json item = {{"kind", "ack"}, {"id", id}, {"at", at}};
                // The ack's "actor.client" is filled from the payload's session_id.
                if (auto session = textMember(entry.payload, "session_id")) item["actor"] = {{"client", *session}};
                items.emplace_back(id, std::move(item));
                break;
            }
            case CollabActionKind::disposition: {
                // Disposition actions tied to a message are skipped here, as in `facts`.
                if (entry.action.messageID) break;
                auto value = dispositionFact(entry.payload.value_or(Json::object()), "value");
                Json item = {{"kind", "disposition"}, {"id", id}, {"at", at}, {"value", value.value}};
                if (value.note) item["note"] = *value.note;
                if (value.changeRef) item["change_ref"] = *value.changeRef;
                items.emplace_back(id, std::move(item));
                break;
            }
            default: break;
        }
    }

    // The comparison is between id strings, so "later" means later in string order.
    if (since) std::erase_if(items, [&](const auto& item) { return item.first <= *since; });
    sortByID(items);
    Json list = Json::array();
    for (auto& item : items) list.push_back(std::move(item.second));
    return {{"thread_id", threadID}, {"since", since ? Json(*since) : Json(nullptr)}, {"items", std::move(list)}};
}

// Gives nothing for a thread with no messages. The task is the first message's task, and
// covers_seq is the highest round sequence found, or none when no round matched.
std::optional<ReceiptContext> receiptContext(const std::string& threadID, CollabStore& store) {
    auto thread = readThread(threadID, store);
    if (thread.messages.empty()) return std::nullopt;
    std::optional<std::int64_t> coversSeq;
    if (!thread.rounds.empty()) coversSeq = *thread.rounds.rbegin();
    return ReceiptContext{thread.messages.front().taskID, coversSeq};
}

}  // namespace lirvex::CollabThreadStream
