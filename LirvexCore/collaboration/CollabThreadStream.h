#pragma once

#include "LirvexCore/collab-store/CollabRecords.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lirvex {

class CollabStore;

// One annotation's thread as read from the collaboration store: the messages the person and the
// agents wrote, and the actions recorded while agents worked on it. Holds no state; every call
// reads the store afresh and throws the store's error unchanged. Bad data inside rows is
// tolerated: unreadable JSON counts as absent, values of the wrong type count as absent.
// Must not be called from work already on the store's queue.
namespace CollabThreadStream {

// One recorded action of the thread.
struct Fact {
    struct Ack {
        std::optional<std::string> client;
        friend bool operator==(const Ack&, const Ack&) = default;
    };
    struct Change {
        std::int64_t fileCount = 0;
        std::optional<std::string> summary;
        std::optional<CollabActor> actor;
        friend bool operator==(const Change&, const Change&) = default;
    };
    struct Disposition {
        std::string value;
        std::optional<std::string> note;
        std::optional<std::string> changeRef;
        friend bool operator==(const Disposition&, const Disposition&) = default;
    };
    // Cases in order: ack, change, disposition.
    using Kind = std::variant<Ack, Change, Disposition>;

    std::string id;  // the action's ULID; a change's dispositions add "#d" and their position
    double at = 0;
    Kind kind;

    friend bool operator==(const Fact&, const Fact&) = default;
};

// The task of a thread and the sequence number of the latest round it took part in.
struct ReceiptContext {
    std::string taskID;
    std::optional<std::int64_t> coversSeq;

    friend bool operator==(const ReceiptContext&, const ReceiptContext&) = default;
};

// The thread's facts, ordered by identifier.
std::vector<Fact> facts(const std::string& threadID, CollabStore& store);
// {"thread_id", "since", "items"}: every message and fact-like action of the thread, newer than
// `since` when given, ordered by identifier.
nlohmann::json payload(const std::string& threadID, const std::optional<std::string>& since, CollabStore& store);
// None for a thread without messages.
std::optional<ReceiptContext> receiptContext(const std::string& threadID, CollabStore& store);

}  // namespace CollabThreadStream
}  // namespace lirvex
