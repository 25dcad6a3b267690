#include "LirvexCore/collab-store/CollabLedger.h"

#include <algorithm>
#include <limits>
#include <map>

namespace lirvex {
namespace {

constexpr std::string_view deliveryColumns =
    "SELECT id, thread_id, round_id, task_id, session_id, provider, transport, kind, receipt, created_at, "
    "next_attempt_at FROM deliveries ";

// Identifiers bound per statement of the pending-thread reads.
constexpr std::size_t threadChunk = 400;

std::string placeholders(std::size_t count) {
    std::string list;
    for (std::size_t i = 1; i <= count; ++i) {
        if (i > 1) list += ",";
        list += "?" + std::to_string(i);
    }
    return list;
}

}  // namespace

CollabStore::AckFold CollabLedger::ackFold(SQLiteDatabase& db, const std::string& taskID) {
    CollabStore::AckFold fold;
    std::int64_t latestRound = 0;
    readRows(
        db,
        "SELECT seq, kind, payload_json FROM actions WHERE task_id = ?1 AND kind IN ('round_submitted', 'ack') ORDER "
        "BY seq;",
        [&](SQLiteStatement& s) { s.bind(1, taskID); },
        [&](SQLiteStatement& s) {
            std::int64_t seq = s.int64(0);
            auto payload = parseObject(s.optionalText(2));
            if (s.text(1) == rawValue(CollabActionKind::roundSubmitted)) {
                latestRound = seq;
                if (payload) {
                    auto round = payload->find("round_id");
                    if (round != payload->end() && round->is_string()) fold.roundSeq[round->get<std::string>()] = seq;
                }
                return;
            }
            std::optional<std::int64_t> covers;
            if (payload) {
                auto value = payload->find("covers_seq");
                if (value != payload->end()) covers = exactInt64(*value);
            }
            fold.cursor = std::max(fold.cursor, covers.value_or(latestRound));
        });
    return fold;
}

std::vector<CollabDeliveryRow> CollabLedger::readDeliveries(SQLiteDatabase& db, std::string_view sql,
                                                            const std::string& argument) {
    std::vector<CollabDeliveryRow> rows;
    readRows(
        db, sql, [&](SQLiteStatement& s) { s.bind(1, argument); },
        [&](SQLiteStatement& s) {
            auto transport = fromRawValue<CollabDeliveryTransport>(s.text(6));
            auto kind = fromRawValue<CollabDeliveryKind>(s.text(7));
            if (s.isNull(0) || s.isNull(1) || s.isNull(6) || s.isNull(7) || !transport || !kind) return;
            rows.push_back({s.text(0), s.text(1), s.optionalText(2), s.optionalText(3), s.optionalText(4),
                            s.optionalText(5), *transport, *kind, s.optionalText(8), s.real(9), s.optionalReal(10)});
        });
    return rows;
}

std::vector<std::string> CollabStore::appendDeliveries(
    const std::vector<std::string>& threadIDs, const std::optional<std::string>& roundID,
    const std::optional<std::string>& taskID, const std::optional<std::string>& sessionID,
    const std::optional<std::string>& provider, CollabDeliveryTransport transport, CollabDeliveryKind kind,
    const std::optional<std::string>& receipt, std::optional<double> nextAttemptAt, double at) {
    if (threadIDs.empty()) return {};
    return onQueue([&] {
        auto& db = openDatabase();
        return CollabLedger::inImmediateTransaction(db, [&] {
            std::vector<std::string> ids;
            for (const auto& threadID : threadIDs) {
                std::string id = ULID(at).string();
                auto insert = CollabLedger::prepareWrite(
                    db,
                    "INSERT INTO deliveries (id, thread_id, round_id, task_id, session_id, provider, transport, kind, "
                    "receipt, created_at, next_attempt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);");
                insert.bind(1, id).bind(2, threadID).bind(3, roundID).bind(4, taskID).bind(5, sessionID);
                insert.bind(6, provider).bind(7, rawValue(transport)).bind(8, rawValue(kind)).bind(9, receipt);
                insert.bind(10, at).bind(11, nextAttemptAt);
                CollabLedger::stepWrite(insert);
                ids.push_back(std::move(id));
            }
            return ids;
        });
    });
}

std::vector<CollabDeliveryRow> CollabStore::deliveriesOfRound(const std::string& roundID) {
    return onQueue([&] {
        return CollabLedger::readDeliveries(openDatabase(),
                                            std::string(deliveryColumns) + "WHERE round_id = ?1 ORDER BY id;", roundID);
    });
}

std::vector<CollabDeliveryRow> CollabStore::deliveriesOfThread(const std::string& threadID) {
    return onQueue([&] {
        return CollabLedger::readDeliveries(openDatabase(),
                                            std::string(deliveryColumns) + "WHERE thread_id = ?1 ORDER BY id;", threadID);
    });
}

CollabDeliveryState CollabStore::deliveryState(const std::string& roundID, const std::optional<std::string>& taskID) {
    return onQueue([&]() -> CollabDeliveryState {
        auto& db = openDatabase();
        if (taskID && CollabLedger::ackFold(db, *taskID).acknowledges(roundID)) return {CollabDeliveryState::Acked{}};
        auto rows = CollabLedger::readDeliveries(db, std::string(deliveryColumns) + "WHERE round_id = ?1 ORDER BY id;",
                                                 roundID);
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            if (row->kind == CollabDeliveryKind::confirmed) {
                return {CollabDeliveryState::Confirmed{row->transport, row->sessionID}};
            }
        }
        if (rows.empty()) return {CollabDeliveryState::Queued{}};
        if (rows.back().kind == CollabDeliveryKind::failed) return {CollabDeliveryState::Failed{rows.back().transport}};
        return {CollabDeliveryState::Attempted{rows.back().transport}};
    });
}

std::optional<std::string> CollabStore::lastConfirmedDeliverySession(const std::string& taskID) {
    return onQueue([&]() -> std::optional<std::string> {
        auto sessions = CollabLedger::queryStrings(openDatabase(),
                                                   "SELECT session_id FROM deliveries WHERE task_id = ?1 AND kind = "
                                                   "'confirmed' AND session_id IS NOT NULL ORDER BY id DESC LIMIT 1;",
                                                   taskID);
        if (sessions.empty()) return std::nullopt;
        return sessions.front();
    });
}

std::vector<CollabStore::UndispatchedRound> CollabStore::undispatchedRounds(std::int64_t limit, double now) {
    return onQueue([&] {
        auto& db = openDatabase();
        struct Candidate {
            std::string taskID;
            std::string roundID;
            std::int64_t seq = 0;
            std::optional<std::string> kind;
        };
        std::vector<Candidate> candidates;
        // Four times the limit of the newest rounds are looked at; a limit so large that this
        // overflows looks at every round.
        std::int64_t window = std::max<std::int64_t>(limit, 1);
        window = window > std::numeric_limits<std::int64_t>::max() / 4 ? std::numeric_limits<std::int64_t>::max()
                                                                       : window * 4;
        CollabLedger::readRows(
            db,
            "SELECT task_id, id, seq, payload_json FROM actions WHERE kind = 'round_submitted' AND task_id NOT IN "
            "(SELECT task_id FROM imported_tasks) ORDER BY id DESC LIMIT ?1;",
            [&](SQLiteStatement& s) { s.bind(1, window); },
            [&](SQLiteStatement& s) {
                if (s.isNull(0) || s.isNull(1) || s.isNull(3)) return;
                auto payload = CollabLedger::parseObject(s.optionalText(3));
                if (!payload || payload->empty()) return;
                auto round = payload->find("round_id");
                if (round == payload->end() || !round->is_string()) return;
                Candidate candidate{s.text(0), round->get<std::string>(), s.int64(2), std::nullopt};
                auto kind = payload->find("kind");
                if (kind != payload->end() && kind->is_string()) candidate.kind = kind->get<std::string>();
                candidates.push_back(std::move(candidate));
            });

        std::map<std::string, AckFold> folds;
        std::vector<UndispatchedRound> rounds;
        for (const auto& candidate : candidates) {
            if (static_cast<std::int64_t>(rounds.size()) >= limit) break;
            auto count = [&](std::string_view sql) {
                return CollabLedger::queryInt64(db, sql, candidate.roundID).value_or(0);
            };
            if (count("SELECT COUNT(*) FROM deliveries WHERE round_id = ?1;") != 0) {
                if (count("SELECT COUNT(*) FROM deliveries WHERE round_id = ?1 AND kind = 'confirmed';") != 0) continue;
                bool ended = count("SELECT COUNT(*) FROM deliveries d JOIN sessions s ON s.session_id = d.session_id "
                                   "WHERE d.round_id = ?1 AND s.ended_at IS NOT NULL AND d.id = (SELECT MAX(id) FROM "
                                   "deliveries WHERE round_id = ?1);") > 0;
                bool due = false;
                CollabLedger::readRows(
                    db, "SELECT next_attempt_at FROM deliveries WHERE round_id = ?1 ORDER BY id DESC LIMIT 1;",
                    [&](SQLiteStatement& s) { s.bind(1, candidate.roundID); },
                    [&](SQLiteStatement& s) { due = !s.isNull(0) && s.real(0) <= now; });
                if (!ended && !due) continue;
            }
            auto fold = folds.find(candidate.taskID);
            if (fold == folds.end()) fold = folds.emplace(candidate.taskID, CollabLedger::ackFold(db, candidate.taskID)).first;
            if (fold->second.cursor >= candidate.seq) continue;

            UndispatchedRound round{candidate.taskID, candidate.roundID, candidate.seq, {}, {}, false, std::nullopt};
            std::optional<std::string> firstDoc;
            std::optional<std::string> firstBody;
            bool any = false;
            CollabLedger::readRows(
                db, "SELECT doc_id, thread_id, body FROM messages WHERE round_id = ?1 AND author_kind = 'human' ORDER BY id;",
                [&](SQLiteStatement& s) { s.bind(1, candidate.roundID); },
                [&](SQLiteStatement& s) {
                    if (!any) {
                        firstDoc = s.optionalText(0);
                        firstBody = s.text(2);
                    }
                    any = true;
                    if (auto thread = s.optionalText(1)) round.threadIDs.push_back(std::move(*thread));
                });
            if (!any || !firstDoc) continue;
            round.docPath = *firstDoc;
            round.isThreadReply = candidate.kind == threadReplyRoundKind;
            if (round.isThreadReply) round.replyBody = firstBody;
            rounds.push_back(std::move(round));
        }
        return rounds;
    });
}

std::set<std::string> CollabStore::pendingThreadIDs(const std::vector<std::string>& among,
                                                    const std::optional<std::string>& provider) {
    if (among.empty()) return {};
    return onQueue([&] {
        auto& db = openDatabase();
        struct PersonMessage {
            std::string id;
            std::string taskID;
            std::optional<std::string> roundID;
        };
        std::map<std::string, PersonMessage> latestMessage;
        std::map<std::string, std::string> latestConfirmation;
        for (std::size_t start = 0; start < among.size(); start += threadChunk) {
            std::size_t count = std::min(threadChunk, among.size() - start);
            auto bindChunk = [&](SQLiteStatement& s) {
                for (std::size_t i = 0; i < count; ++i) s.bind(static_cast<int>(i + 1), among[start + i]);
            };
            std::string list = placeholders(count);
            CollabLedger::readRows(
                db,
                "SELECT thread_id, MAX(id), task_id, round_id FROM messages WHERE author_kind = 'human' AND thread_id IN (" +
                    list + ") GROUP BY thread_id;",
                bindChunk,
                [&](SQLiteStatement& s) {
                    if (s.isNull(0) || s.isNull(1) || s.isNull(2)) return;
                    latestMessage[s.text(0)] = {s.text(1), s.text(2), s.optionalText(3)};
                });
            std::string client = "?" + std::to_string(count + 1);
            CollabLedger::readRows(
                db,
                "SELECT d.thread_id, MAX(d.id) FROM deliveries d LEFT JOIN sessions s ON s.session_id = d.session_id "
                "WHERE d.kind = 'confirmed' AND d.thread_id IN (" +
                    list + ") AND (" + client + " IS NULL OR d.provider IS NULL OR d.provider = " + client +
                    ") AND (d.session_id IS NULL OR s.session_id IS NULL OR s.ended_at IS NULL) GROUP BY d.thread_id;",
                [&](SQLiteStatement& s) {
                    bindChunk(s);
                    s.bind(static_cast<int>(count + 1), provider);
                },
                [&](SQLiteStatement& s) {
                    if (s.isNull(0) || s.isNull(1)) return;
                    latestConfirmation[s.text(0)] = s.text(1);
                });
        }

        std::map<std::string, AckFold> folds;
        std::set<std::string> pending;
        for (const auto& threadID : among) {
            auto message = latestMessage.find(threadID);
            auto confirmation = latestConfirmation.find(threadID);
            if (message == latestMessage.end()) {
                // Nothing the person wrote: pending only when nothing reached an agent either.
                if (confirmation == latestConfirmation.end()) pending.insert(threadID);
                continue;
            }
            // Both are ULIDs: a confirmation after the person's latest message settles the thread.
            if (confirmation != latestConfirmation.end() && message->second.id < confirmation->second) continue;
            const auto& round = message->second.roundID;
            if (!round) {
                pending.insert(threadID);
                continue;
            }
            auto fold = folds.find(message->second.taskID);
            if (fold == folds.end()) {
                fold = folds.emplace(message->second.taskID, CollabLedger::ackFold(db, message->second.taskID)).first;
            }
            if (!fold->second.acknowledges(*round)) pending.insert(threadID);
        }
        return pending;
    });
}

}  // namespace lirvex
