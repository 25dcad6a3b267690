#pragma once

// The statement-level steps of the collaboration store on an open connection. Every public
// CollabStore body is built from these (never from another public operation, which would wait on
// its own queue). Not part of the public headers; tests include it to reach single steps.
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/foundation/JSONNumbers.h"
#include "LirvexCore/foundation/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

// One synchronous turn on the store's queue. A wrapper failure that a body did not turn into a
// store error (a text too large to bind, a transaction that could not begin or commit) still
// reaches the caller as `writeFailed`.
template <class F>
auto CollabStore::onQueue(F&& body) {
    return queue_->sync([&body]() -> decltype(body()) {
        try {
            return body();
        } catch (const SQLiteError& error) {
            throw CollabStoreError::writeFailed(error.what());
        }
    });
}

struct CollabLedger {
    // --- Statements. Writes turn SQLite failures into `writeFailed` with the database's
    // message; reads throw SQLiteError when a statement cannot be prepared or a step fails (the
    // store's queue turns it into `writeFailed` with the database's message): a damaged file is an
    // error, never fewer rows.
    static SQLiteStatement prepareWrite(SQLiteDatabase& db, std::string_view sql);
    static void stepWrite(SQLiteStatement& statement);
    static void execWrite(SQLiteDatabase& db, std::string_view sql);
    static std::optional<SQLiteStatement> prepareRead(SQLiteDatabase& db, std::string_view sql);
    // Steps once; false at the end.
    static bool stepRead(SQLiteStatement& statement);

    // Column 0 of the first row; none when the statement gives no row.
    static std::optional<std::int64_t> queryInt64(SQLiteDatabase& db, std::string_view sql,
                                                  std::optional<std::string_view> text = std::nullopt,
                                                  std::optional<std::span<const std::uint8_t>> blob = std::nullopt);
    // Column 0 of every row (NULL as ""); ?1 the first text, ?2 the second, ?1 the bytes.
    static std::vector<std::string> queryStrings(SQLiteDatabase& db, std::string_view sql,
                                                 std::optional<std::string_view> text1 = std::nullopt,
                                                 std::optional<std::string_view> text2 = std::nullopt,
                                                 std::optional<std::span<const std::uint8_t>> blob = std::nullopt);

    // --- Schema and its upgrades

    static const std::string& schemaScript();
    // Indexes that version 9 gained without a new version number: peers of any age read the same
    // tables, the indexes only make a task's recorded changes and its projection rows quick to
    // find. New files get them from the script, existing ones with the first action a connection
    // writes (never at opening: a process that only reads leaves the file as it was).
    static constexpr std::string_view changeActionsIndex =
        "CREATE INDEX IF NOT EXISTS idx_actions_change_recorded ON actions(task_id, seq) WHERE kind = "
        "'change_recorded';";
    static constexpr std::string_view changeFilesTaskIndex =
        "CREATE INDEX IF NOT EXISTS idx_change_files_task ON proj_change_files(task_id);";
    static void addMissingIndexes(SQLiteDatabase& db);
    // The epoch counter, its triggers and the settled marks, added to files of every version
    // without a new version number: peers of any age write the same tables, and the triggers
    // make each of their writes that can turn a settled thread pending again count as a new epoch.
    // New and upgraded files get them when they are made; a file of the current version when the
    // first mark is to be kept (`CollabStore::addSettledMarks`). All or nothing, in one
    // transaction; a file that has them all is not written.
    static const std::string& settledMarksScript();
    static void addSettledMarks(SQLiteDatabase& db);
    // The steps of the versions from..to that have one; false at the first failing step.
    static bool runUpgradeSteps(SQLiteDatabase& db, std::int64_t from, std::int64_t to);
    static bool addMissingColumns(SQLiteDatabase& db, std::string_view table,
                                  const std::vector<std::pair<std::string_view, std::string_view>>& columns);
    static bool recordAppliedVersions(SQLiteDatabase& db, std::int64_t from, std::int64_t to);
    // Step 5: the vendor identity columns of `sessions` and their unique index.
    static bool upgradeSessionsVendorIdentity(SQLiteDatabase& db);

    // --- Actions

    enum class ImportedGuardText { forActions, forMessages };
    static std::string importedTaskMessage(const std::string& taskID, ImportedGuardText text);
    static void ensureNotImported(SQLiteDatabase& db, const std::string& taskID,
                                  ImportedGuardText text = ImportedGuardText::forActions);
    // An action about to be appended; its `seq` is given when it is written.
    struct NewAction {
        std::string taskID;
        CollabActionKind kind;
        std::optional<std::string> messageID = std::nullopt;
        std::optional<std::string> payloadJSON = std::nullopt;
        std::optional<std::string> dedupeKey = std::nullopt;
        std::optional<CollabActor> actor = std::nullopt;
        std::optional<std::string> causationID = std::nullopt;
        double at = 0;
    };
    // Guard, insert with `seq` one more than the task's largest, read the `seq` back.
    static CollabAppendedAction insertAction(SQLiteDatabase& db, const NewAction& action);

    // The first action of the task with this kind and dedupe key.
    static std::optional<CollabAppendedAction> findAction(SQLiteDatabase& db, const std::string& taskID,
                                                          CollabActionKind kind, const std::string& dedupeKey);
    // The idempotent writer: appends once per dedupe key (no actor), refreshing the projections.
    static bool importActionOnce(SQLiteDatabase& db, const std::string& taskID, CollabActionKind kind,
                                 const std::optional<std::string>& payloadJSON, const std::string& dedupeKey,
                                 double at);

    // --- Claims

    struct LiveHolder {
        std::optional<std::string> holder;
        CollabTaskSnapshot snapshot;  // as folded before any release
    };
    // The task's holder after releasing the lapsed lease of an absent one.
    static LiveHolder liveHolder(SQLiteDatabase& db, const CollabStore::SessionPresence& presence,
                                 const std::string& taskID, double now);
    // A "lease_renewed" action when the session holds the task and less than 900 s remain.
    // Renews every lease of the session that is due, inside the caller's write transaction;
    // returns how many were renewed.
    static int renewSessionLeases(SQLiteDatabase& db, const std::string& sessionID, double at);
    static bool renewLeaseIfHolder(SQLiteDatabase& db, const std::string& taskID, const std::string& sessionID,
                                   double at);
    static bool isPresent(SQLiteDatabase& db, const CollabStore::SessionPresence& presence,
                          const std::string& sessionID);

    // --- Deliveries

    static CollabStore::AckFold ackFold(SQLiteDatabase& db, const std::string& taskID);
    static std::vector<CollabDeliveryRow> readDeliveries(SQLiteDatabase& db, std::string_view sql,
                                                         const std::string& argument);

    // --- Documents and kept copies

    static std::vector<GenerationRecord> generations(SQLiteDatabase& db, const std::string& docID);
    static std::optional<CollabDocBinding> docBinding(SQLiteDatabase& db, std::string_view sql,
                                                      const std::string& argument);
    static std::optional<CollabChangeAttribution> changeAttribution(SQLiteDatabase& db, const std::string& path,
                                                                    const std::string& afterHashHex);
    // blobs/sha256/<first two hex digits>/<other 62> below the store directory.
    static std::filesystem::path blobFile(const std::filesystem::path& storeDirectory,
                                          const std::vector<std::uint8_t>& sha256);
    static std::optional<std::vector<std::uint8_t>> readBlob(const std::filesystem::path& storeDirectory,
                                                             const std::vector<std::uint8_t>& sha256);

    // --- Projections

    // Whether a writer inserted messages of the task: only then is its message count taken anew.
    enum class MessagesWritten { no, yes };
    // Brings the task's projections up to its log. When the stored rows agree with themselves and
    // the log has not shrunk below them, only the actions above the watermark are projected
    // (a few index seeks, whatever the task's size); otherwise the task is projected afresh.
    static void applyProjections(SQLiteDatabase& db, const std::string& taskID,
                                 MessagesWritten messages = MessagesWritten::yes);
    // Projects the task from its whole log, dropping whatever its rows held.
    static void reprojectTask(SQLiteDatabase& db, const std::string& taskID);

    // --- Fold

    static std::vector<CollabStore::FoldRow> foldRows(SQLiteDatabase& db, const std::string& taskID);

    // --- Sessions

    static constexpr std::string_view sessionColumns =
        "SELECT session_id, provider, cwd, client_version, first_seen_at, last_seen_at,\n"
        "       state, pid, pid_started_at, ended_at, vendor_session_id, form,\n"
        "       arm_max_observed\n";
    // The upsert of a session row: ?1 identifier, ?2 provider, ?3 working folder, ?4 client version,
    // ?5 the moment, ?6 lifecycle, ?7 pid, ?8 its start, ?9 end, ?10 vendor identifier, ?11 form.
    // An update never clears a stored value and never replaces a real vendor identifier.
    static constexpr std::string_view sessionUpsert =
        "INSERT INTO sessions (session_id, provider, cwd, client_version, first_seen_at, last_seen_at,\n"
        "                      state, pid, pid_started_at, ended_at, vendor_session_id, form)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
        "ON CONFLICT(session_id) DO UPDATE SET\n"
        "    provider = excluded.provider,\n"
        "    cwd = excluded.cwd,\n"
        "    client_version = COALESCE(excluded.client_version, sessions.client_version),\n"
        "    last_seen_at = excluded.last_seen_at,\n"
        "    state = COALESCE(excluded.state, sessions.state),\n"
        "    pid = COALESCE(excluded.pid, sessions.pid),\n"
        "    pid_started_at = COALESCE(excluded.pid_started_at, sessions.pid_started_at),\n"
        "    ended_at = COALESCE(excluded.ended_at, sessions.ended_at),\n"
        "    vendor_session_id = CASE\n"
        "        WHEN sessions.vendor_session_id IS NULL OR sessions.vendor_session_id = sessions.session_id\n"
        "            THEN COALESCE(excluded.vendor_session_id, sessions.vendor_session_id)\n"
        "        ELSE sessions.vendor_session_id END,\n"
        "    form = COALESCE(excluded.form, sessions.form);";
    static void upsertSession(SQLiteDatabase& db, const CollabStore::SessionRegistration& session,
                              const std::string& vendorSessionID, const std::optional<std::string>& form);
    // The 13 session columns in the order above, bound by the moment (REAL) or the identifier.
    static std::vector<CollabSessionRow> readSessionRows(SQLiteDatabase& db, std::string_view sql,
                                                         std::optional<double> since,
                                                         std::optional<std::string_view> sessionID);
    static std::optional<CollabSessionRow> sessionRow(SQLiteDatabase& db, const std::string& sessionID);
    static std::optional<std::string> providerOfSession(SQLiteDatabase& db, const std::string& sessionID);

    // --- Payload utilities

    // A JSON text parsed with the nesting budget; none when it is not JSON.
    static std::optional<nlohmann::json> parseJSON(std::string_view text);
    // The text as a JSON object; none when absent, not JSON or not an object.
    static std::optional<nlohmann::json> parseObject(const std::optional<std::string>& text);
    // "r" + the `seq` of the task's latest "round_submitted" action ("r0" without one).
    static std::string defaultRoundRef(SQLiteDatabase& db, const std::string& taskID);
    struct DispositionEntry {
        std::string threadID;
        nlohmann::json payload;
    };
    static std::optional<DispositionEntry> dispositionEntry(const nlohmann::json& object);
    static std::vector<DispositionEntry> parseDispositions(const std::optional<std::string>& text);
    static std::optional<std::string> sessionIDInPayload(const std::optional<std::string>& text);
};

}  // namespace lirvex
