#pragma once

// The small value records the collaboration store takes and hands out. Times are seconds since
// 1970 (REAL in the database).
#include "LirvexCore/collab-store/CollabVocabulary.h"
#include "LirvexCore/foundation/ULID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

enum class ProviderRegion;
enum class ProviderForm;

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

// What a task's previous holder did, for a session taking over the task: the holder's session and
// client when known, the time of its last counted action, and the counts of recorded changes,
// acknowledged rounds and dispositions.
struct CollabHandover {
    std::optional<std::string> priorSessionID;
    std::optional<std::string> priorProvider;
    std::optional<double> lastEventAt;
    int changes = 0;
    int acks = 0;
    int dispositions = 0;

    friend bool operator==(const CollabHandover&, const CollabHandover&) = default;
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

// The result of recording a change: the "change_recorded" action, found again or new.
struct CollabRecordedChange {
    std::string changeID;
    std::int64_t seq = 0;
    bool alreadyRegistered = false;

    friend bool operator==(const CollabRecordedChange&, const CollabRecordedChange&) = default;
};

// An agent's verdict on one thread of a round.
struct CollabRoundDisposition {
    static constexpr std::string_view allowedValues[] = {"adopted", "partial", "declined", "needs_clarification"};

    std::string threadID;
    std::string value;  // one of allowedValues
    std::string body;   // the agent's reply, stored as its message
    std::optional<std::string> changeRef;

    friend bool operator==(const CollabRoundDisposition&, const CollabRoundDisposition&) = default;
};

struct CollabCompletedRound {
    std::string changeID;
    std::int64_t seq = 0;
    std::vector<std::string> messageIDs;  // one per disposition, in their order
    std::optional<std::int64_t> ackedSeq;
    bool released = false;
    bool alreadyCompleted = false;

    friend bool operator==(const CollabCompletedRound&, const CollabCompletedRound&) = default;
};

// One `doc_binding` row: which document identifier a file path belongs to.
struct CollabDocBinding {
    std::string docID;
    std::string path;
    std::optional<std::int64_t> fileID;
    std::optional<std::string> lastSHA256Hex;

    friend bool operator==(const CollabDocBinding&, const CollabDocBinding&) = default;
};

// One `generations` row: a version of a document's bytes as the reader saw them.
struct GenerationRecord {
    std::int64_t genNo = 0;
    std::vector<std::uint8_t> sha256;
    double timestamp = 0;
    std::string source;  // a CollabGenerationSource value
    std::optional<std::string> changeID;
    std::int64_t bytes = 0;

    friend bool operator==(const GenerationRecord&, const GenerationRecord&) = default;
};

// Where a generation's bytes came from (`generations.source`).
namespace CollabGenerationSource {
inline constexpr std::string_view save = "save";
inline constexpr std::string_view external = "external";
inline constexpr std::string_view preIngestBaseline = "pre_ingest";
inline constexpr std::string_view recoverySnapshot = "recovery";
}  // namespace CollabGenerationSource

// Which recorded change left a file with given bytes, and who recorded it.
struct CollabChangeAttribution {
    std::string changeID;
    std::string taskID;
    std::optional<std::string> summary;
    std::optional<std::string> provider;
    std::optional<std::string> sessionID;

    // The provider's name by the rules of CollabActor::displayName.
    std::optional<std::string> actorDisplayName(ProviderRegion region) const {
        return CollabActor{std::nullopt, provider}.displayName(region);
    }

    friend bool operator==(const CollabChangeAttribution&, const CollabChangeAttribution&) = default;
};

// One `deliveries` row.
struct CollabDeliveryRow {
    std::string id;
    std::string threadID;
    std::optional<std::string> roundID;
    std::optional<std::string> taskID;
    std::optional<std::string> sessionID;
    std::optional<std::string> provider;
    CollabDeliveryTransport transport = CollabDeliveryTransport::arm;
    CollabDeliveryKind kind = CollabDeliveryKind::attempted;
    std::optional<std::string> receipt;
    double createdAt = 0;
    std::optional<double> nextAttemptAt;

    friend bool operator==(const CollabDeliveryRow&, const CollabDeliveryRow&) = default;
};

// How far a round got on its way to an agent.
struct CollabDeliveryState {
    // The latest row is an attempt through the transport, and nothing is confirmed.
    struct Attempted {
        CollabDeliveryTransport transport;
        friend bool operator==(const Attempted&, const Attempted&) = default;
    };
    // The latest row is a failure through the transport, and nothing is confirmed.
    struct Failed {
        CollabDeliveryTransport transport;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The round's latest confirmed row.
    struct Confirmed {
        CollabDeliveryTransport transport;
        std::optional<std::string> sessionID;
        friend bool operator==(const Confirmed&, const Confirmed&) = default;
    };
    // No rows.
    struct Queued {
        friend bool operator==(const Queued&, const Queued&) = default;
    };
    // The task's acknowledgements cover the round.
    struct Acked {
        friend bool operator==(const Acked&, const Acked&) = default;
    };

    std::variant<Attempted, Failed, Confirmed, Queued, Acked> value;

    friend bool operator==(const CollabDeliveryState&, const CollabDeliveryState&) = default;
};

// What the ledger knows about how a client's sessions can be reached.
struct DeliveryTierEvidence {
    std::optional<ProviderForm> form;                           // latest recorded for a session
    std::optional<CollabDeliveryTransport> confirmedTransport;  // of the latest confirmed delivery
    std::optional<double> armMaxObserved;                       // longest armed wait, in seconds

    static DeliveryTierEvidence none() { return {}; }
    friend bool operator==(const DeliveryTierEvidence&, const DeliveryTierEvidence&) = default;
};

// How the retention sweep thins kept copies; the reader chooses the values.
struct CollabRetentionPolicy {
    double fullWindow = 0;    // seconds in which every generation keeps its copy
    double dailyWindow = 0;   // seconds in which the first generation of each document and day keeps it
    std::int64_t byteBudget = 0;

    friend bool operator==(const CollabRetentionPolicy&, const CollabRetentionPolicy&) = default;
};

}  // namespace lirvex
