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
    // May be left out when the record is built: it is then absent.
    std::optional<std::string> replyTo = std::nullopt;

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
    // These four may be left out when the record is built: they are then absent.
    std::optional<std::string> actorSessionID = std::nullopt;
    std::optional<std::string> provider = std::nullopt;
    std::optional<std::string> causationID = std::nullopt;
    std::optional<std::int32_t> schemaVersion = std::nullopt;

    friend bool operator==(const ActionRow&, const ActionRow&) = default;
};

}  // namespace lirvex::LirvexPack
