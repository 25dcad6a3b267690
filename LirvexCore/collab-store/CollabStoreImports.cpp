/*
 * Copies rows from legacy migrations and packs into the store, and removes migrated rows again.
 * Each operation calls requireApp first, then runs on the store's queue inside an immediate
 * transaction. Rows are inserted only when their key is absent, so an import never overwrites
 * stored rows and repeating it inserts nothing new. A message import also applies the task's
 * projections in the same transaction. The rollback deletes migrated rows outside imported tasks,
 * then rebuilds all projections in a separate turn.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"

namespace lirvex {
namespace {

constexpr std::string_view legacyImportRule = "收编导入只由 App 执行（#497）";
constexpr std::string_view packImportRule = "行李箱导入只由 App 执行（#501）";

// Binds, steps and finishes one write; SQLite's failures become `writeFailed`.
template <class Bind>
void runWrite(SQLiteDatabase& db, std::string_view sql, Bind&& bind) {
    // Preparing and stepping are left to CollabLedger's helpers; only a SQLiteError raised by the
    // caller's binding is converted here.
    auto statement = CollabLedger::prepareWrite(db, sql);
    try {
        bind(statement);
    } catch (const SQLiteError& error) {
        throw CollabStoreError::writeFailed(error.what());
    }
    CollabLedger::stepWrite(statement);
}

// The count of an existence check; a statement that cannot be prepared counts 0.
template <class Bind>
std::int64_t countRows(SQLiteDatabase& db, std::string_view sql, Bind&& bind) {
    std::int64_t count = 0;
    // Keeps the first column of the last row read. A COUNT(*) query yields exactly one row, and
    // the count stays 0 when no row is read.
    db.readRows(sql, bind, [&](SQLiteStatement& s) { count = s.int64(0); });
    return count;
}

// One row in one transaction unless the existence check counts it already: the row of an import
// never replaces what the store holds. Answers whether it inserted; `after` runs after an insert.
template <class BindCheck, class BindInsert, class After>
bool insertOnce(SQLiteDatabase& db, std::string_view checkSQL, BindCheck&& bindCheck, std::string_view insertSQL,
                BindInsert&& bindInsert, After&& after) {
    // The check and the insert share one immediate transaction, so the key cannot appear between
    // them. When the count is 1 or more, nothing is written and the answer is false.
    return db.immediateTransaction([&] {
        if (countRows(db, checkSQL, bindCheck) > 0) return false;
        runWrite(db, insertSQL, bindInsert);
        after();
        return true;
    });
}

}  // namespace

bool CollabStore::importMessage(const LirvexPack::MessageRow& row) {
    // The role check comes before any queue or database work.
    requireApp(legacyImportRule);
    return onQueue([&] {
        auto& db = openDatabase();
        // Keyed on message id alone. A row with a stored id but different content is ignored and
        // the answer is false. After an insert, the task's projections are applied in the same
        // transaction.
        return insertOnce(
            db, "SELECT COUNT(*) FROM messages WHERE id = ?1;", [&](SQLiteStatement& s) { s.bind(1, row.id); },
            "INSERT INTO messages (id, task_id, doc_id, thread_id, round_id, author_kind, author_name, author_client, "
            "body, anchor_json, state, created_at, reply_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
            "?12, ?13);",
            [&](SQLiteStatement& s) {
                s.bind(1, row.id).bind(2, row.taskID).bind(3, row.docID).bind(4, row.threadID).bind(5, row.roundID);
                s.bind(6, row.authorKind).bind(7, row.authorName).bind(8, row.authorClient).bind(9, row.body);
                s.bind(10, row.anchorJSON).bind(11, row.state).bind(12, row.createdAt).bind(13, row.replyTo);
            },
            [&] { CollabLedger::applyProjections(db, row.taskID); });
    });
}

bool CollabStore::importArchivedActionRow(const LirvexPack::ActionRow& row) {
    requireApp(packImportRule);
    return onQueue([&] {
        auto& db = openDatabase();
        // Actions are keyed on id. No projection update follows, so an imported action reaches the
        // projections only at a later apply, catch-up or rebuild of its task.
        return insertOnce(
            db, "SELECT COUNT(*) FROM actions WHERE id = ?1;", [&](SQLiteStatement& s) { s.bind(1, row.id); },
            "INSERT INTO actions (id, task_id, seq, kind, message_id, payload_json, dedupe_key, created_at, "
            "actor_session_id, provider, causation_id, schema_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?10, ?11, ?12);",
            [&](SQLiteStatement& s) {
                s.bind(1, row.id).bind(2, row.taskID).bind(3, row.seq).bind(4, row.kind).bind(5, row.messageID);
                s.bind(6, row.payloadJSON).bind(7, row.dedupeKey).bind(8, row.createdAt).bind(9, row.actorSessionID);
                s.bind(10, row.provider).bind(11, row.causationID).bind(12, row.schemaVersion);
            },
            [] {});
    });
}

bool CollabStore::importGenerationRow(const std::string& docID, std::int64_t genNo,
                                      const std::vector<std::uint8_t>& sha256, double timestamp,
                                      const std::string& source, const std::optional<std::string>& changeID,
                                      std::int64_t bytes) {
    requireApp(packImportRule);
    return onQueue([&] {
        auto& db = openDatabase();
        // Generations are keyed on (doc_id, gen_no). For example, importing gen_no 3 for a
        // document that already has gen_no 3 returns false, whatever its hash.
        return insertOnce(
            db, "SELECT COUNT(*) FROM generations WHERE doc_id = ?1 AND gen_no = ?2;",
            [&](SQLiteStatement& s) { s.bind(1, docID).bind(2, genNo); },
            "INSERT INTO generations (doc_id, gen_no, sha256, ts, source, change_id, bytes) VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6, ?7);",
            [&](SQLiteStatement& s) {
                // The digest is stored as a blob of exactly sha256.size() bytes.
                s.bind(1, docID).bind(2, genNo).bindBlob(3, sha256.data(), sha256.size());
                s.bind(4, timestamp).bind(5, source).bind(6, changeID).bind(7, bytes);
            },
            [] {});
    });
}

bool CollabStore::importDocBinding(const std::string& docID, const std::string& path,
                                   const std::optional<std::string>& lastSHA256Hex, double at) {
    // A path already bound to a different document is refused before the role check and before
    // queuing. A path that is unbound, or bound to the same document, goes on.
    if (auto bound = docBinding(path); bound && bound->docID != docID) return false;
    requireApp(packImportRule);
    onQueue([&] {
        auto& db = openDatabase();
        db.immediateTransaction([&] {
            // INSERT OR IGNORE keeps any existing row with a conflicting key, yet the method still
            // answers true. So true does not prove a row was written. file_id is always NULL for
            // imported bindings.
            runWrite(db,
                     "INSERT OR IGNORE INTO doc_binding (doc_id, path, file_id, last_sha, updated_at) VALUES (?1, ?2, "
                     "NULL, ?3, ?4);",
                     [&](SQLiteStatement& s) { s.bind(1, docID).bind(2, path).bind(3, lastSHA256Hex).bind(4, at); });
        });
    });
    return true;
}

bool CollabStore::markTaskImported(const std::string& taskID, double at) {
    requireApp(packImportRule);
    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            runWrite(db, "INSERT OR IGNORE INTO imported_tasks (task_id, imported_at) VALUES (?1, ?2);",
                     [&](SQLiteStatement& s) { s.bind(1, taskID).bind(2, at); });
            // changes() counts the rows of this statement. It is 1 when the task is newly marked
            // and 0 when an existing mark was ignored.
            return db.changes() > 0;
        });
    });
}

void CollabStore::unmarkTaskImported(const std::string& taskID) {
    requireApp(packImportRule);
    onQueue([&] {
        auto& db = openDatabase();
        db.immediateTransaction([&] {
            // Removing a mark that does not exist deletes nothing and is not an error.
            runWrite(db, "DELETE FROM imported_tasks WHERE task_id = ?1;",
                     [&](SQLiteStatement& s) { s.bind(1, taskID); });
        });
    });
}

std::int64_t CollabStore::rollbackMigrationRows() {
    requireApp("回滚只由 App 执行（#497）");
    std::int64_t removed = onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            // Every migrated message carries "migrated_from" in its anchor object, every migrated
            // action a dedupe key starting "migrate-"; rows of imported tasks belong to their pack.
            constexpr std::string_view pattern = "%\"migrated_from\"%";
            // The pattern matches the quoted key anywhere in the anchor text, for example an
            // anchor like {"migrated_from":"x"}.
            auto bindPattern = [&](SQLiteStatement& s) { s.bind(1, pattern); };
            // Writers build on a task's projections from its watermark; a log that loses rows
            // below it must lose the watermark with them, so that, should the rebuild below not
            // run, the next writer projects the task afresh.
            runWrite(db,
                     "DELETE FROM proj_meta WHERE task_id IN (\n"
                     "    SELECT task_id FROM messages WHERE anchor_json LIKE ?1\n"
                     "    UNION SELECT task_id FROM actions WHERE dedupe_key LIKE 'migrate-%')\n"
                     "AND task_id NOT IN (SELECT task_id FROM imported_tasks);",
                     bindPattern);
            // Each count is taken just before its delete, with the same condition. For example, 3
            // messages and 2 actions give a result of 5.
            std::int64_t count = countRows(db,
                                           "SELECT COUNT(*) FROM messages WHERE anchor_json LIKE ?1 AND task_id NOT "
                                           "IN (SELECT task_id FROM imported_tasks);",
                                           bindPattern);
            runWrite(db,
                     "DELETE FROM messages WHERE anchor_json LIKE ?1 AND task_id NOT IN (SELECT task_id FROM "
                     "imported_tasks);",
                     bindPattern);
            count += countRows(db,
                               "SELECT COUNT(*) FROM actions WHERE dedupe_key LIKE 'migrate-%' AND task_id NOT IN "
                               "(SELECT task_id FROM imported_tasks);",
                               [](SQLiteStatement&) {});
            // The action delete has no parameters, so it goes through execWrite rather than
            // runWrite.
            CollabLedger::execWrite(db,
                                    "DELETE FROM actions WHERE dedupe_key LIKE 'migrate-%' AND task_id NOT IN (SELECT "
                                    "task_id FROM imported_tasks);");
            return count;
        });
    });
    // The rows are gone whatever happens to the projections; they are rebuilt in a turn of their
    // own, and a failure there leaves them to the next rebuild.
    try {
        rebuildProjections();
    } catch (const CollabStoreError&) {
    }
    return removed;
}

}  // namespace lirvex
