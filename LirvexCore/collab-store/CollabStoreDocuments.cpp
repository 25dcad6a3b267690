/*
 * Keeps the store's record of documents: it ties a file path to a stable document id, numbers each
 * new content version of a document, and links versions back to recorded file changes and the
 * sessions behind them. Most public CollabStore methods hand their work to onQueue on the opened
 * database. The CollabLedger helpers take the database directly, so they can be called from work
 * already running on the queue or inside a transaction. The two writers, bindDocument and
 * noteGeneration, first call requireApp and then do their reads and writes in one immediate
 * transaction. Content bytes live in files under blobs/sha256, named by the digest's hex.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "LirvexCore/foundation/ContentDigest.h"

#include <fstream>
#include <iterator>

namespace lirvex {
namespace {

// The column order matters: docBinding reads the columns by position 0 to 3, and every caller
// appends its own WHERE clause after the trailing space.
constexpr std::string_view bindingColumns = "SELECT doc_id, path, file_id, last_sha FROM doc_binding ";

// A path prefix from outside is matched literally: LIKE's wildcards and the escape character are
// escaped, so "the path itself or below it" keeps its meaning for any folder name. The statement
// appends "/%" itself: a pattern bound whole would have SQLite prepare the statement a second time
// once the value is known.
std::string likeLiteral(std::string_view prefix) {
    // Example: the prefix "a_b%" becomes "a\_b\%", so the pattern "a\_b\%/%" matches only paths
    // under that exact folder name.
    std::string pattern;
    pattern.reserve(prefix.size() + 2);
    for (char c : prefix) {
        if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
        pattern.push_back(c);
    }
    return pattern;
}

}  // namespace

// Rows come back in ascending gen_no order, and each record is filled from the columns by position
// in the order they are selected.
std::vector<GenerationRecord> CollabLedger::generations(SQLiteDatabase& db, const std::string& docID) {
    std::vector<GenerationRecord> records;
    db.readRows("SELECT gen_no, sha256, ts, source, change_id, bytes\n"
        "FROM generations WHERE doc_id = ?1 ORDER BY gen_no;",
        [&](SQLiteStatement& s) { s.bind(1, docID); },
        [&](SQLiteStatement& s) {
            records.push_back({s.int64(0), s.blob(1), s.real(2), s.text(3), s.optionalText(4), s.int64(5)});
        });
    return records;
}

// The caller's SQL must select bindingColumns and use one ?1 parameter. Only the first row is
// kept, and nullopt means no row matched.
std::optional<CollabDocBinding> CollabLedger::docBinding(SQLiteDatabase& db, std::string_view sql,
                                                         const std::string& argument) {
    std::optional<CollabDocBinding> binding;
    db.readRows(sql, [&](SQLiteStatement& s) { s.bind(1, argument); },
        [&](SQLiteStatement& s) {
            if (!binding) binding = CollabDocBinding{s.text(0), s.text(1), s.optionalInt64(2), s.optionalText(3)};
        });
    return binding;
}

// Picks the change with the highest change_id that left this path with this after-hash. The LEFT
// JOIN keeps a change that has no matching action row. In that case the action's session, provider
// and payload are NULL, and the fallbacks below can fill in nothing.
std::optional<CollabChangeAttribution> CollabLedger::changeAttribution(SQLiteDatabase& db, const std::string& path,
                                                                       const std::string& afterHashHex) {
    std::optional<CollabChangeAttribution> attribution;
    std::optional<std::string> payload;
    db.readRows("SELECT c.change_id, c.task_id, c.summary, a.actor_session_id, a.provider, a.payload_json\n"
        "FROM proj_change_files c\n"
        "LEFT JOIN actions a ON a.id = c.change_id\n"
        "WHERE c.path = ?1 AND c.after_hash = ?2\n"
        "ORDER BY c.change_id DESC LIMIT 1;",
        [&](SQLiteStatement& s) { s.bind(1, path).bind(2, afterHashHex); },
        [&](SQLiteStatement& s) {
            if (attribution) return;
            attribution = CollabChangeAttribution{s.text(0), s.text(1), s.optionalText(2), s.optionalText(4),
                                                  s.optionalText(3)};
            payload = s.optionalText(5);
        });
    // With no matching change, the result is nullopt and no session lookup happens.
    if (!attribution) return attribution;
    // The session is looked for in the action's payload only when the action row carries none. The
    // provider is then taken from that session only when both are known.
    if (!attribution->sessionID) attribution->sessionID = sessionIDInPayload(payload);
    if (!attribution->provider && attribution->sessionID) {
        attribution->provider = providerOfSession(db, *attribution->sessionID);
    }
    return attribution;
}

std::filesystem::path CollabLedger::blobFile(const std::filesystem::path& storeDirectory,
                                             const std::vector<std::uint8_t>& sha256) {
    // Example: a digest whose hex starts "ab12" maps to blobs/sha256/ab/12…. A hex of two
    // characters or fewer gives an empty file name.
    std::string hex = hexString(sha256);
    std::string folder = hex.substr(0, std::min<std::size_t>(2, hex.size()));
    std::string name = hex.size() > 2 ? hex.substr(2) : std::string();
    return storeDirectory / "blobs" / "sha256" / folder / name;
}

std::optional<std::vector<std::uint8_t>> CollabLedger::readBlob(const std::filesystem::path& storeDirectory,
                                                                const std::vector<std::uint8_t>& sha256) {
    std::error_code error;
    auto file = blobFile(storeDirectory, sha256);
    // The error_code overload turns a missing or unreadable path into nullopt instead of an
    // exception.
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only badbit marks a real read error. Reaching the end of the file while reading it whole is
    // expected.
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Finds the document's id by path first, then by file id, then by the last known digest, and makes
// a new ULID only when all three miss. The upsert on doc_id then stores the current path, file id
// and digest. For example, a file moved from a/x to b/x with the same file id 42 gets
// reboundByFileID, and its row's path becomes b/x.
CollabStore::BoundDocument CollabStore::bindDocument(const std::string& path, std::optional<std::int64_t> fileID,
                                                     const std::optional<std::string>& sha256Hex, double at) {
    requireApp("doc_id 登记只由 App 执行（#489 写者纪律）");
    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&] {
            // The value type is generic so the same helper can bind either text or an int64. The
            // first non-NULL doc_id wins.
            auto lookup = [&](std::string_view sql, auto value) -> std::optional<std::string> {
                std::optional<std::string> docID;
                db.readRows(sql, [&](SQLiteStatement& s) { s.bind(1, value); },
                    [&](SQLiteStatement& s) {
                        if (!docID && !s.isNull(0)) docID = s.text(0);
                    });
                return docID;
            };
            BoundDocument bound;
            if (auto byPath = lookup("SELECT doc_id FROM doc_binding WHERE path = ?1 LIMIT 1;", path)) {
                bound = {*byPath, CollabDocBindingResolution::matchedPath};
            } else if (auto byFile = fileID ? lookup("SELECT doc_id FROM doc_binding WHERE file_id = ?1 LIMIT 1;", *fileID)
                                            : std::nullopt) {
                bound = {*byFile, CollabDocBindingResolution::reboundByFileID};
            } else if (auto byHash = sha256Hex ? lookup("SELECT doc_id FROM doc_binding WHERE last_sha = ?1 LIMIT 1;",
                                                        *sha256Hex)
                                               : std::nullopt) {
                bound = {*byHash, CollabDocBindingResolution::reboundByHash};
            } else {
                bound = {ULID(at).string(), CollabDocBindingResolution::created};
            }
            auto upsert = CollabLedger::prepareWrite(db,
                                                     "INSERT INTO doc_binding (doc_id, path, file_id, last_sha, updated_at)\n"
                                                     "VALUES (?1, ?2, ?3, ?4, ?5)\n"
                                                     "ON CONFLICT(doc_id) DO UPDATE SET\n"
                                                     "    path = excluded.path, file_id = excluded.file_id,\n"
                                                     "    last_sha = excluded.last_sha, updated_at = excluded.updated_at;");
            upsert.bind(1, bound.docID).bind(2, path).bind(3, fileID).bind(4, sha256Hex).bind(5, at);
            CollabLedger::stepWrite(upsert);
            return bound;
        });
    });
}

std::optional<CollabDocBinding> CollabStore::docBinding(const std::string& path) {
    return onQueue([&] {
        return CollabLedger::docBinding(openDatabase(), std::string(bindingColumns) + "WHERE path = ?1 LIMIT 1;", path);
    });
}

std::optional<CollabDocBinding> CollabStore::docBindingByID(const std::string& docID) {
    return onQueue([&] {
        return CollabLedger::docBinding(openDatabase(), std::string(bindingColumns) + "WHERE doc_id = ?1;", docID);
    });
}

// Returns nullopt and writes nothing when the digest equals that of the document's newest
// generation. Otherwise it inserts the next number, starting at 1. For example, if the newest
// generation is 3 with a different digest, generation 4 is written. The immediate transaction
// keeps the read and the insert together, so no other writer can take the same number in between.
std::optional<std::int64_t> CollabStore::noteGeneration(const std::string& docID, const std::vector<std::uint8_t>& sha256,
                                                        std::int64_t bytes, const std::string& source,
                                                        const std::optional<std::string>& changeID, double at) {
    requireApp("gen_no 只由 App 分配（#489 写者纪律）");
    return onQueue([&] {
        auto& db = openDatabase();
        return db.immediateTransaction([&]() -> std::optional<std::int64_t> {
            std::optional<std::pair<std::int64_t, std::vector<std::uint8_t>>> latest;
            db.readRows("SELECT gen_no, sha256 FROM generations WHERE doc_id = ?1 ORDER BY gen_no DESC LIMIT 1;",
                [&](SQLiteStatement& s) { s.bind(1, docID); },
                [&](SQLiteStatement& s) {
                    if (!latest) latest.emplace(s.int64(0), s.blob(1));
                });
            if (latest && latest->second == sha256) return std::nullopt;
            std::int64_t number = latest ? latest->first + 1 : 1;
            auto insert = CollabLedger::prepareWrite(db,
                                                     "INSERT INTO generations (doc_id, gen_no, sha256, ts, source, change_id, bytes)\n"
                                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);");
            insert.bind(1, docID).bind(2, number).bindBlob(3, sha256.data(), sha256.size());
            insert.bind(4, at).bind(5, source).bind(6, changeID).bind(7, bytes);
            CollabLedger::stepWrite(insert);
            return number;
        });
    });
}

std::vector<GenerationRecord> CollabStore::generations(const std::string& docID) {
    return onQueue([&] { return CollabLedger::generations(openDatabase(), docID); });
}

std::optional<CollabChangeAttribution> CollabStore::changeAttribution(const std::string& path,
                                                                      const std::vector<std::uint8_t>& afterHash) {
    // The digest is passed as hex text because proj_change_files.after_hash is compared as text.
    return onQueue([&] { return CollabLedger::changeAttribution(openDatabase(), path, hexDigest(afterHash)); });
}

std::vector<CollabStore::AttributedGeneration> CollabStore::attributedGenerations(const std::string& docID,
                                                                                   const std::string& path) {
    std::vector<AttributedGeneration> result;
    // Each generation costs its own queued attribution lookup, so the list is built from separate
    // reads rather than one snapshot.
    for (auto& record : generations(docID)) {
        auto attribution = changeAttribution(path, record.sha256);
        result.push_back({std::move(record), std::move(attribution)});
    }
    return result;
}

std::optional<std::string> CollabStore::sessionProvider(const std::string& sessionID) {
    return onQueue([&] { return CollabLedger::providerOfSession(openDatabase(), sessionID); });
}

// Counts, for each bound path, the external generations since `since` that have neither a change
// id nor a change-file row with the same path and digest. The path filter matches the prefix
// itself or anything below it: "docs" matches "docs" and "docs/a.md" but not "docs2/a.md". Paths
// with the most recent such generation come first.
std::vector<CollabStore::ExternalChangeCount> CollabStore::unregisteredExternalChanges(const std::string& pathPrefix,
                                                                                         double since) {
    return onQueue([&] {
        std::vector<ExternalChangeCount> counts;
        openDatabase().readRows("SELECT b.path, COUNT(*) FROM generations g\n"
            "JOIN doc_binding b ON b.doc_id = g.doc_id\n"
            "LEFT JOIN proj_change_files c\n"
            "    ON c.path = b.path AND c.after_hash = lower(hex(g.sha256))\n"
            "WHERE g.source = '" +
                std::string(CollabGenerationSource::external) +
                "'\n"
                "  AND g.change_id IS NULL AND c.change_id IS NULL\n"
                "  AND g.ts >= ?2 AND (b.path = ?1 OR b.path LIKE ?3 || '/%' ESCAPE '\\')\n"
                "GROUP BY b.path ORDER BY MAX(g.ts) DESC;",
            [&](SQLiteStatement& s) { s.bind(1, pathPrefix).bind(2, since).bind(3, likeLiteral(pathPrefix)); },
            [&](SQLiteStatement& s) { counts.push_back({s.text(0), s.int64(1)}); });
        return counts;
    });
}

// Lists the paths whose newest generation came from a recovery snapshot.
std::vector<std::string> CollabStore::pendingRecoveryPaths() {
    return onQueue([&] {
        return CollabLedger::queryStrings(openDatabase(),
                                          "SELECT b.path FROM doc_binding b\n"
                                          "JOIN generations g ON g.doc_id = b.doc_id\n"
                                          "WHERE g.gen_no = (SELECT MAX(gen_no) FROM generations WHERE doc_id = b.doc_id)\n"
                                          "  AND g.source = '" +
                                              std::string(CollabGenerationSource::recoverySnapshot) + "';");
    });
}

std::optional<std::vector<std::uint8_t>> CollabStore::blobData(const std::vector<std::uint8_t>& sha256) {
    // Any exception, whether from the queue or from reading the file, is reported as missing data.
    try {
        return onQueue([&] { return CollabLedger::readBlob(directoryURL_, sha256); });
    } catch (...) {
        return std::nullopt;
    }
}

std::string CollabStore::hexDigest(const std::vector<std::uint8_t>& bytes) { return hexString(bytes); }

}  // namespace lirvex
