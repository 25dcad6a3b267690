/*
 * Opens and writes the central collaboration ledger, a SQLite file in a private directory, on
 * behalf of the reader application or the command-line client. Every database use runs through
 * `onQueue`, whose serial queue is the only thread that touches the connection. `openDatabase`
 * opens that connection lazily on the first call. It refuses files of a newer schema, and older
 * ones for the command line. For the app it upgrades them and then keeps the connection. The write
 * methods insert messages and actions in immediate transactions and refresh the task's projections
 * afterwards. Methods limited to the app check the role before queuing any work.
 */
#include "LirvexCore/collab-store/CollabStore.h"

#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/platform/PrivateFolders.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <chrono>
#include <exception>
#include <thread>

namespace lirvex {

// Only stores its arguments; no directory or file is touched until the first queued call.
CollabStore::CollabStore(std::filesystem::path directoryURL, CollabStoreRole role, SessionPresence sessionPresence)
    : directoryURL_(std::move(directoryURL)),
      role_(role),
      sessionPresence_(std::move(sessionPresence)),
      queue_(std::make_unique<SerialQueue>("lirvex.collab-store")) {}

// The queue that alone uses the connection is released before the connection is closed.
CollabStore::~CollabStore() {
    queue_.reset();
    database_.close();
}

// When the platform reports no application-support directory, the store lives under the temporary
// directory.
std::filesystem::path CollabStore::defaultDirectoryURL() {
    auto base = PlatformPaths::applicationSupportDirectory().value_or(PlatformPaths::temporaryDirectory());
    return base / "Lirvex" / "store";
}

// Uses the non-throwing overload; an error while checking counts as no file.
bool CollabStore::databaseExists() const {
    std::error_code error;
    return std::filesystem::exists(databaseURL(), error);
}

// Any role other than `app` gets `roleViolation` carrying the caller's message.
void CollabStore::requireApp(std::string_view message) const {
    if (role_ != CollabStoreRole::app) throw CollabStoreError::roleViolation(std::string(message));
}

SQLiteDatabase& CollabStore::openDatabase() {
    // The connection has no mutex of its own: the queue is what keeps it to one thread.
    assert(queue_->isCurrent());
    // Once open, the same connection is reused for the store's lifetime.
    if (database_.isOpen()) return database_;

    std::error_code ignored;
    // Failure here is ignored; it shows up as `unavailable` when the file cannot be opened.
    PrivateFolders::createDirectories(directoryURL_, ignored);
    // The version gate comes before any pragma that writes, so a refused file keeps its bytes.
    std::int64_t stored = 0;
    const std::string supported = std::to_string(schemaVersion);
    // With a supported v3, a file at v4 is refused for every role, and a file at v2 only for the
    // command line, which must wait for the app to upgrade it. A file at v0 is new and passes.
    auto versionGate = [&](SQLiteDatabase& db) {
        stored = CollabLedger::queryInt64(db, "PRAGMA user_version;").value_or(0);
        if (stored > schemaVersion) {
            throw CollabStoreError::schemaMismatch(static_cast<std::int32_t>(stored), schemaVersion,
                                                   "中央库 schema v" + std::to_string(stored) +
                                                       " 高于本进程支持的 v" + supported +
                                                       "，请升级 Lirvex / lirvex CLI 后重试");
        }
        if (stored != 0 && stored < schemaVersion && role_ == CollabStoreRole::cliAppend) {
            throw CollabStoreError::schemaMismatch(static_cast<std::int32_t>(stored), schemaVersion,
                                                   "中央库 schema v" + std::to_string(stored) + " 落后于 v" +
                                                       supported + "，先启动一次 Lirvex 完成迁移");
        }
    };
    SQLiteDatabase db;
    try {
        // Both roles wait up to 2000 ms on a locked file.
        db = SQLiteDatabase::openStore(
            databaseURL().string(),
            {.role = role_ == CollabStoreRole::cliAppend ? SQLiteProcessRole::commandLine : SQLiteProcessRole::app,
             .busyTimeoutMilliseconds = 2000,
             .queueWriters = true,
             .beforeSettings = versionGate});
    } catch (const SQLiteError& error) {
        // Only SQLite failures are rewrapped here; the gate's `schemaMismatch` is not a
        // `SQLiteError` and reaches the caller unchanged.
        throw CollabStoreError::unavailable(error.what());
    }
    if (relaxedCommits_) {
        try {
            db.exec("PRAGMA synchronous = NORMAL;");
        } catch (const SQLiteError&) {
        }
    }

    // A file of this version is opened as it is: it belongs to the reader application as much as
    // to this program, and a process that only reads leaves it byte for byte. What this program
    // adds to it waits for a write that needs it: the indexes for the first action written, the
    // settled marks for the first mark to keep (`addSettledMarks`).
    if (stored == schemaVersion) {
        // Deferred so that opening a current file only to read it writes nothing.
        db.setFirstWriteStep(CollabLedger::addMissingIndexes);
    } else {
        // A negative version is no version at all; starting at 1 also bounds the bookkeeping.
        std::int64_t from = std::max<std::int64_t>(stored + 1, 1);
        // Closes the half-prepared connection before the error is thrown; `database_` stays
        // closed, so the next call starts over.
        auto fail = [&db](std::string message) {
            db.close();
            return CollabStoreError::unavailable(std::move(message));
        };
        try {
            // The version number is written only after the script, the upgrade steps and their
            // bookkeeping. Any failure before it leaves the old number, and the next open repeats
            // the upgrade from there.
            db.exec(CollabLedger::schemaScript());
        } catch (const SQLiteError& error) {
            throw fail(error.what());
        }
        // These steps report failure by returning false, so the text comes from the connection's
        // last error.
        if (!CollabLedger::runUpgradeSteps(db, from, schemaVersion) ||
            !CollabLedger::recordAppliedVersions(db, from, schemaVersion)) {
            throw fail(db.errorMessage());
        }
        try {
            db.exec("PRAGMA user_version = " + supported + ";");
        } catch (const SQLiteError& error) {
            throw fail(error.what());
        }
        // After the upgrade steps: the triggers name columns that older files gain only there.
        CollabLedger::addSettledMarks(db);
    }
    // Kept only after every step succeeded.
    database_ = std::move(db);
    return database_;
}

CollabAppendedAction CollabStore::appendAction(const std::string& taskID, CollabActionKind kind,
                                               const std::optional<std::string>& messageID,
                                               const std::optional<std::string>& payloadJSON,
                                               const std::optional<CollabActor>& actor,
                                               const std::optional<std::string>& causationID, double at) {
    return onQueue([&] {
        auto& db = openDatabase();
        // Up to 5 attempts, sleeping 10, 20, 40 and 80 ms between them; the fifth failure is
        // rethrown as is.
        constexpr int attempts = 5;
        for (int attempt = 0;; ++attempt) {
            std::string message;
            std::exception_ptr failed;
            try {
                // The action and its projection refresh commit together or not at all.
                return db.immediateTransaction([&] {
                    auto appended = CollabLedger::insertAction(db,
                                                               {.taskID = taskID,
                                                                .kind = kind,
                                                                .messageID = messageID,
                                                                .payloadJSON = payloadJSON,
                                                                .actor = actor,
                                                                .causationID = causationID,
                                                                .at = at});
                    // Marks that no message rows were written by this transaction.
                    CollabLedger::applyProjections(db, taskID, CollabLedger::MessagesWritten::no);
                    return appended;
                });
            } catch (const SQLiteError& error) {
                // The transaction could not begin or commit.
                if (attempt == attempts - 1) throw;
                message = error.what();
                failed = std::current_exception();
            } catch (const CollabStoreError& error) {
                // Of the store's own errors only `writeFailed` may be retried; every other kind
                // propagates at once.
                if (error.kind() != CollabStoreError::Kind::writeFailed || attempt == attempts - 1) throw;
                message = error.message();
                failed = std::current_exception();
            }
            // Lower-cased so that the matching below ignores case.
            std::transform(message.begin(), message.end(), message.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // A message containing "unique" is treated like a lock conflict and retried.
            bool contended = message.find("busy") != std::string::npos || message.find("locked") != std::string::npos ||
                             message.find("unique") != std::string::npos;
            // Any other failure is rethrown unchanged, keeping its original type.
            if (!contended) std::rethrow_exception(failed);
            std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
        }
    });
}

CollabSubmittedRound CollabStore::submitRound(const std::string& taskID, const std::vector<CollabNewMessage>& messages,
                                              const std::optional<std::string>& baselinePayloadJSON,
                                              const std::optional<std::string>& kind, double at) {
    requireApp("送出一轮只发生在 Lirvex 进程内");
    return onQueue([&] {
        auto& db = openDatabase();
        CollabSubmittedRound round;
        // One identifier and one time `at` are shared by the round, its messages and both actions.
        round.roundID = ULID(at).string();
        db.immediateTransaction([&] {
            // Message identifiers come from the caller; the returned list keeps their given order.
            for (const auto& message : messages) {
                auto insert = CollabLedger::prepareWrite(
                    db,
                    "INSERT INTO messages (id, task_id, doc_id, thread_id, round_id, author_kind, author_name, "
                    "author_client, body, anchor_json, state, created_at, reply_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                    "?7, ?8, ?9, ?10, 'sent', ?11, ?12);");
                insert.bind(1, message.id.string())
                    .bind(2, taskID)
                    .bind(3, message.docID)
                    .bind(4, message.threadID)
                    .bind(5, round.roundID)
                    .bind(6, message.authorKind)
                    .bind(7, message.authorName)
                    .bind(8, message.authorClient)
                    .bind(9, message.body)
                    .bind(10, message.anchorJSON)
                    .bind(11, at)
                    .bind(12, message.replyTo);
                CollabLedger::stepWrite(insert);
                round.messageIDs.push_back(message.id.string());
            }
            nlohmann::json payload = {{"round_id", round.roundID},
                                      {"count", static_cast<std::int64_t>(messages.size())}};
            if (kind) payload["kind"] = *kind;
            // `round_submitted` is inserted before `baseline_captured`, so `roundSeq` comes before
            // `baselineSeq`; the baseline payload may be absent.
            round.roundSeq = CollabLedger::insertAction(db,
                                                        {.taskID = taskID,
                                                         .kind = CollabActionKind::roundSubmitted,
                                                         .payloadJSON = encodePayload(payload),
                                                         .at = at})
                                 .seq;
            round.baselineSeq = CollabLedger::insertAction(db,
                                                           {.taskID = taskID,
                                                            .kind = CollabActionKind::baselineCaptured,
                                                            .payloadJSON = baselinePayloadJSON,
                                                            .at = at})
                                    .seq;
            // Projections are refreshed once, inside the same transaction, after all of the
            // round's rows.
            CollabLedger::applyProjections(db, taskID);
        });
        return round;
    });
}

CollabSubmittedRound CollabStore::replyInThread(const std::string& taskID, const std::string& threadID,
                                                const std::string& docPath, const std::string& body,
                                                const std::optional<std::string>& replyTo, double at) {
    // A human reply with no author name, client or anchor, whose identifier is drawn from `at`.
    CollabNewMessage message{ULID(at), docPath, threadID, std::string(rawValue(CollabAuthorKind::human)),
                             std::nullopt, std::nullopt, body, std::nullopt, replyTo};
    // Sends the reply as a one-message round without a baseline payload; the role check happens
    // inside `submitRound`.
    return submitRound(taskID, {message}, std::nullopt, std::string(threadReplyRoundKind), at);
}

std::string CollabStore::appendSystemNotice(const std::string& taskID, const std::string& docPath,
                                            const std::string& threadID, const std::string& body, bool attention,
                                            const nlohmann::json& facts, double at) {
    requireApp("系统通知只发生在 Lirvex 进程内");
    return onQueue([&] {
        auto& db = openDatabase();
        std::string id = ULID(at).string();
        // Facts that are not an object are dropped. A `notice` key among them is overwritten with
        // "attention" or "info".
        nlohmann::json anchor = facts.is_object() ? facts : nlohmann::json::object();
        anchor["notice"] = attention ? "attention" : "info";
        auto insert = CollabLedger::prepareWrite(db,
                                                 "INSERT INTO messages (\n"
                                                 "    id, task_id, doc_id, thread_id, round_id,\n"
                                                 "    author_kind, author_name, author_client,\n"
                                                 "    body, anchor_json, state, created_at\n"
                                                 ") VALUES (?1, ?2, ?3, ?4, NULL, 'system', 'Lirvex', NULL, ?5, ?6, "
                                                 "'sent', ?7);");
        insert.bind(1, id).bind(2, taskID).bind(3, docPath).bind(4, threadID).bind(5, body).bind(6, encodePayload(anchor));
        insert.bind(7, at);
        // The insert runs outside any explicit transaction and commits by itself before the
        // refresh below.
        CollabLedger::stepWrite(insert);
        // The message stays even when the refresh fails. The refresh reads the rows it then
        // updates, so it takes the write lock for itself: another writer's refresh in between
        // would otherwise be overwritten with older figures.
        db.immediateTransaction([&] { CollabLedger::applyProjections(db, taskID); });
        // The caller gets the new message's ULID even if it must show it before the projections
        // catch up.
        return id;
    });
}

}  // namespace lirvex
