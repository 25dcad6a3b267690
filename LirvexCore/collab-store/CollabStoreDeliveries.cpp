#include "LirvexCore/collab-store/internal/CollabLedger.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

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

// What the pending test needs of each thread of a list, kept small: the test reads every
// delivered annotation of a scope, and each page of memory a process touches for the first time
// costs as much as thousands of instructions.
class ThreadsLatest {
public:
    explicit ThreadsLatest(std::size_t count) : threads_(count) {}

    // The test reached the thread (a read that stopped on an error leaves the rest unanswered).
    bool answered(std::size_t i) const { return threads_[i].answered; }
    // A confirmation that counts came after the person's latest message (with no message: exists).
    bool confirmedSince(std::size_t i) const { return threads_[i].confirmedSince; }
    // The person's latest message in the thread.
    const std::string* message(std::size_t i) const {
        return threads_[i].message == none ? nullptr : &messages_[threads_[i].message];
    }

    void answer(std::size_t i) { threads_[i].answered = true; }
    // The message if it is later than the one known.
    void raiseMessage(std::size_t i, std::string_view id) {
        auto& thread = threads_[i];
        if (thread.message == none) {
            thread.message = static_cast<std::uint32_t>(messages_.size());
            messages_.emplace_back(id);
        } else if (messages_[thread.message] < id) {
            messages_[thread.message].assign(id);
        }
    }
    // Both are ULIDs: a confirmation after the person's latest message settles the thread.
    void confirm(std::size_t i, std::string_view id) {
        const std::string* latest = message(i);
        if (!latest || std::string_view(*latest) < id) threads_[i].confirmedSince = true;
    }
    void copy(std::size_t from, std::size_t to) { threads_[to] = threads_[from]; }

private:
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    struct Thread {
        std::uint32_t message = none;  // place in `messages_`
        bool answered = false;
        bool confirmedSince = false;
    };
    std::vector<Thread> threads_;
    std::vector<std::string> messages_;
};

// The first place of each thread in a list, found by hashing into an open-addressed table of
// places at most half full: a few pages for thousands of threads, no allocation per thread.
class ThreadPlaces {
public:
    explicit ThreadPlaces(const std::vector<std::string>& among) : among_(among) {
        std::size_t size = 16;
        while (size < 2 * among.size()) size *= 2;
        slots_.assign(size, empty);
        mask_ = size - 1;
        // A list of four thousand million threads does not fit in memory to begin with.
        for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(among.size()); ++i) {
            std::size_t slot = home(among[i]);
            while (slots_[slot] != empty && among_[slots_[slot]] != among[i]) slot = (slot + 1) & mask_;
            if (slots_[slot] == empty) {
                slots_[slot] = i;
            } else {
                repeats_.emplace_back(slots_[slot], i);
            }
        }
    }

    // The places of threads named again, each with the first place of its thread.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& repeats() const { return repeats_; }

    std::optional<std::size_t> find(std::string_view thread) const {
        for (std::size_t slot = home(thread); slots_[slot] != empty; slot = (slot + 1) & mask_) {
            if (among_[slots_[slot]] == thread) return slots_[slot];
        }
        return std::nullopt;
    }

private:
    static constexpr std::uint32_t empty = std::numeric_limits<std::uint32_t>::max();
    std::size_t home(std::string_view thread) const { return std::hash<std::string_view>{}(thread) & mask_; }

    const std::vector<std::string>& among_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> repeats_;  // (first place, later place)
};

// Looking one thread up costs some five times what reading one row in a scan does; the highest
// row ids stand in for the row counts (both tables are only appended to).
bool scanIsCheaper(SQLiteDatabase& db, std::size_t threadCount) {
    auto rows = CollabLedger::queryInt64(
        db, "SELECT IFNULL((SELECT MAX(rowid) FROM deliveries), 0) + IFNULL((SELECT MAX(rowid) FROM messages), 0);");
    return rows && *rows / 5 <= static_cast<std::int64_t>(threadCount);
}

// A column's text without a copy, valid until the statement moves on; none for NULL.
std::optional<std::string_view> textOf(SQLiteStatement& s, int column) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), column));
    if (!text) return std::nullopt;
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(s.handle(), column)));
}

// Each thread looked up through the indexes, the whole list bound as one JSON array. Rows name
// their thread by its place in the list, so an identifier that reads back differently from JSON
// can only stay pending, never be settled by mistake; one JSON cannot carry (not UTF-8) is
// asked about on its own.
ThreadsLatest lookUpLatest(SQLiteDatabase& db, const std::vector<std::string>& among,
                           const std::optional<std::string>& provider) {
    ThreadsLatest latest(among.size());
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
            latest.answer(index);
            if (auto message = textOf(*statement, 1)) latest.raiseMessage(index, *message);
            if (auto confirmation = textOf(*statement, 2)) latest.confirm(index, *confirmation);
        }
    };
    if (!list.empty()) {
        ask(list, 0);
    } else {
        for (std::size_t i = 0; i < among.size(); ++i) ask(among[i], i);
    }
    return latest;
}

// Both tables read once, start to end: the person's messages first, so that each confirmation
// is compared as it is read and nothing of it is kept. A failing read throws, and the caller
// counts every thread as pending.
ThreadsLatest scanLatest(SQLiteDatabase& db, const std::vector<std::string>& among,
                         const std::optional<std::string>& provider) {
    ThreadsLatest latest(among.size());
    const ThreadPlaces places(among);
    auto place = [&](SQLiteStatement& s) -> std::optional<std::size_t> {
        auto thread = textOf(s, 0);
        return thread ? places.find(*thread) : std::nullopt;
    };

    // Rows without an identifier are passed over here rather than in SQL: a test on the
    // identifier would make SQLite walk its index and fetch every row from the table.
    auto messages = db.prepare("SELECT thread_id, id FROM messages WHERE author_kind = 'human';");
    while (messages.step()) {
        auto i = place(messages);
        auto id = textOf(messages, 1);
        if (i && id) latest.raiseMessage(*i, *id);
    }
    // The sessions that ended are looked up by SQLite.
    auto deliveries = db.prepare(
        "SELECT thread_id, id FROM deliveries WHERE kind = 'confirmed' AND (?1 IS NULL OR provider IS NULL OR "
        "provider = ?1) AND (session_id IS NULL OR session_id NOT IN (SELECT session_id FROM sessions WHERE ended_at "
        "IS NOT NULL AND session_id IS NOT NULL));");
    deliveries.bind(1, provider);
    while (deliveries.step()) {
        auto i = place(deliveries);
        if (!i || latest.confirmedSince(*i)) continue;
        if (auto id = textOf(deliveries, 1)) latest.confirm(*i, *id);
    }

    for (std::size_t i = 0; i < among.size(); ++i) latest.answer(i);
    // A thread named again in the list takes the answer of its first place.
    for (const auto& [first, later] : places.repeats()) latest.copy(first, later);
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

std::vector<std::string> CollabStore::appendDeliveries(const std::vector<std::string>& threadIDs,
                                                      const DeliveryEntry& entry) {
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
                std::string id = ULID(entry.at).string();
                insert.reset();
                insert.bind(1, id).bind(2, threadID).bind(3, entry.roundID).bind(4, entry.taskID);
                insert.bind(5, entry.sessionID).bind(6, entry.provider).bind(7, rawValue(entry.transport));
                insert.bind(8, rawValue(entry.kind)).bind(9, entry.receipt).bind(10, entry.at);
                insert.bind(11, entry.nextAttemptAt);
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
        const ThreadsLatest latest = scanIsCheaper(db, among.size()) ? scanLatest(db, among, provider)
                                                                     : lookUpLatest(db, among, provider);
        auto origin = CollabLedger::prepareRead(db, "SELECT task_id, round_id FROM messages WHERE id = ?1;");
        std::map<std::string, AckFold> folds;
        std::set<std::string> pending;
        for (std::size_t i = 0; i < among.size(); ++i) {
            // A thread the read did not come to (it stopped on an error) stays pending.
            if (!latest.answered(i)) {
                pending.insert(among[i]);
                continue;
            }
            if (latest.confirmedSince(i)) continue;
            // Nothing the person wrote and nothing that reached an agent either.
            const std::string* message = latest.message(i);
            if (!message) {
                pending.insert(among[i]);
                continue;
            }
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
