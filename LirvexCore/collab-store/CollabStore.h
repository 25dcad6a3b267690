#pragma once

#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/collab-store/CollabStoreError.h"
#include "LirvexCore/collab-store/CollabTaskSnapshot.h"
#include "LirvexCore/collab-store/CollabVocabulary.h"
#include "LirvexCore/collab-store/LirvexPack.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/SQLite.h"
#include "LirvexCore/foundation/SQLiteRuntime.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

class SerialQueue;

// The ledger of tasks, rounds, actions, messages, sessions and deliveries in `store.sqlite`,
// shared by the reader application (role `app`) and every command-line process (`cliAppend`).
//
// Every public operation runs synchronously on the store's own serial queue and throws
// CollabStoreError. The connection is opened on the first operation that needs it; operations
// reserved to the reader application check the role first, so a refused call never opens or
// creates the database. Times are seconds since 1970.
class CollabStore {
public:
    using SessionPresence = std::function<bool(const CollabSessionRow&)>;

    static constexpr std::int32_t schemaVersion = 9;
    static constexpr std::string_view lastPickedClientKey = "last_picked_client";
    // The round kind of a person's reply inside an existing thread.
    static constexpr std::string_view threadReplyRoundKind = "thread_reply";
    // Length of a claim's lease, from the claim, a renewal or any action of the holder.
    static constexpr double claimTimeToLive = 1800;

    // One action as the task fold sees it.
    struct FoldRow {
        std::int64_t seq = 0;
        std::string kind;
        std::optional<std::string> payload;
        double createdAt = 0;
        std::optional<std::string> actorSessionID;

        friend bool operator==(const FoldRow&, const FoldRow&) = default;
    };

    struct TaskSummary {
        std::int64_t messageCount = 0;
        std::int64_t lastSeq = 0;

        friend bool operator==(const TaskSummary&, const TaskSummary&) = default;
    };

    // Touches no file and cannot fail.
    CollabStore(std::filesystem::path directoryURL, CollabStoreRole role, SessionPresence sessionPresence);
    ~CollabStore();
    CollabStore(const CollabStore&) = delete;
    CollabStore& operator=(const CollabStore&) = delete;

    // "Lirvex/store" under Application Support, or under the temporary folder without one.
    static std::filesystem::path defaultDirectoryURL();

    const std::filesystem::path& directoryURL() const { return directoryURL_; }
    std::filesystem::path databaseURL() const { return directoryURL_ / "store.sqlite"; }
    std::filesystem::path blobsURL() const { return directoryURL_ / "blobs" / "sha256"; }
    // Whether "store.sqlite" exists; opens and creates nothing.
    bool databaseExists() const;
    CollabStoreRole role() const { return role_; }

    // --- Actions and rounds

    // Appends one action; retries a busy, locked or unique-violating write up to five times.
    CollabAppendedAction appendAction(const std::string& taskID, CollabActionKind kind,
                                      const std::optional<std::string>& messageID,
                                      const std::optional<std::string>& payloadJSON,
                                      const std::optional<CollabActor>& actor,
                                      const std::optional<std::string>& causationID, double at);
    // The reader application sends a round of a person's messages (role `app`).
    CollabSubmittedRound submitRound(const std::string& taskID, const std::vector<CollabNewMessage>& messages,
                                     const std::optional<std::string>& baselinePayloadJSON,
                                     const std::optional<std::string>& kind, double at);
    // A system message into a task's thread (role `app`); `facts` is a JSON object.
    std::string appendSystemNotice(const std::string& taskID, const std::string& docPath, const std::string& threadID,
                                   const std::string& body, bool attention, const nlohmann::json& facts, double at);

    // --- Reads

    std::vector<CollabMessageRow> messages(const std::string& taskID);
    std::vector<CollabActionRow> actions(const std::string& taskID);
    std::vector<CollabSessionRow> sessions(double seenSince);
    std::vector<CollabSessionRow> openSessions();
    // What the task's holder did, for another session taking over; none when nobody holds it
    // or the caller is the holder.
    std::optional<CollabProtocol::Handover> taskHandover(const std::string& taskID,
                                                        const std::optional<std::string>& currentSessionID);

    // --- Task fold

    CollabTaskSnapshot taskSnapshot(const std::string& taskID);
    static CollabTaskSnapshot fold(const std::string& taskID, const std::vector<FoldRow>& rows);

    // --- Projections

    void rebuildProjections();  // role `app`
    void catchUpProjections();  // role `app`
    std::optional<TaskSummary> taskSummary(const std::string& taskID);
    std::optional<std::int64_t> projectionWatermark(const std::string& taskID);
    // Attributes unattributed generations to recorded changes (role `app`); returns the rows updated.
    std::int64_t backfillGenerationChangeIDs();

    // --- Runtime facts, sessions, WAL

    std::optional<std::string> runtimeMeta(const std::string& key);
    void setRuntimeMeta(const std::string& key, const std::optional<std::string>& value, double at);
    void registerSession(const std::string& sessionID, const std::string& provider, const std::string& cwd,
                         const std::optional<std::string>& clientVersion, const std::optional<std::string>& lifecycle,
                         std::optional<std::int32_t> pid, std::optional<double> pidStartedAt,
                         std::optional<double> endedAt, double at);
    SQLiteWALCheckpoint checkpointWAL();  // role `app`
    std::int64_t walAutocheckpointPages();
    std::int64_t dataVersion();
    std::vector<std::int64_t> appliedMigrations();

    // --- Pure helpers of recorded changes

    // The lower-case hex SHA-256 under which a recorded change is found again.
    static std::string changeDedupeKey(const std::vector<CollabChangeFile>& files,
                                       const std::optional<std::string>& roundRef);
    // The `payload_json` of a "change_recorded" action; "" when it cannot be serialised.
    static std::string changePayloadJSON(const std::vector<CollabChangeFile>& files,
                                         const std::optional<std::string>& roundRef,
                                         const std::vector<std::string>& annotationIDs,
                                         const std::optional<std::string>& dispositionsJSON,
                                         const std::optional<std::string>& note,
                                         const std::optional<std::string>& actor);

private:
    friend struct CollabLedger;

    // The connection of this store object, opened on first use.
    SQLiteDatabase& openDatabase();
    void requireApp(std::string_view message) const;
    template <class F>
    auto onQueue(F&& body);

    std::filesystem::path directoryURL_;
    CollabStoreRole role_;
    SessionPresence sessionPresence_;
    SQLiteDatabase database_;
    // Declared last so it is stopped before the connection closes.
    std::unique_ptr<SerialQueue> queue_;
};

// The JSON text of an action payload: compact, keys sorted, "/" written as "\/", non-ASCII as
// UTF-8. "" when the value cannot be serialised. Never throws.
std::string encodePayload(const nlohmann::json& payload);

}  // namespace lirvex
