#pragma once

#include "LirvexCore/annotations/DeliveredMark.h"
#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/collab-store/CollabStoreError.h"
#include "LirvexCore/collab-store/CollabTaskSnapshot.h"
#include "LirvexCore/collab-store/CollabVocabulary.h"
#include "LirvexCore/collab-store/LirvexPack.h"
#include "LirvexCore/foundation/SQLite.h"
#include "LirvexCore/foundation/SQLiteRuntime.h"

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

    // The outcome of a claim: the task's acknowledged round cursor, the rounds after it, and the
    // holder's lease end.
    struct Claim {
        std::int64_t cursor = 0;
        std::vector<CollabActionRow> pending;
        double leaseUntil = 0;

        friend bool operator==(const Claim&, const Claim&) = default;
    };

    struct ReviewCounts {
        int awaitingReview = 0;
        int awaitingRecheck = 0;
        int waitingExecutor = 0;  // revising and without an active holder

        friend bool operator==(const ReviewCounts&, const ReviewCounts&) = default;
    };

    struct BoundDocument {
        std::string docID;
        CollabDocBindingResolution resolution = CollabDocBindingResolution::created;

        friend bool operator==(const BoundDocument&, const BoundDocument&) = default;
    };

    struct AttributedGeneration {
        GenerationRecord record;
        std::optional<CollabChangeAttribution> attribution;

        friend bool operator==(const AttributedGeneration&, const AttributedGeneration&) = default;
    };

    struct ExternalChangeCount {
        std::string path;
        std::int64_t count = 0;

        friend bool operator==(const ExternalChangeCount&, const ExternalChangeCount&) = default;
    };

    // What a task's log says about acknowledgements.
    struct AckFold {
        std::int64_t cursor = 0;                      // highest `seq` any "ack" covers
        std::map<std::string, std::int64_t> roundSeq;  // round identifier → its "round_submitted" `seq`

        // The round is known and the cursor has reached it.
        bool acknowledges(const std::string& roundID) const {
            auto found = roundSeq.find(roundID);
            return found != roundSeq.end() && cursor >= found->second;
        }
        friend bool operator==(const AckFold&, const AckFold&) = default;
    };

    // A submitted round that still has to reach an agent.
    struct UndispatchedRound {
        std::string taskID;
        std::string roundID;
        std::int64_t roundSeq = 0;
        std::string docPath;
        std::vector<std::string> threadIDs;
        bool isThreadReply = false;
        std::optional<std::string> replyBody;

        friend bool operator==(const UndispatchedRound&, const UndispatchedRound&) = default;
    };

    // What a client session says of itself when it registers; an optional fact left out keeps what
    // the row holds.
    struct SessionRegistration {
        std::string sessionID;
        std::string provider;
        std::string cwd;
        std::optional<std::string> clientVersion = std::nullopt;
        std::optional<std::string> lifecycle = std::nullopt;
        std::optional<std::int32_t> pid = std::nullopt;
        std::optional<double> pidStartedAt = std::nullopt;
        std::optional<double> endedAt = std::nullopt;
        double at = 0;
    };

    // What each delivery row of one attempt says besides its thread.
    struct DeliveryEntry {
        std::optional<std::string> roundID = std::nullopt;
        std::optional<std::string> taskID = std::nullopt;
        std::optional<std::string> sessionID = std::nullopt;
        std::optional<std::string> provider = std::nullopt;
        CollabDeliveryTransport transport;
        CollabDeliveryKind kind;
        std::optional<std::string> receipt = std::nullopt;
        std::optional<double> nextAttemptAt = std::nullopt;
        double at = 0;
    };

    // How a round is completed besides its files and verdicts. `release` gives the task's lease
    // up afterwards; a repeated `idempotencyKey` answers the first completion.
    struct RoundCompletion {
        std::optional<std::string> note = std::nullopt;
        bool release = false;
        std::optional<std::string> idempotencyKey = std::nullopt;
        std::optional<CollabActor> actor = std::nullopt;
        double at = 0;
    };

    // An agent's reply in a thread: `disposition` is its verdict, `changeRef` the change it points at.
    struct AgentMessage {
        std::string taskID;
        std::string threadID;
        std::string body;
        std::optional<std::string> authorClient = std::nullopt;
        std::optional<std::string> disposition = std::nullopt;
        std::optional<std::string> changeRef = std::nullopt;
        std::optional<std::string> replyTo = std::nullopt;
        std::optional<std::string> idempotencyKey = std::nullopt;
        std::optional<CollabActor> actor = std::nullopt;
        double at = 0;
    };

    // A client session as one of its events sees it; an optional fact left out keeps what the row
    // holds. `lifecycleOnlyIfNew` sets `lifecycle` only on a row this call makes.
    struct SessionResolution {
        std::string provider;
        std::optional<std::string> vendorSessionID = std::nullopt;
        std::optional<std::int32_t> clientPID = std::nullopt;
        std::optional<double> pidStartedAt = std::nullopt;
        std::string cwd;
        std::optional<std::string> clientVersion = std::nullopt;
        std::optional<std::string> lifecycle = std::nullopt;
        bool lifecycleOnlyIfNew = false;
        std::optional<std::string> form = std::nullopt;
        std::optional<double> endedAt = std::nullopt;
        double at = 0;
        // Also renews the session's due leases (as `renewLeases`), in the same transaction.
        bool renewLeases = false;
    };

    struct ResolvedSession {
        std::string sessionID;
        bool created = false;  // this call made the row

        friend bool operator==(const ResolvedSession&, const ResolvedSession&) = default;
    };

    using Digest = std::vector<std::uint8_t>;
    // Byte order of digests (spelled out: g++ 12 misreads the inlined three-way comparison).
    struct DigestLess {
        bool operator()(const Digest& a, const Digest& b) const {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        }
    };
    using DigestSet = std::set<Digest, DigestLess>;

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
    // Commits of this object's connection are not flushed to disk one by one; a power cut may
    // take back the latest of them, never corrupt the file. Only for writers whose rows are
    // written again when lost (a hook's leases and delivery confirmations). Before first use.
    void relaxCommitFlush() { relaxedCommits_ = true; }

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
    // The person's reply inside an existing thread: a round of kind "thread_reply" holding one
    // human message (role `app`); throws what `submitRound` throws.
    CollabSubmittedRound replyInThread(const std::string& taskID, const std::string& threadID,
                                       const std::string& docPath, const std::string& body,
                                       const std::optional<std::string>& replyTo, double at);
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
    std::optional<CollabHandover> taskHandover(const std::string& taskID,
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
    void registerSession(const SessionRegistration& session);
    SQLiteWALCheckpoint checkpointWAL();  // role `app`
    std::int64_t walAutocheckpointPages();
    std::int64_t dataVersion();
    // The longest row the connection stores, in bytes: what a pack's rows are measured against
    // before any of them is written; asking opens nothing. Tests lower it (which opens the
    // connection) to meet an oversized row without a gigabyte.
    std::int64_t rowLengthLimit();
    void setRowLengthLimit(std::int64_t bytes);
    std::vector<std::int64_t> appliedMigrations();

    // --- Claims and leases (open to both roles)

    Claim claimTask(const std::string& taskID, const std::string& sessionID, double at);
    void releaseTask(const std::string& taskID, const std::string& sessionID, double at);
    // Renews the session's lease on the task when less than 900 s of it remain.
    bool renewLease(const std::string& taskID, const std::string& sessionID, double at);
    // Renews every lease of the session that is due; returns how many were renewed.
    int renewLeases(const std::string& sessionID, double at);
    bool holderPresent(const std::string& sessionID);
    CollabAppendedAction acknowledgeRound(const std::string& taskID, std::int64_t roundSeq,
                                          const std::optional<std::string>& sessionID,
                                          const std::optional<std::string>& provider, double at);
    // Declares a task (a new ULID when none is given) or a sub-task one level deep.
    std::string declareTask(const std::optional<std::string>& taskID, const std::string& title,
                            const std::optional<std::string>& parentTaskID,
                            const std::optional<std::string>& sessionID, double at);

    // --- Document tasks and routing reads

    // "doc:" + the path, declared once.
    std::string ensureDocumentTask(const std::string& docPath, double at);
    std::optional<std::string> defaultRoundTarget(const std::string& docPath);
    std::set<std::string> documentKinSessions(const std::string& taskID);
    CollabAppendedAction reassignTask(const std::string& taskID, const std::optional<std::string>& from,
                                      const std::string& to, double at);
    // Appends an action once per dedupe key; false when the key was already there.
    bool importAction(const std::string& taskID, CollabActionKind kind, const std::optional<std::string>& payloadJSON,
                      const std::string& dedupeKey, double at);
    bool isTaskImported(const std::string& taskID);

    // --- Acceptance, thread closing, review counts

    void acceptTask(const std::string& taskID, const std::vector<std::string>& legacyThreadIDs, double at);  // role `app`
    void closeThread(const std::string& taskID, const std::string& threadID, double at);                  // role `app`
    ReviewCounts reviewCounts();

    // --- Documents, generations and change attribution

    BoundDocument bindDocument(const std::string& path, std::optional<std::int64_t> fileID,
                               const std::optional<std::string>& sha256Hex, double at);  // role `app`
    std::optional<CollabDocBinding> docBinding(const std::string& path);
    std::optional<CollabDocBinding> docBindingByID(const std::string& docID);
    // The new generation number; none when the digest equals the latest generation's (role `app`).
    std::optional<std::int64_t> noteGeneration(const std::string& docID, const std::vector<std::uint8_t>& sha256,
                                               std::int64_t bytes, const std::string& source,
                                               const std::optional<std::string>& changeID, double at);
    std::vector<GenerationRecord> generations(const std::string& docID);
    std::optional<CollabChangeAttribution> changeAttribution(const std::string& path,
                                                             const std::vector<std::uint8_t>& afterHash);
    std::vector<AttributedGeneration> attributedGenerations(const std::string& docID, const std::string& path);
    std::optional<std::string> sessionProvider(const std::string& sessionID);
    // External generations at or below the path since the moment that no recorded change explains.
    std::vector<ExternalChangeCount> unregisteredExternalChanges(const std::string& pathPrefix, double since);
    std::vector<std::string> pendingRecoveryPaths();
    // The kept copy of a digest; none when it cannot be read. Opens no database, never throws.
    std::optional<std::vector<std::uint8_t>> blobData(const std::vector<std::uint8_t>& sha256);
    static std::string hexDigest(const std::vector<std::uint8_t>& bytes);

    // --- Recorded changes and round completion (open to both roles)

    CollabRecordedChange recordChange(const std::string& taskID, const std::vector<CollabChangeFile>& files,
                                      const std::optional<std::string>& roundRef,
                                      const std::vector<std::string>& annotationIDs,
                                      const std::optional<std::string>& dispositionsJSON,
                                      const std::optional<std::string>& note, const std::optional<CollabActor>& actor,
                                      double at);
    CollabCompletedRound completeRound(const std::string& taskID, const std::string& roundID,
                                       const std::vector<CollabChangeFile>& files,
                                       const std::vector<CollabRoundDisposition>& dispositions,
                                       const RoundCompletion& completion);
    // The kept copy of the document's latest generation that is neither external nor a recovery.
    std::optional<std::vector<std::uint8_t>> preChangeBaselineData(const std::string& path);

    // --- Delivery ledger

    // One row per thread, all in one transaction; answers the rows' identifiers in thread order.
    std::vector<std::string> appendDeliveries(const std::vector<std::string>& threadIDs, const DeliveryEntry& entry);
    std::vector<CollabDeliveryRow> deliveriesOfRound(const std::string& roundID);
    std::vector<CollabDeliveryRow> deliveriesOfThread(const std::string& threadID);
    CollabDeliveryState deliveryState(const std::string& roundID, const std::optional<std::string>& taskID);
    std::optional<std::string> lastConfirmedDeliverySession(const std::string& taskID);
    // Submitted rounds no agent has, newest first, at most `limit`.
    std::vector<UndispatchedRound> undispatchedRounds(std::int64_t limit, double now);
    // The threads that still wait for the client.
    std::set<std::string> pendingThreadIDs(const std::vector<std::string>& among,
                                           const std::optional<std::string>& provider);

    // --- Agent messages (open to both roles)

    // One agent reply in a thread, with a "disposition" action when a verdict is given; a repeated
    // idempotency key of the task returns the first message's identifier.
    std::string appendAgentMessage(const AgentMessage& message);

    // --- Agent sessions (open to both roles)

    // One stable ledger identifier for a client session, found by its vendor identifier or by its
    // process, or made; the row is brought up to date.
    ResolvedSession resolveSession(const SessionResolution& session);
    std::optional<std::string> sessionID(const std::string& vendorSessionID, const std::optional<std::string>& provider);
    DeliveryTierEvidence tierEvidence(const std::string& provider);
    // Keeps the largest armed wait seen for the session; nothing for a wait of 0 or less.
    void recordObservedArmMax(const std::string& sessionID, double seconds);

    // --- Settled marks of the unread selection (open to both roles)

    // Where the delivered walks of one annotation database may start for a provider: every
    // delivered annotation up to the mark was found not pending while the ledger's epoch stayed
    // the same. Every write that can make a settled thread pending again moves the epoch.
    struct SettledMarkRead {
        std::int64_t epoch = 0;
        std::optional<DeliveredMark> mark;  // only one computed under `epoch`

        friend bool operator==(const SettledMarkRead&, const SettledMarkRead&) = default;
    };
    // Read in one snapshot; none when the file keeps no epoch. Throws for a file without the
    // marks (one that never had a mark to keep, or a peer that could not add them).
    std::optional<SettledMarkRead> settledMark(const std::string& provider, const std::string& annotationsPath);
    // Gives the file the epoch, its triggers and the marks' table when it lacks any of them:
    // called when there is a first mark to keep, so that the walks after it can keep theirs.
    // A file that has them is not written.
    void addSettledMarks();
    // One upsert; a mark of a later epoch stays. `epoch` is the one read before the pending tests
    // that found the rows settled.
    void storeSettledMark(const std::string& provider, const std::string& annotationsPath,
                          const DeliveredMark& mark, std::int64_t epoch);

    // --- Kept copies and the retention sweep

    // Keeps the content once per digest and adds it to the group (role `app`); returns the digest.
    Digest putBlob(const std::vector<std::uint8_t>& content, const std::string& group);
    std::map<std::string, DigestSet> blobGroups();
    // Deletes the groups the predicate does not retain (role `app`); returns their identifiers.
    std::vector<std::string> pruneBlobGroups(const std::function<bool(const std::string&)>& retaining);
    // Thins the kept copies by age, then by the byte budget (role `app`); returns the deleted groups.
    std::vector<std::string> retentionSweep(const CollabRetentionPolicy& policy, double now);

    // --- Full rows of the ledger

    std::vector<LirvexPack::MessageRow> dumpMessages(const std::string& taskID);
    std::vector<LirvexPack::MessageRow> dumpMessagesByThread(const std::string& threadID);
    std::vector<LirvexPack::MessageRow> dumpMessagesByDoc(const std::string& docPath);
    std::vector<LirvexPack::ActionRow> dumpActions(const std::string& taskID);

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

    // --- Imports and legacy migration

    // Rows made elsewhere: by the legacy migration (with `importAction` above for its actions) and
    // by pack imports. Each call is one transaction that inserts its row unless the row's identity
    // is already stored, and says whether it inserted, so an interrupted import can simply run
    // again. All need the role `app` and refuse any other before opening the database
    // (`importDocBinding` once its look-up of the path has not already answered false).

    // Identity: `id`. No imported-task guard.
    bool importMessage(const LirvexPack::MessageRow& row);
    // Identity: `id`. Keeps the archived `seq` (one already used in the task fails as
    // `writeFailed`); no guard and no projection refresh: the pack import rebuilds them after.
    bool importArchivedActionRow(const LirvexPack::ActionRow& row);
    // Identity: the document and `genNo`.
    bool importGenerationRow(const std::string& docID, std::int64_t genNo, const std::vector<std::uint8_t>& sha256,
                             double timestamp, const std::string& source, const std::optional<std::string>& changeID,
                             std::int64_t bytes);
    // False, writing nothing, when the path is bound to another document; otherwise binds the
    // document unless it is bound already (keeping that binding) and answers true.
    bool importDocBinding(const std::string& docID, const std::string& path,
                          const std::optional<std::string>& lastSHA256Hex, double at);
    // The mark that makes a task a read-only archive. `markTaskImported` answers whether this call
    // set it (false when the task was marked already; the first time stays).
    bool markTaskImported(const std::string& taskID, double at);
    void unmarkTaskImported(const std::string& taskID);
    // Removes every message and action the legacy migration wrote, outside imported tasks, then
    // rebuilds the projections; returns the number of rows removed.
    std::int64_t rollbackMigrationRows();

private:
    friend struct CollabLedger;

    // The connection of this store object, opened on first use.
    SQLiteDatabase& openDatabase();
    std::vector<std::string> deleteBlobGroups(const std::vector<std::string>& allGroups,
                                              const std::set<std::string>& retained);
    void requireApp(std::string_view message) const;
    template <class F>
    auto onQueue(F&& body);

    std::filesystem::path directoryURL_;
    CollabStoreRole role_;
    SessionPresence sessionPresence_;
    bool relaxedCommits_ = false;
    SQLiteDatabase database_;
    // Declared last so it is stopped before the connection closes.
    std::unique_ptr<SerialQueue> queue_;
};

// The JSON text of an action payload: compact, keys sorted, "/" written as "\/", non-ASCII as
// UTF-8. "" when the value cannot be serialised. Never throws.
std::string encodePayload(const nlohmann::json& payload);

}  // namespace lirvex
