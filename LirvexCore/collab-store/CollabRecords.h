#pragma once

// The small value records the collaboration store takes and hands out. Times are seconds since
// 1970 (REAL in the database).
#include "LirvexCore/foundation/ULID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

enum class ProviderRegion;

// One `sessions` row.
struct CollabSessionRow {
    std::string sessionID;
    std::string provider;
    std::string cwd;
    std::optional<std::string> clientVersion;
    double firstSeenAt = 0;
    double lastSeenAt = 0;
    std::optional<std::string> lifecycle;  // a CollabSessionLifecycle raw value, kept as text
    std::optional<std::int32_t> pid;
    std::optional<double> pidStartedAt;
    std::optional<double> endedAt;
    std::optional<std::string> vendorSessionID;
    std::optional<std::string> form;
    std::optional<double> armMaxObserved;

    friend bool operator==(const CollabSessionRow&, const CollabSessionRow&) = default;
};

// Who performs an action: an agent session and its client, the reader application, or nobody.
struct CollabActor {
    static constexpr std::string_view lirvexProvider = "lirvex";
    static constexpr std::string_view lirvexDisplayName = "Lirvex";

    std::optional<std::string> sessionID;
    std::optional<std::string> provider;

    // The reader application itself.
    static CollabActor lirvex() { return {std::nullopt, std::string(lirvexProvider)}; }
    bool isLirvex() const { return !sessionID && provider == lirvexProvider; }
    // The name to show for the provider: "Lirvex" for the reader application, else the visible
    // manifest's name in the region, else the generic client's; none without a provider.
    std::optional<std::string> displayName(ProviderRegion region) const;

    friend bool operator==(const CollabActor&, const CollabActor&) = default;
};

// One person's message of a submitted round.
struct CollabNewMessage {
    ULID id;
    std::optional<std::string> docID;
    std::optional<std::string> threadID;
    std::string authorKind;  // a CollabAuthorKind raw value
    std::optional<std::string> authorName;
    std::optional<std::string> authorClient;
    std::string body;
    std::optional<std::string> anchorJSON;
    std::optional<std::string> replyTo;

    friend bool operator==(const CollabNewMessage&, const CollabNewMessage&) = default;
};

struct CollabSubmittedRound {
    std::string roundID;
    std::vector<std::string> messageIDs;  // in the order the messages were given
    std::int64_t roundSeq = 0;            // `seq` of the "round_submitted" action
    std::int64_t baselineSeq = 0;         // `seq` of the "baseline_captured" action

    friend bool operator==(const CollabSubmittedRound&, const CollabSubmittedRound&) = default;
};

struct CollabAppendedAction {
    std::string id;
    std::int64_t seq = 0;

    friend bool operator==(const CollabAppendedAction&, const CollabAppendedAction&) = default;
};

// The short listings of a task's messages and actions.
struct CollabMessageRow {
    std::string id;
    std::string state;
    std::string body;

    friend bool operator==(const CollabMessageRow&, const CollabMessageRow&) = default;
};

struct CollabActionRow {
    std::int64_t seq = 0;
    std::string kind;
    std::optional<std::string> messageID;
    double createdAt = 0;

    friend bool operator==(const CollabActionRow&, const CollabActionRow&) = default;
};

// One changed file of a recorded change; hashes are lower-case hex SHA-256.
struct CollabChangeFile {
    std::string path;
    std::optional<std::string> beforeHash;
    std::string afterHash;
    std::optional<std::string> summary;

    friend bool operator==(const CollabChangeFile&, const CollabChangeFile&) = default;
};

}  // namespace lirvex
