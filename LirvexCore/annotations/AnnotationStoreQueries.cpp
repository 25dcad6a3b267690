/*
 * Reads annotations for a document, an agent or a directory tree, and picks the delivered
 * annotations that concern an agent. Each public method runs a helper under withDatabase, either
 * through queue_.sync, returning the Result, or through runAsync, handing it to a completion.
 * annotationsOf also writes: when a document is found by path with a different stored file
 * identifier, or by identifier under another path, it updates the stored identity. Limits pass
 * through boundLimit, so zero or negative ones become 1, and directory filters match the directory
 * itself or anything under its slash-ended prefix.
 */
#include "LirvexCore/annotations/AnnotationStore.h"

#include "LirvexCore/annotations/internal/AnnotationStoreRows.h"
#include "LirvexCore/foundation/UUID.h"

#include <algorithm>

namespace lirvex {

using namespace annotation_rows;

namespace {

using Annotations = Result<std::vector<Annotation>, AnnotationStoreError>;

// Returns a document's drafts, oldest first, matched by path or by file identifier. `IS` treats
// two NULLs as equal, so the `?2 IS NOT NULL` test keeps a document without an identifier from
// matching every row whose identifier is NULL.
std::vector<Annotation> draftsOf(SQLiteDatabase& db, const DocumentIdentity& document, std::int64_t limit) {
    return fetchAnnotations(
        db,
        "SELECT a.* FROM annotations a WHERE a.state = 'draft' AND (a.doc_path = ?1 OR "
        "(?2 IS NOT NULL AND a.doc_file_id IS ?2)) ORDER BY a.created_at ASC LIMIT ?3;",
        [&](SQLiteStatement& s) { s.bind(1, document.path).bind(2, document.fileID).bind(3, boundLimit(limit)); });
}

// Every annotation of the document, found by path or else by file identifier, with the stored
// identity brought up to date when the file moved or its identifier changed. Repairs that fail
// are silent: the rows are returned all the same.
std::vector<Annotation> annotationsOf(SQLiteDatabase& db, const DocumentIdentity& document) {
    // Returned rows carry the caller's identity even when the repairing UPDATE failed.
    auto withIdentity = [&](std::vector<Annotation> rows) {
        for (auto& row : rows) row.document = document;
        return rows;
    };
    auto byPath = fetchAnnotations(db, "SELECT * FROM annotations WHERE doc_path = ?1 ORDER BY created_at DESC;",
                                   [&](SQLiteStatement& s) { s.bind(1, document.path); });
    if (!byPath.empty()) {
        if (document.fileID) {
            // The write happens only when some row differs, so an unchanged document reads without
            // writing. A row stored with no identifier counts as different once the document has
            // one.
            bool drifted = std::any_of(byPath.begin(), byPath.end(),
                                       [&](const Annotation& row) { return row.document.fileID != document.fileID; });
            if (drifted) {
                // Updates every row at this path, not just the different ones. Its result is
                // ignored.
                execute(db, "UPDATE annotations SET doc_file_id = ?1 WHERE doc_path = ?2;",
                        [&](SQLiteStatement& s) { s.bind(1, *document.fileID).bind(2, document.path); });
            }
        }
        return withIdentity(std::move(byPath));
    }
    // With no path match and no identifier, there is nothing else to search by.
    if (!document.fileID) return {};
    auto byFileID = fetchAnnotations(db, "SELECT * FROM annotations WHERE doc_file_id = ?1 ORDER BY created_at DESC;",
                                     [&](SQLiteStatement& s) { s.bind(1, *document.fileID); });
    if (byFileID.empty()) return {};
    // The file moved or was renamed: all rows with its identifier take the new path, so the next
    // read finds them by path.
    execute(db, "UPDATE annotations SET doc_path = ?1 WHERE doc_file_id = ?2;",
            [&](SQLiteStatement& s) { s.bind(1, document.path).bind(2, *document.fileID); });
    return withIdentity(std::move(byFileID));
}

// Rows of one statement with the limit as ?2 and either the agent (?1) or the directory (?1 the
// prefix, ?3 the directory itself).
std::vector<Annotation> agentRows(SQLiteDatabase& db, std::string_view condition, const std::string& agent,
                                  std::int64_t limit) {
    // `condition` is pasted into the SQL text. The callers here pass fixed state clauses only.
    const std::string sql = "SELECT a.* FROM annotations a WHERE a.agent = ?1 AND " + std::string(condition) +
                            " ORDER BY a.created_at ASC LIMIT ?2;";
    return fetchAnnotations(db, sql, [&](SQLiteStatement& s) { s.bind(1, agent).bind(2, boundLimit(limit)); });
}

// Uses the same binding layout as agentRows, but filters by the directory or anything under its
// prefix instead of by agent.
std::vector<Annotation> directoryRows(SQLiteDatabase& db, std::string_view condition, std::string_view directory,
                                      std::int64_t limit) {
    const std::string sql = "SELECT a.* FROM annotations a WHERE " + std::string(condition) + " AND " +
                            underDirectory("a.doc_path", 1, 3) + " ORDER BY a.created_at ASC LIMIT ?2;";
    const std::string prefix = AnnotationStore::directoryPrefix(directory);
    const std::string itself = standardizedDirectory(directory);
    return fetchAnnotations(db, sql,
                            [&](SQLiteStatement& s) { s.bind(1, prefix).bind(2, boundLimit(limit)).bind(3, itself); });
}

}  // namespace

// Standardizes the directory and ensures one trailing slash, so prefix matching stops at a path
// component. /docs becomes /docs/, which matches /docs/a.md but not /docs2/a.md. An empty result
// becomes /.
std::string AnnotationStore::directoryPrefix(std::string_view directory) {
    std::string path = standardizedDirectory(directory);
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path;
}

// The document is captured by value for the asynchronous work, and the limit is fixed at
// asynchronousDraftsLimit.
void AnnotationStore::drafts(const DocumentIdentity& document, Completion<std::vector<Annotation>> completion) {
    runAsync<std::vector<Annotation>>(std::move(completion), [document](SQLiteDatabase& db) -> Annotations {
        return draftsOf(db, document, asynchronousDraftsLimit);
    });
}

void AnnotationStore::annotations(const DocumentIdentity& document, Completion<std::vector<Annotation>> completion) {
    runAsync<std::vector<Annotation>>(
        std::move(completion), [document](SQLiteDatabase& db) -> Annotations { return annotationsOf(db, document); });
}

// Counts delivered annotations after reading them all through annotationsOf, so it also carries
// out that function's identity repairs.
void AnnotationStore::deliveredCount(const DocumentIdentity& document, Completion<std::int64_t> completion) {
    runAsync<std::int64_t>(
        std::move(completion), [document](SQLiteDatabase& db) -> Result<std::int64_t, AnnotationStoreError> {
            auto rows = annotationsOf(db, document);
            return static_cast<std::int64_t>(std::count_if(
                rows.begin(), rows.end(), [](const Annotation& a) { return a.state == AnnotationState::delivered; }));
        });
}

Result<std::vector<Annotation>, AnnotationStoreError> AnnotationStore::draftsSync(const DocumentIdentity& document,
                                                                                  std::int64_t limit) {
    return queue_.sync([&] {
        return withDatabase<std::vector<Annotation>>(
            [&](SQLiteDatabase& db) -> Annotations { return draftsOf(db, document, limit); });
    });
}

// A draft's ID gives notFound, the same as an ID with no row.
Result<Annotation, AnnotationStoreError> AnnotationStore::annotationSync(const std::string& id) {
    return queue_.sync([&] {
        return withDatabase<Annotation>([&](SQLiteDatabase& db) -> Result<Annotation, AnnotationStoreError> {
            auto rows = fetchAnnotations(db, "SELECT * FROM annotations WHERE id = ?1 AND state <> 'draft';",
                                         [&](SQLiteStatement& s) { s.bind(1, identifierText(id)); });
            if (rows.empty()) return failure(AnnotationStoreError::notFound());
            return std::move(rows.front());
        });
    });
}

Result<std::vector<Annotation>, AnnotationStoreError> AnnotationStore::annotationsForAgentSync(const std::string& agent,
                                                                                               std::int64_t limit) {
    return queue_.sync([&] {
        return withDatabase<std::vector<Annotation>>(
            [&](SQLiteDatabase& db) -> Annotations { return agentRows(db, "a.state <> 'draft'", agent, limit); });
    });
}

Result<std::vector<Annotation>, AnnotationStoreError> AnnotationStore::deliveredAnnotationsForAgentSync(
    const std::string& agent, std::int64_t limit) {
    return queue_.sync([&] {
        return withDatabase<std::vector<Annotation>>(
            [&](SQLiteDatabase& db) -> Annotations { return agentRows(db, "a.state = 'delivered'", agent, limit); });
    });
}

Result<std::vector<Annotation>, AnnotationStoreError> AnnotationStore::annotationsUnderDirectorySync(
    std::string_view directory, std::int64_t limit) {
    return queue_.sync([&] {
        return withDatabase<std::vector<Annotation>>([&](SQLiteDatabase& db) -> Annotations {
            return directoryRows(db, "a.state <> 'draft'", directory, limit);
        });
    });
}

Result<std::vector<Annotation>, AnnotationStoreError> AnnotationStore::deliveredAnnotationsUnderDirectorySync(
    std::string_view directory, std::int64_t limit) {
    return queue_.sync([&] {
        return withDatabase<std::vector<Annotation>>([&](SQLiteDatabase& db) -> Annotations {
            return directoryRows(db, "a.state = 'delivered'", directory, limit);
        });
    });
}

// Splits delivered annotations into full rows that are in scope, up to candidateLimit, and the IDs
// of the others, up to otherLimit, both oldest first.
Result<AnnotationStore::DeliveredSelection, AnnotationStoreError> AnnotationStore::deliveredSelectionSync(
    std::string_view directory, const std::optional<std::string>& agent, std::int64_t candidateLimit,
    std::int64_t otherLimit) {
    const std::string prefix = directoryPrefix(directory);
    const std::string itself = standardizedDirectory(directory);
    // Addressed to the agent wherever it lies, or addressed to nobody and under the directory.
    const std::string clause = "(a.agent IS ?1 OR (a.agent IS NULL AND " + underDirectory("a.doc_path", 2, 4) + "))";
    // Makes a binder for a given limit, so the two queries differ only in ?3. With no agent, ?1
    // gets value_or's fallback instead of NULL, so `a.agent IS ?1` cannot match rows whose agent
    // is NULL. Those rows are in scope only through the directory half of the clause.
    auto bind = [&](std::int64_t limit) {
        return [&, limit](SQLiteStatement& s) {
            s.bind(1, agent.value_or("")).bind(2, prefix).bind(3, boundLimit(limit)).bind(4, itself);
        };
    };
    return queue_.sync([&] {
        return withDatabase<DeliveredSelection>(
            [&](SQLiteDatabase& db) -> Result<DeliveredSelection, AnnotationStoreError> {
                DeliveredSelection selection;
                selection.inScope = fetchAnnotations(db,
                                                     "SELECT a.* FROM annotations a WHERE a.state = 'delivered' AND " +
                                                         clause + " ORDER BY a.created_at ASC LIMIT ?3;",
                                                     bind(candidateLimit));
                // For delivered rows outside the clause, only the ID is read. IDs that are not
                // canonical UUIDs are dropped.
                readRows(db, "SELECT a.id FROM annotations a WHERE a.state = 'delivered' AND NOT " + clause +
                               " ORDER BY a.created_at ASC LIMIT ?3;",
                           bind(otherLimit), [&](const SQLiteStatement& row) {
                               if (auto id = UUID::canonical(row.text(0))) selection.outOfScopeIDs.push_back(*id);
                           });
                return selection;
            });
    });
}

}  // namespace lirvex
