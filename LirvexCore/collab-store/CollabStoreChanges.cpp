/*
 * Records agent work on a task as ledger actions, allowing writes only from the task's live holder
 * or from the app itself. recordChange appends a change action keyed by its files and round, plus
 * one disposition action per entry; a repeated key returns the first action instead of writing
 * again. completeRound does the same for a round, then writes one agent message per disposition,
 * an acknowledgement of the round's sequence and, on request, a release, each under its own dedupe
 * key, so a replayed call reuses earlier rows. Both run in one immediate transaction on the
 * store's queue and end with applyProjections. preChangeBaselineData returns the bytes of the
 * newest generation not produced externally or by recovery.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"

#include <algorithm>

namespace lirvex {
namespace {

// Who may write into a held task: its holder, or the reader application itself.
void requireHolderOrApp(const std::optional<std::string>& holder, const std::optional<CollabActor>& actor,
                        const std::string& taskID, std::string_view verb) {
    // An unheld task accepts any writer, even one with no actor.
    if (!holder) return;
    // With a holder, a missing actor or a different session is refused.
    if (actor && (actor->isLirvex() || actor->sessionID == *holder)) return;
    throw CollabStoreError::roleViolation("任务 " + taskID + " 由会话 " + *holder + " 认领中；" + std::string(verb) +
                                          "请带上同一个 session_id，或让用户改派后重试");
}

// Only the app's own actor leaves a provider mark in the change payload; agent sessions leave
// none.
std::optional<std::string> actorMarker(const std::optional<CollabActor>& actor) {
    if (actor && actor->isLirvex()) return std::string(CollabActor::lirvexProvider);
    return std::nullopt;
}

}  // namespace

CollabRecordedChange CollabStore::recordChange(const std::string& taskID, const std::vector<CollabChangeFile>& files,
                                               const std::optional<std::string>& roundRef,
                                               const std::vector<std::string>& annotationIDs,
                                               const std::optional<std::string>& dispositionsJSON,
                                               const std::optional<std::string>& note,
                                               const std::optional<CollabActor>& actor, double at) {
    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            // liveHolder may itself append a release for a lapsed lease of an absent holder,
            // inside this same transaction.
            auto live = CollabLedger::liveHolder(db, sessionPresence_, taskID, at);
            requireHolderOrApp(live.holder, actor, taskID, "登记");
            // With no round ref, the task's default round is looked up, so a call without a ref
            // and one naming that round share a key.
            auto key = changeDedupeKey(files, roundRef ? *roundRef : CollabLedger::defaultRoundRef(db, taskID));
            // A replay returns the first change with the replay flag set and writes no
            // dispositions, even if the new call carries different ones.
            if (auto found = CollabLedger::findAction(db, taskID, CollabActionKind::changeRecorded, key)) {
                return CollabRecordedChange{found->id, found->seq, true};
            }
            auto payload = changePayloadJSON(files, roundRef, annotationIDs, dispositionsJSON, note, actorMarker(actor));
            auto change = CollabLedger::insertAction(db,
                                                     {.taskID = taskID,
                                                      .kind = CollabActionKind::changeRecorded,
                                                      .payloadJSON = payload,
                                                      .dedupeKey = key,
                                                      .actor = actor,
                                                      .at = at});
            for (const auto& entry : CollabLedger::parseDispositions(dispositionsJSON)) {
                // Keyed by change ID and thread, so each thread gets at most one disposition per
                // change.
                std::string dispositionKey = "disposition:" + change.id + ":" + entry.threadID;
                if (CollabLedger::findAction(db, taskID, CollabActionKind::disposition, dispositionKey)) continue;
                CollabLedger::insertAction(db,
                                           {.taskID = taskID,
                                            .kind = CollabActionKind::disposition,
                                            .payloadJSON = encodePayload(entry.payload),
                                            .dedupeKey = dispositionKey,
                                            .actor = actor,
                                            .causationID = change.id,
                                            .at = at});
            }
            // Only actions were appended here, no messages.
            CollabLedger::applyProjections(db, taskID, CollabLedger::MessagesWritten::no);
            return CollabRecordedChange{change.id, change.seq, false};
        });
    });
}

CollabCompletedRound CollabStore::completeRound(const std::string& taskID, const std::string& roundID,
                                                const std::vector<CollabChangeFile>& files,
                                                const std::vector<CollabRoundDisposition>& dispositions,
                                                const RoundCompletion& completion) {
    // Checked before anything is opened.
    for (const auto& disposition : dispositions) {
        // Validation happens before the queue is entered, so one bad value rejects the whole call
        // and nothing is written.
        if (std::ranges::find(CollabRoundDisposition::allowedValues, disposition.value) ==
            std::end(CollabRoundDisposition::allowedValues)) {
            std::string allowed;
            for (auto value : CollabRoundDisposition::allowedValues) {
                // Joins the allowed values with " / " for the error text.
                if (!allowed.empty()) allowed += " / ";
                allowed += value;
            }
            throw CollabStoreError::writeFailed("处置取值：" + allowed);
        }
    }
    nlohmann::json summaryList = nlohmann::json::array();
    std::vector<std::string> threadIDs;
    for (const auto& disposition : dispositions) {
        nlohmann::json entry = {{"thread_id", disposition.threadID}, {"kind", disposition.value}};
        if (disposition.changeRef) entry["change_ref"] = *disposition.changeRef;
        summaryList.push_back(std::move(entry));
        threadIDs.push_back(disposition.threadID);
    }
    // If the encoded summary is an empty string, the payload gets no summary.
    std::optional<std::string> summary = encodePayload(summaryList);
    if (summary->empty()) summary.reset();
    // Without an idempotency key, the key matches what recordChange builds for the same files with
    // roundID as the round ref, so either call finds the other's change.
    const std::string key = completion.idempotencyKey ? *completion.idempotencyKey : changeDedupeKey(files, roundID);
    // A session comes only from the actor; the app without a session can write but cannot renew or
    // release below.
    const std::optional<std::string> session = completion.actor ? completion.actor->sessionID : std::nullopt;

    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            CollabCompletedRound completed;
            auto live = CollabLedger::liveHolder(db, sessionPresence_, taskID, completion.at);
            requireHolderOrApp(live.holder, completion.actor, taskID, "完成");

            // alreadyCompleted only says the change action existed; messages, ack and release are
            // still checked one by one, so a retry after a partial run fills in what is missing.
            if (auto found = CollabLedger::findAction(db, taskID, CollabActionKind::changeRecorded, key)) {
                completed.changeID = found->id;
                completed.seq = found->seq;
                completed.alreadyCompleted = true;
            } else {
                auto payload = changePayloadJSON(files, roundID, threadIDs, summary, completion.note,
                                                 actorMarker(completion.actor));
                auto change = CollabLedger::insertAction(db,
                                                         {.taskID = taskID,
                                                          .kind = CollabActionKind::changeRecorded,
                                                          .payloadJSON = payload,
                                                          .dedupeKey = key,
                                                          .actor = completion.actor,
                                                          .at = completion.at});
                completed.changeID = change.id;
                completed.seq = change.seq;
            }

            for (const auto& disposition : dispositions) {
                // The message key ties the completion key to the thread, so a retry for the same
                // thread finds the earlier message instead of inserting a second.
                std::string messageKey = "complete:" + key + ":" + disposition.threadID;
                std::optional<std::string> replayed;
                db.readRows("SELECT id FROM messages WHERE task_id = ?1 AND idempotency_key = ?2 LIMIT 1;",
                    [&](SQLiteStatement& s) { s.bind(1, taskID).bind(2, messageKey); },
                    [&](SQLiteStatement& s) {
                        // Only the first non-null ID is taken.
                        if (!replayed && !s.isNull(0)) replayed = s.text(0);
                    });
                if (replayed) {
                    completed.messageIDs.push_back(*replayed);
                    continue;
                }
                // IDs come from the completion time, so all messages of one call share that time.
                std::string messageID = ULID(completion.at).string();
                CollabLedger::ensureNotImported(db, taskID, CollabLedger::ImportedGuardText::forMessages);
                // A disposition without its own change ref points at the change just found or
                // written.
                const std::string changeRef = disposition.changeRef.value_or(completed.changeID);
                auto insert = CollabLedger::prepareWrite(
                    db,
                    "INSERT INTO messages (id, task_id, doc_id, thread_id, round_id, author_kind, author_name, "
                    "author_client, body, anchor_json, state, created_at, reply_to, idempotency_key) VALUES (?1, ?2, "
                    "NULL, ?3, NULL, 'agent', NULL, ?4, ?5, ?6, 'sent', ?7, ?8, ?9);");
                insert.bind(1, messageID)
                    .bind(2, taskID)
                    .bind(3, disposition.threadID)
                    .bind(4, completion.actor ? completion.actor->provider : std::nullopt)
                    .bind(5, disposition.body)
                    .bind(6, encodePayload({{"disposition", disposition.value}, {"change_ref", changeRef}}))
                    .bind(7, completion.at)
                    .bind(8, nullptr)
                    .bind(9, messageKey);
                CollabLedger::stepWrite(insert);

                // Keyed by the new message ID, and message IDs are fresh per insert, so this check
                // finds nothing unless an ID repeats.
                std::string dispositionKey = "disposition:message:" + messageID;
                if (!CollabLedger::findAction(db, taskID, CollabActionKind::disposition, dispositionKey)) {
                    nlohmann::json payload = {
                        {"thread_id", disposition.threadID}, {"value", disposition.value}, {"change_ref", changeRef}};
                    CollabLedger::insertAction(db,
                                               {.taskID = taskID,
                                                .kind = CollabActionKind::disposition,
                                                .messageID = messageID,
                                                .payloadJSON = encodePayload(payload),
                                                .dedupeKey = dispositionKey,
                                                .actor = completion.actor,
                                                .causationID = messageID,
                                                .at = completion.at});
                }
                // Each message may extend the lease while the session holds the task;
                // renewLeaseIfHolder writes only once the remaining time falls below its
                // threshold.
                if (session) CollabLedger::renewLeaseIfHolder(db, taskID, *session, completion.at);
                // Messages were written here, so this call uses the default message mode, unlike
                // the final call below.
                CollabLedger::applyProjections(db, taskID);
                completed.messageIDs.push_back(messageID);
            }

            // A round absent from the ack fold gets no ack and leaves ackedSeq unset.
            auto acks = CollabLedger::ackFold(db, taskID);
            if (auto round = acks.roundSeq.find(roundID); round != acks.roundSeq.end()) {
                std::int64_t covered = round->second;
                // Same key shape as acknowledgeRound, so an ack written by either is not repeated
                // by the other.
                std::string ackKey = "ack:" + session.value_or("-") + ":" + std::to_string(covered);
                if (!CollabLedger::findAction(db, taskID, CollabActionKind::ack, ackKey)) {
                    nlohmann::json payload = {{"covers_seq", covered}};
                    if (session) payload["session_id"] = *session;
                    CollabLedger::insertAction(db,
                                               {.taskID = taskID,
                                                .kind = CollabActionKind::ack,
                                                .payloadJSON = encodePayload(payload),
                                                .dedupeKey = ackKey,
                                                .actor = completion.actor,
                                                .at = completion.at});
                }
                // Set whether the ack was written now or earlier.
                completed.ackedSeq = covered;
            }

            // Release needs a request, a session, and that session to be the live holder; the key
            // includes the completion key, so each completion releases at most once.
            if (completion.release && session && live.holder == session) {
                std::string releaseKey = "release:" + *session + ":" + key;
                if (!CollabLedger::findAction(db, taskID, CollabActionKind::taskReleased, releaseKey)) {
                    CollabLedger::insertAction(db,
                                               {.taskID = taskID,
                                                .kind = CollabActionKind::taskReleased,
                                                .payloadJSON = encodePayload({{"session_id", *session}}),
                                                .dedupeKey = releaseKey,
                                                .actor = completion.actor,
                                                .at = completion.at});
                }
                completed.released = true;
            }
            CollabLedger::applyProjections(db, taskID, CollabLedger::MessagesWritten::no);
            return completed;
        });
    });
}

std::optional<std::vector<std::uint8_t>> CollabStore::preChangeBaselineData(const std::string& path) {
    auto binding = docBinding(path);
    if (!binding) return std::nullopt;
    // Walks the records from the end back and skips external and recovery generations; if only
    // those exist, or the path has no binding, there is no baseline.
    auto records = generations(binding->docID);
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        if (record->source == CollabGenerationSource::external ||
            record->source == CollabGenerationSource::recoverySnapshot) {
            continue;
        }
        return blobData(record->sha256);
    }
    return std::nullopt;
}

}  // namespace lirvex
