/*
 * Maps client sessions onto ledger session IDs and keeps their rows current. resolveSession
 * searches by vendor ID, then by the ledger's own ID, then by a live process ID with a matching
 * start time. It mints a new ULID when all three fail, then upserts the row and can renew the
 * session's leases, all inside one immediate transaction. Other calls look up a session's ID,
 * gather per-provider delivery evidence, raise the largest arm time seen, and append agent
 * messages. An agent message can carry a disposition action that is recorded in the same
 * transaction.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "LirvexCore/providers/AgentProviderManifest.h"

#include <cmath>

namespace lirvex {
namespace {

// Two start times of one process differ by less than this.
constexpr double processStartTolerance = 1.0;

// Returns the first non-NULL text in column 0. Later rows are still stepped but ignored. Parameter
// 2 is bound only when second is given.
std::optional<std::string> firstString(SQLiteDatabase& db, std::string_view sql, std::string_view first,
                                       std::optional<std::string_view> second = std::nullopt) {
    std::optional<std::string> value;
    db.readRows(sql,
        [&](SQLiteStatement& s) {
            s.bind(1, first);
            if (second) s.bind(2, *second);
        },
        [&](SQLiteStatement& s) {
            if (!value && !s.isNull(0)) value = s.text(0);
        });
    return value;
}

}  // namespace

void CollabLedger::upsertSession(SQLiteDatabase& db, const CollabStore::SessionRegistration& session,
                                 const std::string& vendorSessionID, const std::optional<std::string>& form) {
    // The eleven bindings must follow the placeholder order in sessionUpsert.
    auto statement = prepareWrite(db, sessionUpsert);
    std::optional<std::int64_t> pid64;
    // The pid is widened to std::int64_t before binding. No pid binds as an empty optional.
    if (session.pid) pid64 = *session.pid;
    statement.bind(1, session.sessionID)
        .bind(2, session.provider)
        .bind(3, session.cwd)
        .bind(4, session.clientVersion)
        .bind(5, session.at)
        .bind(6, session.lifecycle)
        .bind(7, pid64)
        .bind(8, session.pidStartedAt)
        .bind(9, session.endedAt)
        .bind(10, vendorSessionID)
        .bind(11, form);
    stepWrite(statement);
}

CollabStore::ResolvedSession CollabStore::resolveSession(const SessionResolution& session) {
    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            std::optional<std::string> found;
            // An empty vendor ID is treated the same as a missing one.
            if (session.vendorSessionID && !session.vendorSessionID->empty()) {
                found = firstString(db,
                                    "SELECT session_id FROM sessions WHERE provider = ?1 AND vendor_session_id = ?2 "
                                    "LIMIT 1;",
                                    session.provider, *session.vendorSessionID);
                // A vendor identifier may be a ledger identifier of the same client.
                if (!found) {
                    found = firstString(db, "SELECT session_id FROM sessions WHERE session_id = ?1 AND provider = ?2 LIMIT 1;",
                                        *session.vendorSessionID, session.provider);
                }
            }
            // The process-ID match is tried only when no identifier matched, and only against
            // sessions that have not ended.
            if (!found && session.clientPID) {
                // The same process, unless its identifier was reused by one that started later.
                db.readRows("SELECT session_id, pid_started_at FROM sessions WHERE provider = ?1 AND pid = ?2 AND ended_at IS "
                    "NULL ORDER BY last_seen_at DESC;",
                    [&](SQLiteStatement& s) {
                        s.bind(1, session.provider).bind(2, static_cast<std::int64_t>(*session.clientPID));
                    },
                    [&](SQLiteStatement& s) {
                        // Rows come newest last_seen_at first, so the first acceptable row wins.
                        if (found || s.isNull(0)) return;
                        auto started = s.optionalReal(1);
                        // A missing start time on either side accepts the row. Otherwise the times
                        // must differ by under processStartTolerance: stored 100.0 against 100.4
                        // matches, while 101.5 moves on to the next row.
                        if (!started || !session.pidStartedAt ||
                            std::fabs(*started - *session.pidStartedAt) < processStartTolerance) {
                            found = s.text(0);
                        }
                    });
            }
            // With no match, a new ULID is derived from session.at. The second field is true
            // exactly when the ID was minted here.
            ResolvedSession resolved{found ? *found : ULID(session.at).string(), !found};
            // When lifecycleOnlyIfNew is set, a found session is upserted with no lifecycle. Only
            // a newly minted one passes session.lifecycle.
            auto state = found && session.lifecycleOnlyIfNew ? std::nullopt : session.lifecycle;
            CollabLedger::upsertSession(db,
                                        {.sessionID = resolved.sessionID,
                                         .provider = session.provider,
                                         .cwd = session.cwd,
                                         .clientVersion = session.clientVersion,
                                         .lifecycle = state,
                                         .pid = session.clientPID,
                                         .pidStartedAt = session.pidStartedAt,
                                         .endedAt = session.endedAt,
                                         .at = session.at},
                                        session.vendorSessionID.value_or(resolved.sessionID), session.form);
            if (session.renewLeases) {
                // All leases or none, and the session counts either way: a lease not renewed now
                // is renewed by the next event.
                db.exec("SAVEPOINT session_leases;");
                try {
                    CollabLedger::renewSessionLeases(db, resolved.sessionID, session.at);
                    db.exec("RELEASE session_leases;");
                } catch (const SQLiteError&) {
                    // The rollback undoes any leases already renewed, while the enclosing
                    // transaction and the session upsert carry on. Only SQLiteError is absorbed
                    // here.
                    db.exec("ROLLBACK TO session_leases; RELEASE session_leases;");
                }
            }
            return resolved;
        });
    });
}

std::optional<std::string> CollabStore::sessionID(const std::string& vendorSessionID,
                                                  const std::optional<std::string>& provider) {
    return onQueue([&]() -> std::optional<std::string> {
        auto& db = openDatabase();
        // A match on provider plus vendor ID is tried first. After that, any provider's row whose
        // vendor ID or ledger ID equals the argument is taken, the most recently seen first.
        if (provider) {
            if (auto found = firstString(db,
                                         "SELECT session_id FROM sessions WHERE provider = ?1 AND vendor_session_id = "
                                         "?2 LIMIT 1;",
                                         *provider, vendorSessionID)) {
                return found;
            }
        }
        return firstString(db,
                           "SELECT session_id FROM sessions WHERE vendor_session_id = ?1 OR session_id = ?1 ORDER BY "
                           "last_seen_at DESC LIMIT 1;",
                           vendorSessionID);
    });
}

DeliveryTierEvidence CollabStore::tierEvidence(const std::string& provider) {
    return onQueue([&] {
        auto& db = openDatabase();
        DeliveryTierEvidence evidence;
        // The form comes from the newest session of this provider that recorded one.
        if (auto form = firstString(db,
                                    "SELECT form FROM sessions WHERE provider = ?1 AND form IS NOT NULL ORDER BY "
                                    "last_seen_at DESC LIMIT 1;",
                                    provider)) {
            evidence.form = fromRawValue<ProviderForm>(*form);
        }
        // The transport comes from the highest-id delivery of this provider whose kind is
        // 'confirmed'.
        if (auto transport = firstString(db,
                                         "SELECT transport FROM deliveries WHERE provider = ?1 AND kind = 'confirmed' "
                                         "ORDER BY id DESC LIMIT 1;",
                                         provider)) {
            evidence.confirmedTransport = fromRawValue<CollabDeliveryTransport>(*transport);
        }
        // MAX yields one row even when the provider has no sessions, so the observed value is read
        // from that row.
        db.readRows("SELECT MAX(arm_max_observed) FROM sessions WHERE provider = ?1;",
            [&](SQLiteStatement& s) { s.bind(1, provider); },
            [&](SQLiteStatement& s) { evidence.armMaxObserved = s.optionalReal(0); });
        return evidence;
    });
}

void CollabStore::recordObservedArmMax(const std::string& sessionID, double seconds) {
    // The negated test rejects zero, negative values and NaN.
    if (!(seconds > 0)) return;
    onQueue([&] {
        auto update = CollabLedger::prepareWrite(
            openDatabase(),
            "UPDATE sessions SET arm_max_observed = MAX(COALESCE(arm_max_observed, 0), ?2) WHERE session_id = ?1;");
        update.bind(1, sessionID).bind(2, seconds);
        CollabLedger::stepWrite(update);
    });
}

std::string CollabStore::appendAgentMessage(const AgentMessage& message) {
    // The ID is minted before entering the queue, from the message's own time.
    const std::string messageID = ULID(message.at).string();
    nlohmann::json anchor = nlohmann::json::object();
    if (message.disposition) anchor["disposition"] = *message.disposition;
    if (message.changeRef) anchor["change_ref"] = *message.changeRef;
    std::optional<std::string> anchorJSON;
    if (!anchor.empty()) anchorJSON = encodePayload(anchor);
    // An anchor with no members, or one that encodes to empty text, is stored as NULL.
    if (anchorJSON && anchorJSON->empty()) anchorJSON.reset();

    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            // A repeated idempotency key returns the earlier message's ID and writes nothing. The
            // unused ID minted above is simply dropped.
            if (message.idempotencyKey) {
                std::optional<std::string> replayed = firstString(
                    db, "SELECT id FROM messages WHERE task_id = ?1 AND idempotency_key = ?2 LIMIT 1;", message.taskID,
                    *message.idempotencyKey);
                if (replayed) return *replayed;
            }
            // The imported-task check comes after the replay check and before any insert.
            CollabLedger::ensureNotImported(db, message.taskID, CollabLedger::ImportedGuardText::forMessages);
            auto insert = CollabLedger::prepareWrite(
                db,
                "INSERT INTO messages (id, task_id, doc_id, thread_id, round_id, author_kind, author_name, "
                "author_client, body, anchor_json, state, created_at, reply_to, idempotency_key) VALUES (?1, ?2, "
                "NULL, ?3, NULL, 'agent', NULL, ?4, ?5, ?6, 'sent', ?7, ?8, ?9);");
            insert.bind(1, messageID).bind(2, message.taskID).bind(3, message.threadID);
            insert.bind(4, message.authorClient).bind(5, message.body).bind(6, anchorJSON).bind(7, message.at);
            insert.bind(8, message.replyTo).bind(9, message.idempotencyKey);
            CollabLedger::stepWrite(insert);

            if (message.disposition) {
                // The dedupe key ties the disposition action to this message ID.
                std::string key = "disposition:message:" + messageID;
                if (!CollabLedger::findAction(db, message.taskID, CollabActionKind::disposition, key)) {
                    nlohmann::json payload = {{"thread_id", message.threadID}, {"value", *message.disposition}};
                    if (message.changeRef) payload["change_ref"] = *message.changeRef;
                    // Without an explicit actor, the performer is built from authorClient alone,
                    // with no session.
                    auto performer = message.actor ? *message.actor : CollabActor{std::nullopt, message.authorClient};
                    CollabLedger::insertAction(db,
                                               {.taskID = message.taskID,
                                                .kind = CollabActionKind::disposition,
                                                .messageID = messageID,
                                                .payloadJSON = encodePayload(payload),
                                                .dedupeKey = key,
                                                .actor = performer,
                                                .causationID = messageID,
                                                .at = message.at});
                }
            }
            // Only a message from a session can renew a lease, and renewLeaseIfHolder is given
            // that session and the task.
            if (message.actor && message.actor->sessionID) {
                CollabLedger::renewLeaseIfHolder(db, message.taskID, *message.actor->sessionID, message.at);
            }
            // Projections are rebuilt last, inside the same transaction, so they see both the
            // message and any disposition action.
            CollabLedger::applyProjections(db, message.taskID);
            return messageID;
        });
    });
}

}  // namespace lirvex
