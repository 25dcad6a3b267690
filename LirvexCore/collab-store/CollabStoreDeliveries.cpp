#include "LirvexCore/collab-store/CollabLedger.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

namespace lirvex {
namespace {

constexpr std::string_view deliveryColumns =
    "SELECT id, thread_id, round_id, task_id, session_id, provider, transport, kind, receipt, created_at, "
    "next_attempt_at FROM deliveries ";

// The identifiers as a JSON array; "" when one of them is not UTF-8. Thread identifiers are
// upper-case UUIDs, which need no escaping, so the common list is written directly.
std::string jsonArray(const std::vector<std::string>& ids) {
    std::string list = "[";
    for (const auto& id : ids) {
        bool plain = std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        });
        if (!plain) {
            try {
                return nlohmann::json(ids).dump();
            } catch (const nlohmann::json::exception&) {
                return {};
            }
        }
        if (list.size() > 1) list += ',';
        list += '"';
        list += id;
        list += '"';
    }
    return list + "]";
}

// What the pending test needs of one thread.
struct ThreadLatest {
    bool answered = false;
    std::optional<std::string> message;       // the person's latest message
    std::optional<std::string> confirmation;  // the latest confirmation that counts
};

// Looking one thread up costs some five times what reading one row in a scan does; the highest
// row ids stand in for the row counts (both tables are only appended to).
bool scanIsCheaper(SQLiteDatabase& db, std::size_t threadCount) {
    auto rows = CollabLedger::queryInt64(
        db, "SELECT IFNULL((SELECT MAX(rowid) FROM deliveries), 0) + IFNULL((SELECT MAX(rowid) FROM messages), 0);");
    return rows && *rows / 5 <= static_cast<std::int64_t>(threadCount);
}

// Each thread looked up through the indexes, the whole list bound as one JSON array. Rows name
// their thread by its place in the list, so an identifier that reads back differently from JSON
// can only stay pending, never be settled by mistake; one JSON cannot carry (not UTF-8) is
// asked about on its own.
std::vector<ThreadLatest> lookUpLatest(SQLiteDatabase& db, const std::vector<std::string>& among,
                                       const std::optional<std::string>& provider) {
    std::vector<ThreadLatest> latest(among.size());
    const std::string list = jsonArray(among);
    const std::string threads = list.empty() ? "SELECT 0 AS key, ?1 AS value" : "SELECT key, value FROM json_each(?1)";
    auto statement = CollabLedger::prepareRead(
        db,
        "SELECT t.key, (SELECT MAX(m.id) FROM messages m WHERE m.thread_id = t.value AND m.author_kind = 'human'), "
        "(SELECT MAX(d.id) FROM deliveries d WHERE d.thread_id = t.value AND d.kind = 'confirmed' AND (?2 IS NULL OR "
        "d.provider IS NULL OR d.provider = ?2) AND (d.session_id IS NULL OR NOT EXISTS (SELECT 1 FROM sessions s "
        "WHERE s.session_id = d.session_id AND s.ended_at IS NOT NULL))) FROM (" +
            threads + ") t;");
    if (!statement) return latest;
    auto ask = [&](std::string_view value, std::size_t offset) {
        statement->reset();
        statement->bind(1, value).bind(2, provider);
        while (CollabLedger::stepRead(*statement)) {
            auto index = static_cast<std::size_t>(statement->int64(0)) + offset;
            if (index >= among.size()) continue;
            latest[index] = {true, statement->optionalText(1), statement->optionalText(2)};
        }
    };
    if (!list.empty()) {
        ask(list, 0);
    } else {
        for (std::size_t i = 0; i < among.size(); ++i) ask(among[i], i);
    }
    return latest;
}

// Both tables read once, start to end. A failing read throws, and the caller counts every
// thread as pending.
std::vector<ThreadLatest> scanLatest(SQLiteDatabase& db, const std::vector<std::string>& among,
                                     const std::optional<std::string>& provider) {
    std::unordered_map<std::string_view, ThreadLatest> byThread;
    for (const auto& threadID : among) byThread.emplace(threadID, ThreadLatest{true, std::nullopt, std::nullopt});
    auto raise = [](std::optional<std::string>& slot, SQLiteStatement& s, int column) {
        auto length = static_cast<std::size_t>(sqlite3_column_bytes(s.handle(), column));
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), column));
        std::string_view value(text ? text : "", text ? length : 0);
        if (!slot) {
            slot.emplace(value);
        } else if (*slot < value) {
            slot->assign(value);
        }
    };
    auto find = [&](SQLiteStatement& s) -> ThreadLatest* {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), 0));
        if (!text) return nullptr;
        auto found = byThread.find(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(s.handle(), 0))));
        return found == byThread.end() ? nullptr : &found->second;
    };

    std::unordered_set<std::string> ended;
    auto sessions = db.prepare("SELECT session_id FROM sessions WHERE ended_at IS NOT NULL AND session_id IS NOT NULL;");
    while (sessions.step()) ended.insert(sessions.text(0));

    auto messages = db.prepare("SELECT thread_id, id FROM messages WHERE author_kind = 'human' AND id IS NOT NULL;");
    while (messages.step()) {
        if (auto* thread = find(messages)) raise(thread->message, messages, 1);
    }
    auto deliveries = db.prepare(
        "SELECT thread_id, id, session_id FROM deliveries WHERE kind = 'confirmed' AND id IS NOT NULL AND (?1 IS NULL "
        "OR provider IS NULL OR provider = ?1);");
    deliveries.bind(1, provider);
    while (deliveries.step()) {
        auto* thread = find(deliveries);
        if (!thread) continue;
        if (!deliveries.isNull(2) && ended.count(deliveries.text(2))) continue;
        raise(thread->confirmation, deliveries, 1);
    }

    // Each thread's figures move to its place; only a thread named twice needs a copy.
    const bool distinct = byThread.size() == among.size();
    std::vector<ThreadLatest> latest;
    latest.reserve(among.size());
    for (const auto& threadID : among) {
        auto& found = byThread.at(threadID);
        latest.push_back(distinct ? std::move(found) : found);
    }
    return latest;
}

}  // namespace

CollabStore::AckFold CollabLedger::ackFold(SQLiteDatabase& db, const std::string& taskID) {
    CollabStore::AckFold fold;
    std::int64_t latestRound = 0;
    db.readRows("SELECT seq, kind, payload_json FROM actions WHERE task_id = ?1 AND kind IN ('round_submitted', 'ack') ORDER "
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
    db.readRows(sql, [&](SQLiteStatement& s) { s.bind(1, argument); },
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
        return db.immediateTransaction([&] {
            std::vector<std::string> ids;
            auto insert = CollabLedger::prepareWrite(
                db,
                "INSERT INTO deliveries (id, thread_id, round_id, task_id, session_id, provider, transport, kind, "
                "receipt, created_at, next_attempt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);");
            for (const auto& threadID : threadIDs) {
                std::string id = ULID(at).string();
                insert.reset();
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
        db.readRows("SELECT task_id, id, seq, payload_json FROM actions WHERE kind = 'round_submitted' AND task_id NOT IN "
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
                db.readRows("SELECT next_attempt_at FROM deliveries WHERE round_id = ?1 ORDER BY id DESC LIMIT 1;",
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
            db.readRows("SELECT doc_id, thread_id, body FROM messages WHERE round_id = ?1 AND author_kind = 'human' ORDER BY id;",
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
        // Per thread: the person's latest message and the latest confirmation that counts. The
        // hook asks this for every delivered annotation in its scope on every prompt, so a long
        // list is answered by reading both tables once; a short one by looking each thread up.
        std::vector<ThreadLatest> latest = scanIsCheaper(db, among.size()) ? scanLatest(db, among, provider)
                                                                           : lookUpLatest(db, among, provider);
        auto origin = CollabLedger::prepareRead(db, "SELECT task_id, round_id FROM messages WHERE id = ?1;");
        std::map<std::string, AckFold> folds;
        std::set<std::string> pending;
        for (std::size_t i = 0; i < among.size(); ++i) {
            const auto& [answered, message, confirmation] = latest[i];
            // A thread the read did not come to (it stopped on an error) stays pending.
            if (!answered) {
                pending.insert(among[i]);
                continue;
            }
            if (!message) {
                // Nothing the person wrote: pending only when nothing reached an agent either.
                if (!confirmation) pending.insert(among[i]);
                continue;
            }
            // Both are ULIDs: a confirmation after the person's latest message settles the thread.
            if (confirmation && *message < *confirmation) continue;
            std::optional<std::string> taskID;
            std::optional<std::string> roundID;
            if (origin) {
                origin->reset();
                origin->bind(1, *message);
                if (CollabLedger::stepRead(*origin)) {
                    taskID = origin->optionalText(0);
                    roundID = origin->optionalText(1);
                }
            }
            if (!taskID || !roundID) {
                pending.insert(among[i]);
                continue;
            }
            auto fold = folds.find(*taskID);
            if (fold == folds.end()) fold = folds.emplace(*taskID, CollabLedger::ackFold(db, *taskID)).first;
            if (!fold->second.acknowledges(*roundID)) pending.insert(among[i]);
        }
        return pending;
    });
}

}  // namespace lirvex
