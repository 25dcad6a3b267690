/*
 * Records which output documents were made from which annotations, and reads those records back.
 * Output rows live in `annotation_outputs` and their links to annotations in
 * `annotation_output_links`. fetchOutputs turns whole output rows into AnnotationOutput values,
 * then completeOutput fills each one's linked annotation IDs and whether its file exists.
 * registerOutputSync checks the linked annotations, updates or inserts the output row matched by
 * path or file identifier, and adds the links, all inside one immediate transaction. The other
 * methods read through queue_, either waiting for the result or handing it to a completion, and
 * wrap store errors as AnnotationOutputError::store.
 */
#include "LirvexCore/annotations/AnnotationStore.h"

#include "LirvexCore/annotations/internal/AnnotationStoreRows.h"
#include "LirvexCore/foundation/UUID.h"

#include <system_error>

namespace lirvex {

using namespace annotation_rows;

namespace {

using Outputs = Result<std::vector<AnnotationOutput>, AnnotationOutputError>;

// The annotations linked to an output, in the order the database gives them, and whether its file
// is there: both are filled at every read.
void completeOutput(SQLiteDatabase& db, AnnotationOutput& output) {
    // The list is rebuilt from the link table on every call, so it holds only what this read
    // finds.
    output.annotationIDs.clear();
    readRows(db, "SELECT annotation_id FROM annotation_output_links WHERE output_id = ?1;",
        [&](SQLiteStatement& s) { s.bind(1, output.id); },
        [&](const SQLiteStatement& row) {
            // A link whose ID text is not a canonical UUID is dropped instead of failing the read.
            if (auto id = UUID::canonical(row.text(0))) output.annotationIDs.push_back(*id);
        });
    // With the error_code overload, a filesystem error gives false instead of throwing, so an
    // unreadable path counts as unreachable.
    std::error_code error;
    output.isReachable = std::filesystem::exists(output.document.path, error);
}

// The outputs of a statement over whole `annotation_outputs` rows, completed. All rows are read
// before the links are.
std::vector<AnnotationOutput> fetchOutputs(SQLiteDatabase& db, std::string_view sql, const Binder& bind) {
    std::vector<AnnotationOutput> outputs;
    // The binder is optional: an empty Binder binds nothing, which suits statements without
    // parameters.
    readRows(db, sql, [&](SQLiteStatement& s) { if (bind) bind(s); }, [&](const SQLiteStatement& row) {
        // Columns are read by position: 0 id, 1 file identifier, 2 path, 3 client, 4 summary, 5
        // registration time, so callers must select whole `annotation_outputs` rows.
        auto id = UUID::canonical(row.text(0));
        auto path = row.optionalText(2), client = row.optionalText(3), summary = row.optionalText(4);
        // A row without a canonical ID, path, client or summary is skipped rather than failing the
        // whole read.
        if (!id || !path || !client || !summary) return;
        outputs.push_back({*id, {*path, row.optionalText(1)}, *client, *summary, row.real(5), {}, false});
    });
    for (auto& output : outputs) completeOutput(db, output);
    return outputs;
}

// A path match wins. A file-identifier match is tried only when no row has the path and the
// document carries an identifier. For example, a file renamed from /a/x.md to /a/y.md that keeps
// its identifier still finds its old output through the second query.
std::optional<AnnotationOutput> existingOutput(SQLiteDatabase& db, const DocumentIdentity& document) {
    auto byPath = fetchOutputs(db, "SELECT * FROM annotation_outputs WHERE doc_path = ?1 LIMIT 1;",
                               [&](SQLiteStatement& s) { s.bind(1, document.path); });
    if (!byPath.empty()) return std::move(byPath.front());
    if (!document.fileID) return std::nullopt;
    auto byFileID = fetchOutputs(db, "SELECT * FROM annotation_outputs WHERE doc_file_id = ?1 LIMIT 1;",
                                 [&](SQLiteStatement& s) { s.bind(1, *document.fileID); });
    if (!byFileID.empty()) return std::move(byFileID.front());
    return std::nullopt;
}

// Wraps a store error as a failed Result of any value type, so each public method can return it in
// one line.
template <class T>
Result<T, AnnotationOutputError> storeFailure(const AnnotationStoreError& error) {
    return failure(AnnotationOutputError::store(error));
}

}  // namespace

// Registers or refreshes the output for draft.document at time `at` and returns it completed. Only
// absolute paths are accepted: an empty or relative path fails as unidentifiableDocument before
// the queue is used.
Result<AnnotationOutput, AnnotationOutputError> AnnotationStore::registerOutputSync(const AnnotationOutputDraft& draft,
                                                                                    double at) {
    const std::string& path = draft.document.path;
    if (path.empty() || path.front() != '/') return failure(AnnotationOutputError::unidentifiableDocument(path));

    // Both are set inside the transaction and read after it. `unknown` names the first linked ID
    // with no annotation row, and `registered` holds the output once the body has succeeded.
    std::optional<std::string> unknown;
    std::optional<AnnotationOutput> registered;
    auto result = queue_.sync([&] {
        return withDatabase<Unit>([&](SQLiteDatabase& db) {
            return db.immediateTransaction([&]() -> StoreResult {
                // Every linked annotation must exist before anything is written. The first missing
                // one ends the transaction with writeFailed, and its ID in `unknown` lets the
                // caller report it.
                for (const auto& annotationID : draft.annotationIDs) {
                    bool exists = false;
                    readRows(db, "SELECT 1 FROM annotations WHERE id = ?1;",
                        [&](SQLiteStatement& s) { s.bind(1, identifierText(annotationID)); },
                        [&](const SQLiteStatement&) { exists = true; });
                    if (!exists) {
                        unknown = identifierText(annotationID);
                        return failure(AnnotationStoreError::writeFailed("关联批注不存在"));
                    }
                }
                auto existing = existingOutput(db, draft.document);
                // Reusing the matched output's ID keeps one row per document, so registering again
                // updates that row in place and leaves its earlier links.
                const std::string id = existing ? existing->id : UUID::random();
                auto write =
                    execute(db,
                            existing ? "UPDATE annotation_outputs SET doc_file_id = ?2, doc_path = ?3, client = ?4, "
                                       "summary = ?5, registered_at = ?6 WHERE id = ?1;"
                                     : "INSERT INTO annotation_outputs (id, doc_file_id, doc_path, client, "
                                       "summary, registered_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
                            [&](SQLiteStatement& s) {
                                // The update also rewrites doc_path and doc_file_id, so an output
                                // matched by file identifier takes the document's new path.
                                s.bind(1, id).bind(2, draft.document.fileID).bind(3, path);
                                s.bind(4, draft.client).bind(5, draft.summary).bind(6, at);
                            });
                if (!write) return write;
                // INSERT OR IGNORE turns a constraint conflict on a link, such as a link already
                // present from an earlier registration, into a silent skip instead of a failure.
                for (const auto& annotationID : draft.annotationIDs) {
                    auto link = execute(
                        db, "INSERT OR IGNORE INTO annotation_output_links (output_id, annotation_id) VALUES (?1, ?2);",
                        [&](SQLiteStatement& s) { s.bind(1, id).bind(2, identifierText(annotationID)); });
                    if (!link) return link;
                }
                // Completing from the database returns the earlier links together with the new
                // ones, and whether the file exists at this moment.
                AnnotationOutput output{id, draft.document, draft.client, draft.summary, at, {}, false};
                completeOutput(db, output);
                registered = std::move(output);
                return Unit{};
            });
        });
    });
    // Checked before `result`, because a missing annotation also makes the transaction fail with
    // writeFailed, and the caller should see unknownAnnotation instead.
    if (unknown) return failure(AnnotationOutputError::unknownAnnotation(*unknown));
    if (!result) return storeFailure<AnnotationOutput>(result.error());
    // `registered` is set whenever the transaction succeeded, so it holds a value here.
    return std::move(*registered);
}

// Returns outputs whose path is the directory itself or lies under it, newest first, at most
// max(limit, 1). ?1 is the slash-ended prefix, so /docs matches /docs/a.md but not /docsx/a.md.
Result<std::vector<AnnotationOutput>, AnnotationOutputError> AnnotationStore::outputsUnderDirectorySync(
    std::string_view directory, std::int64_t limit) {
    const std::string prefix = directoryPrefix(directory);
    const std::string itself = standardizedDirectory(directory);
    const std::string sql = "SELECT * FROM annotation_outputs WHERE " + underDirectory("doc_path", 1, 3) +
                            " ORDER BY registered_at DESC LIMIT ?2;";
    auto result = queue_.sync([&] {
        return withDatabase<std::vector<AnnotationOutput>>(
            [&](SQLiteDatabase& db) -> Result<std::vector<AnnotationOutput>, AnnotationStoreError> {
                return fetchOutputs(
                    db, sql, [&](SQLiteStatement& s) { s.bind(1, prefix).bind(2, boundLimit(limit)).bind(3, itself); });
            });
    });
    if (!result) return storeFailure<std::vector<AnnotationOutput>>(result.error());
    return std::move(result.value());
}

namespace {

// Returns outputs linked to an annotation, newest registration first. The ID is canonicalized, so
// any spelling that UUID::canonical accepts matches the stored form.
std::vector<AnnotationOutput> outputsOfAnnotation(SQLiteDatabase& db, const std::string& annotationID) {
    return fetchOutputs(db,
                        "SELECT o.* FROM annotation_outputs o JOIN annotation_output_links l ON l.output_id = o.id "
                        "WHERE l.annotation_id = ?1 ORDER BY o.registered_at DESC;",
                        [&](SQLiteStatement& s) { s.bind(1, identifierText(annotationID)); });
}

}  // namespace

Result<std::vector<AnnotationOutput>, AnnotationOutputError> AnnotationStore::outputsForAnnotationSync(
    const std::string& id) {
    auto result = queue_.sync([&] {
        return withDatabase<std::vector<AnnotationOutput>>(
            [&](SQLiteDatabase& db) -> Result<std::vector<AnnotationOutput>, AnnotationStoreError> {
                return outputsOfAnnotation(db, id);
            });
    });
    if (!result) return storeFailure<std::vector<AnnotationOutput>>(result.error());
    return std::move(result.value());
}

// Returns annotations linked to an output, oldest first. Drafts are left out even when they are
// linked.
Result<std::vector<Annotation>, AnnotationOutputError> AnnotationStore::annotationsForOutputSync(
    const std::string& outputID) {
    auto result = queue_.sync([&] {
        return withDatabase<std::vector<Annotation>>(
            [&](SQLiteDatabase& db) -> Result<std::vector<Annotation>, AnnotationStoreError> {
                return fetchAnnotations(db,
                                        "SELECT a.* FROM annotations a JOIN annotation_output_links l ON "
                                        "l.annotation_id = a.id WHERE l.output_id = ?1 AND a.state <> 'draft' "
                                        "ORDER BY a.created_at ASC;",
                                        [&](SQLiteStatement& s) { s.bind(1, identifierText(outputID)); });
            });
    });
    if (!result) return storeFailure<std::vector<Annotation>>(result.error());
    return std::move(result.value());
}

// The asynchronous form of outputsForAnnotationSync. annotationID and completion are captured by
// value so they outlive this call, and a store error reaches the completion wrapped as
// AnnotationOutputError::store.
void AnnotationStore::outputs(const std::string& annotationID,
                              OutputCompletion<std::vector<AnnotationOutput>> completion) {
    queue_.async([this, annotationID, completion = std::move(completion)] {
        auto result = withDatabase<std::vector<AnnotationOutput>>(
            [&](SQLiteDatabase& db) -> Result<std::vector<AnnotationOutput>, AnnotationStoreError> {
                return outputsOfAnnotation(db, annotationID);
            });
        deliver(completion, result ? Outputs(std::move(result.value()))
                                   : Outputs(failure(AnnotationOutputError::store(result.error()))));
    });
}

// Gives the client of the output registered for the document. The completion gets nullopt both
// when there is none and when the store fails, so the two cases look the same to it.
void AnnotationStore::outputClient(const DocumentIdentity& document,
                                   std::function<void(std::optional<std::string>)> completion) {
    queue_.async([this, document, completion = std::move(completion)] {
        auto result = withDatabase<std::optional<std::string>>(
            [&](SQLiteDatabase& db) -> Result<std::optional<std::string>, AnnotationStoreError> {
                auto output = existingOutput(db, document);
                return output ? std::optional<std::string>(output->client) : std::nullopt;
            });
        deliver(completion, result ? result.value() : std::nullopt);
    });
}

}  // namespace lirvex
