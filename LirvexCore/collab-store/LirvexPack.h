#pragma once

// The row shapes in which the collaboration store hands out messages and action logs; the pack
// files carry the same records.
#include <cstdint>
#include <optional>
#include <string>

namespace lirvex::LirvexPack {

struct MessageRow {
    std::string id;
    std::string taskID;
    std::optional<std::string> docID;
    std::optional<std::string> threadID;
    std::optional<std::string> roundID;
    std::string authorKind;
    std::optional<std::string> authorName;
    std::optional<std::string> authorClient;
    std::string body;
    std::optional<std::string> anchorJSON;
    std::string state;
    double createdAt = 0;
    std::optional<std::string> replyTo;

    friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

struct ActionRow {
    std::string id;
    std::string taskID;
    std::int64_t seq = 0;
    std::string kind;
    std::optional<std::string> messageID;
    std::optional<std::string> payloadJSON;
    std::optional<std::string> dedupeKey;
    double createdAt = 0;
    std::optional<std::string> actorSessionID;
    std::optional<std::string> provider;
    std::optional<std::string> causationID;
    std::optional<std::int32_t> schemaVersion;

    friend bool operator==(const ActionRow&, const ActionRow&) = default;
};

}  // namespace lirvex::LirvexPack
