/*
 * Builds a document's timeline from its stored message rows. topics() turns each row into a
 * Message, groups the rows by thread identifier (a lone message's own identifier otherwise) in
 * first-seen order, and notes the round of each person's message. It then looks up each round's
 * target once, has buildTopic sort each group and compute unread count, facts and disposition, and
 * orders the topics by latest activity. unreadCount reads the store as fully as topics() does,
 * since it sums over topics().
 */
#include "LirvexCore/collaboration/DocumentTimeline.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/platform/JSONReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace lirvex::CollabDocumentTimeline {
namespace {

using Json = nlohmann::json;

// The row's anchor as a JSON object; anything else counts as absent.
Json anchorObject(const std::optional<std::string>& anchorJSON) {
    // A missing anchor, unparsable text and JSON that is not an object all give an empty object,
    // so later lookups simply miss.
    if (!anchorJSON) return Json::object();
    auto parsed = JSONReader::parse(*anchorJSON);
    return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// A value that is not a string counts as absent.
std::optional<std::string> textValue(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Message messageOf(const LirvexPack::MessageRow& row) {
    Message message;
    message.id = row.id;
    // Any author kind other than "agent" or "system" is treated as human.
    message.author = row.authorKind == "agent"    ? Message::Author::agent
                     : row.authorKind == "system" ? Message::Author::system
                                                  : Message::Author::human;
    message.client = row.authorClient;
    message.body = row.body;
    message.at = row.createdAt;
    message.replyTo = row.replyTo;
    const Json anchor = anchorObject(row.anchorJSON);
    message.disposition = textValue(anchor, "disposition");
    message.changeRef = textValue(anchor, "change_ref");
    // Only system messages keep facts, and only members whose value is a string.
    if (message.author == Message::Author::system) {
        for (const auto& [key, value] : anchor.items()) {
            if (value.is_string()) message.noticeFacts.emplace(key, value.get<std::string>());
        }
    }
    return message;
}

// The client a round reached: the latest row that did not fail and names one.
std::optional<std::string> roundTarget(const std::string& roundID, CollabStore& store) {
    try {
        auto rows = store.deliveriesOfRound(roundID);
        // Walks from the last row back and takes the first that did not fail and names a provider;
        // none when no row qualifies or the store throws.
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            if (row->kind != CollabDeliveryKind::failed && row->provider) return row->provider;
        }
    } catch (const CollabStoreError&) {
        // Only this round's target is lost; the timeline still stands.
    }
    return std::nullopt;
}

struct PendingTopic {
    std::string key;
    Topic::Kind kind;
    std::vector<Message> messages;
};

Topic buildTopic(PendingTopic pending, const std::optional<std::string>& readWatermark,
                 const std::map<std::string, std::string>& roundOfMessage,
                 const std::map<std::string, std::optional<std::string>>& targetOfRound, CollabStore& store) {
    Topic topic;
    topic.id = pending.key;
    topic.kind = pending.kind;
    topic.messages = std::move(pending.messages);
    // Identifiers sort in time order; the stable sort keeps store order among equal identifiers.
    std::stable_sort(topic.messages.begin(), topic.messages.end(),
                     [](const Message& a, const Message& b) { return a.id < b.id; });
    for (auto& message : topic.messages) {
        if (message.author == Message::Author::human) {
            if (auto round = roundOfMessage.find(message.id); round != roundOfMessage.end()) {
                if (auto target = targetOfRound.find(round->second); target != targetOfRound.end()) {
                    // Only a person's message with a known round gets a target, and that target
                    // may still be none.
                    message.deliveredTo = target->second;
                }
            }
        }
        // Strictly greater than the watermark: with watermark "01B", agent messages "01A" and
        // "01C" give 1 unread. Without a watermark every agent message counts.
        if (message.author == Message::Author::agent && (!readWatermark || message.id > *readWatermark)) {
            ++topic.unreadCount;
        }
    }
    if (topic.kind == Topic::Kind::anchored) topic.facts = CollabThreadStream::facts(topic.id, store);

    // The latest disposition by identifier, whether a message or a recorded fact gave it; on a
    // tie the message wins, as it was gathered first.
    std::optional<std::pair<std::string, std::string>> latest;
    auto consider = [&](const std::string& id, const std::string& value) {
        // Strict comparison, so a fact with the same identifier does not replace the message's
        // value.
        if (!latest || id > latest->first) latest = std::pair{id, value};
    };
    for (const auto& message : topic.messages) {
        if (message.disposition) consider(message.id, *message.disposition);
    }
    for (const auto& fact : topic.facts) {
        if (auto* disposition = std::get_if<CollabThreadStream::Fact::Disposition>(&fact.kind)) {
            consider(fact.id, disposition->value);
        }
    }
    if (latest) topic.disposition = latest->second;

    // front and back are safe because every pending topic receives its first message in the same
    // iteration that creates it.
    topic.startedAt = topic.messages.front().at;
    topic.lastActivityAt = topic.messages.back().at;
    topic.lastActivityID = topic.messages.back().id;
    return topic;
}

}  // namespace

std::vector<Topic> topics(const std::string& docPath, const std::optional<std::string>& readWatermark,
                          CollabStore& store) {
    const auto rows = store.dumpMessagesByDoc(docPath);

    std::vector<PendingTopic> pending;
    std::map<std::string, std::size_t> indexOfKey;
    std::map<std::string, std::string> roundOfMessage;
    std::map<std::string, std::optional<std::string>> targetOfRound;
    for (const auto& row : rows) {
        Message message = messageOf(row);
        const std::string key = row.threadID.value_or(row.id);
        // Only the first row with a key creates the topic, and that row decides the kind: a thread
        // identifier means anchored, otherwise an agent author means fromAgent, else document.
        auto [entry, isNew] = indexOfKey.try_emplace(key, pending.size());
        if (isNew) {
            const Topic::Kind kind = row.threadID                                  ? Topic::Kind::anchored
                                     : message.author == Message::Author::agent ? Topic::Kind::fromAgent
                                                                                 : Topic::Kind::document;
            pending.push_back(PendingTopic{key, kind, {}});
        }
        // Each round is entered once with an empty target, so the store is asked about every round
        // only once below.
        if (message.author == Message::Author::human && row.roundID) {
            roundOfMessage.emplace(message.id, *row.roundID);
            targetOfRound.try_emplace(*row.roundID);
        }
        pending[entry->second].messages.push_back(std::move(message));
    }
    for (auto& [round, target] : targetOfRound) target = roundTarget(round, store);

    std::vector<Topic> topics;
    topics.reserve(pending.size());
    for (auto& topic : pending) {
        topics.push_back(buildTopic(std::move(topic), readWatermark, roundOfMessage, targetOfRound, store));
    }
    // Latest activity first; among equal identifiers the stable sort keeps first-seen order.
    std::stable_sort(topics.begin(), topics.end(),
                     [](const Topic& a, const Topic& b) { return a.lastActivityID > b.lastActivityID; });
    return topics;
}

std::int64_t unreadCount(const std::string& docPath, const std::optional<std::string>& readWatermark,
                         CollabStore& store) {
    std::int64_t count = 0;
    for (const auto& topic : topics(docPath, readWatermark, store)) count += topic.unreadCount;
    return count;
}

}  // namespace lirvex::CollabDocumentTimeline
