#include "LirvexCore/collab-store/CollabLedger.h"
#include "LirvexCore/providers/AgentProviderManifest.h"

#include <cmath>

namespace lirvex {
namespace {

// Two start times of one process differ by less than this.
constexpr double processStartTolerance = 1.0;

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

void CollabLedger::upsertSession(SQLiteDatabase& db, const std::string& sessionID, const std::string& provider,
                                 const std::string& cwd, const std::optional<std::string>& clientVersion,
                                 const std::optional<std::string>& lifecycle, std::optional<std::int32_t> pid,
                                 std::optional<double> pidStartedAt, std::optional<double> endedAt,
                                 const std::string& vendorSessionID, const std::optional<std::string>& form, double at) {
    auto statement = prepareWrite(db, sessionUpsert);
    std::optional<std::int64_t> pid64;
    if (pid) pid64 = *pid;
    statement.bind(1, sessionID)
        .bind(2, provider)
        .bind(3, cwd)
        .bind(4, clientVersion)
        .bind(5, at)
        .bind(6, lifecycle)
        .bind(7, pid64)
        .bind(8, pidStartedAt)
        .bind(9, endedAt)
        .bind(10, vendorSessionID)
        .bind(11, form);
    stepWrite(statement);
}

CollabStore::ResolvedSession CollabStore::resolveSession(
    const std::string& provider, const std::optional<std::string>& vendorSessionID, std::optional<std::int32_t> clientPID,
    std::optional<double> pidStartedAt, const std::string& cwd, const std::optional<std::string>& clientVersion,
    const std::optional<std::string>& lifecycle, bool lifecycleOnlyIfNew, const std::optional<std::string>& form,
    std::optional<double> endedAt, double at) {
    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            std::optional<std::string> found;
            if (vendorSessionID && !vendorSessionID->empty()) {
                found = firstString(db,
                                    "SELECT session_id FROM sessions WHERE provider = ?1 AND vendor_session_id = ?2 "
                                    "LIMIT 1;",
                                    provider, *vendorSessionID);
                // A vendor identifier may be a ledger identifier of the same client.
                if (!found) {
                    found = firstString(db, "SELECT session_id FROM sessions WHERE session_id = ?1 AND provider = ?2 LIMIT 1;",
                                        *vendorSessionID, provider);
                }
            }
            if (!found && clientPID) {
                // The same process, unless its identifier was reused by one that started later.
                db.readRows("SELECT session_id, pid_started_at FROM sessions WHERE provider = ?1 AND pid = ?2 AND ended_at IS "
                    "NULL ORDER BY last_seen_at DESC;",
                    [&](SQLiteStatement& s) { s.bind(1, provider).bind(2, static_cast<std::int64_t>(*clientPID)); },
                    [&](SQLiteStatement& s) {
                        if (found || s.isNull(0)) return;
                        auto started = s.optionalReal(1);
                        if (!started || !pidStartedAt || std::fabs(*started - *pidStartedAt) < processStartTolerance) {
                            found = s.text(0);
                        }
                    });
            }
            ResolvedSession resolved{found ? *found : ULID(at).string(), !found};
            auto state = found && lifecycleOnlyIfNew ? std::nullopt : lifecycle;
            CollabLedger::upsertSession(db, resolved.sessionID, provider, cwd, clientVersion, state, clientPID,
                                        pidStartedAt, endedAt, vendorSessionID ? *vendorSessionID : resolved.sessionID,
                                        form, at);
            return resolved;
        });
    });
}

std::optional<std::string> CollabStore::sessionID(const std::string& vendorSessionID,
                                                  const std::optional<std::string>& provider) {
    return onQueue([&]() -> std::optional<std::string> {
        auto& db = openDatabase();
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
        if (auto form = firstString(db,
                                    "SELECT form FROM sessions WHERE provider = ?1 AND form IS NOT NULL ORDER BY "
                                    "last_seen_at DESC LIMIT 1;",
                                    provider)) {
            evidence.form = fromRawValue<ProviderForm>(*form);
        }
        if (auto transport = firstString(db,
                                         "SELECT transport FROM deliveries WHERE provider = ?1 AND kind = 'confirmed' "
                                         "ORDER BY id DESC LIMIT 1;",
                                         provider)) {
            evidence.confirmedTransport = fromRawValue<CollabDeliveryTransport>(*transport);
        }
        db.readRows("SELECT MAX(arm_max_observed) FROM sessions WHERE provider = ?1;",
            [&](SQLiteStatement& s) { s.bind(1, provider); },
            [&](SQLiteStatement& s) { evidence.armMaxObserved = s.optionalReal(0); });
        return evidence;
    });
}

void CollabStore::recordObservedArmMax(const std::string& sessionID, double seconds) {
    if (!(seconds > 0)) return;
    onQueue([&] {
        auto update = CollabLedger::prepareWrite(
            openDatabase(),
            "UPDATE sessions SET arm_max_observed = MAX(COALESCE(arm_max_observed, 0), ?2) WHERE session_id = ?1;");
        update.bind(1, sessionID).bind(2, seconds);
        CollabLedger::stepWrite(update);
    });
}

std::string CollabStore::appendAgentMessage(const std::string& taskID, const std::string& threadID,
                                            const std::string& body, const std::optional<std::string>& authorClient,
                                            const std::optional<std::string>& disposition,
                                            const std::optional<std::string>& changeRef,
                                            const std::optional<std::string>& replyTo,
                                            const std::optional<std::string>& idempotencyKey,
                                            const std::optional<CollabActor>& actor, double at) {
    const std::string messageID = ULID(at).string();
    nlohmann::json anchor = nlohmann::json::object();
    if (disposition) anchor["disposition"] = *disposition;
    if (changeRef) anchor["change_ref"] = *changeRef;
    std::optional<std::string> anchorJSON;
    if (!anchor.empty()) anchorJSON = encodePayload(anchor);
    if (anchorJSON && anchorJSON->empty()) anchorJSON.reset();

    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            if (idempotencyKey) {
                std::optional<std::string> replayed = firstString(
                    db, "SELECT id FROM messages WHERE task_id = ?1 AND idempotency_key = ?2 LIMIT 1;", taskID,
                    *idempotencyKey);
                if (replayed) return *replayed;
            }
            CollabLedger::ensureNotImported(db, taskID, CollabLedger::ImportedGuardText::forMessages);
            auto insert = CollabLedger::prepareWrite(
                db,
                "INSERT INTO messages (id, task_id, doc_id, thread_id, round_id, author_kind, author_name, "
                "author_client, body, anchor_json, state, created_at, reply_to, idempotency_key) VALUES (?1, ?2, "
                "NULL, ?3, NULL, 'agent', NULL, ?4, ?5, ?6, 'sent', ?7, ?8, ?9);");
            insert.bind(1, messageID).bind(2, taskID).bind(3, threadID).bind(4, authorClient).bind(5, body);
            insert.bind(6, anchorJSON).bind(7, at).bind(8, replyTo).bind(9, idempotencyKey);
            CollabLedger::stepWrite(insert);

            if (disposition) {
                std::string key = "disposition:message:" + messageID;
                if (!CollabLedger::findAction(db, taskID, CollabActionKind::disposition, key)) {
                    nlohmann::json payload = {{"thread_id", threadID}, {"value", *disposition}};
                    if (changeRef) payload["change_ref"] = *changeRef;
                    auto performer = actor ? *actor : CollabActor{std::nullopt, authorClient};
                    CollabLedger::insertAction(db, taskID, CollabActionKind::disposition, messageID,
                                               encodePayload(payload), key, performer, messageID, at);
                }
            }
            if (actor && actor->sessionID) CollabLedger::renewLeaseIfHolder(db, taskID, *actor->sessionID, at);
            CollabLedger::applyProjections(db, taskID);
            return messageID;
        });
    });
}

}  // namespace lirvex
