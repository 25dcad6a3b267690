#pragma once

// The row shapes in which the collaboration store hands out messages and action logs; the pack
// files carry the same records. An optional field left out when a row is built is absent.
#include <cstdint>
#include <optional>
#include <string>

namespace lirvex::LirvexPack {

struct MessageRow {
    std::string id;
    std::string taskID;
    std::optional<std::string> docID = std::nullopt;
    std::optional<std::string> threadID = std::nullopt;
    std::optional<std::string> roundID = std::nullopt;
    std::string authorKind;
    std::optional<std::string> authorName = std::nullopt;
    std::optional<std::string> authorClient = std::nullopt;
    std::string body;
    std::optional<std::string> anchorJSON = std::nullopt;
    std::string state;
    double createdAt = 0;
    std::optional<std::string> replyTo = std::nullopt;

    friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

struct ActionRow {
    std::string id;
    std::string taskID;
    std::int64_t seq = 0;
    std::string kind;
    std::optional<std::string> messageID = std::nullopt;
    std::optional<std::string> payloadJSON = std::nullopt;
    std::optional<std::string> dedupeKey = std::nullopt;
    double createdAt = 0;
    std::optional<std::string> actorSessionID = std::nullopt;
    std::optional<std::string> provider = std::nullopt;
    std::optional<std::string> causationID = std::nullopt;
    std::optional<std::int32_t> schemaVersion = std::nullopt;

    friend bool operator==(const ActionRow&, const ActionRow&) = default;
};

}  // namespace lirvex::LirvexPack
