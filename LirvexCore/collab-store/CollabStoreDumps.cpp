/*
 * Reads the rows of the messages and actions tables back out of the store. Each read runs on the
 * store's queue against the database it opens. The three message reads share one column list and
 * one row builder. They differ only in the WHERE clause and its single bound argument. Message
 * results are ordered by id and action results by seq.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"

namespace lirvex {
namespace {

// The trailing space lets a WHERE clause be appended directly. The column order here is the index
// order the row builder reads.
constexpr std::string_view messageColumns =
    "SELECT id, task_id, doc_id, thread_id, round_id, author_kind, author_name, author_client, body, anchor_json, "
    "state, created_at, reply_to FROM messages ";

std::vector<LirvexPack::MessageRow> readMessageRows(SQLiteDatabase& db, std::string_view where,
                                                    const std::string& argument) {
    std::vector<LirvexPack::MessageRow> rows;
    // The argument is bound as ?1. A clause may use ?1 more than once, as the by-document clause
    // does.
    db.readRows(std::string(messageColumns) + std::string(where), [&](SQLiteStatement& s) { s.bind(1, argument); },
        [&](SQLiteStatement& s) {
            // Columns 2 to 4, 6, 7, 9 and 12 may be NULL and come back empty. created_at is read
            // as a real.
            rows.push_back({s.text(0), s.text(1), s.optionalText(2), s.optionalText(3), s.optionalText(4), s.text(5),
                            s.optionalText(6), s.optionalText(7), s.text(8), s.optionalText(9), s.text(10), s.real(11),
                            s.optionalText(12)});
        });
    return rows;
}

}  // namespace

std::vector<LirvexPack::MessageRow> CollabStore::dumpMessages(const std::string& taskID) {
    return onQueue([&] { return readMessageRows(openDatabase(), "WHERE task_id = ?1 ORDER BY id;", taskID); });
}

std::vector<LirvexPack::MessageRow> CollabStore::dumpMessagesByThread(const std::string& threadID) {
    return onQueue([&] { return readMessageRows(openDatabase(), "WHERE thread_id = ?1 ORDER BY id;", threadID); });
}

std::vector<LirvexPack::MessageRow> CollabStore::dumpMessagesByDoc(const std::string& docPath) {
    return onQueue([&] {
        // Takes the messages on the document, plus every message of any thread that has at least
        // one message on it. Thread messages whose own doc_id is NULL or another path are included
        // this way.
        return readMessageRows(openDatabase(),
                               "WHERE doc_id = ?1 OR thread_id IN (SELECT thread_id FROM messages WHERE doc_id = ?1 AND "
                               "thread_id IS NOT NULL) ORDER BY id;",
                               docPath);
    });
}

std::vector<LirvexPack::ActionRow> CollabStore::dumpActions(const std::string& taskID) {
    return onQueue([&] {
        std::vector<LirvexPack::ActionRow> rows;
        openDatabase().readRows("SELECT id, task_id, seq, kind, message_id, payload_json, dedupe_key, created_at, actor_session_id, "
            "provider, causation_id, schema_version FROM actions WHERE task_id = ?1 ORDER BY seq;",
            [&](SQLiteStatement& s) { s.bind(1, taskID); },
            [&](SQLiteStatement& s) {
                std::optional<std::int32_t> schemaVersion;
                // schema_version stays empty when NULL. Otherwise the 64-bit column value is
                // narrowed to 32 bits.
                if (!s.isNull(11)) schemaVersion = static_cast<std::int32_t>(s.int64(11));
                rows.push_back({s.text(0), s.text(1), s.int64(2), s.text(3), s.optionalText(4), s.optionalText(5),
                                s.optionalText(6), s.real(7), s.optionalText(8), s.optionalText(9), s.optionalText(10),
                                schemaVersion});
            });
        return rows;
    });
}

}  // namespace lirvex
