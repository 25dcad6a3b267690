#pragma once

// Statement helpers and the row codec shared by the annotation store's operations. Internal to
// the annotations library; everything here runs on the store's queue with its connection.

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/annotations/AnnotationOutput.h"
#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/annotations/AnnotationStoreError.h"
#include "LirvexCore/foundation/MainCallbackDispatcher.h"
#include "LirvexCore/foundation/Result.h"
#include "LirvexCore/foundation/SQLite.h"

#include <cassert>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex::annotation_rows {

using Binder = std::function<void(SQLiteStatement&)>;

// A read the file could not answer (damaged, unreadable): the operation fails as `unavailable`
// with the database's message, where a failing write is `writeFailed`.
class ReadFailure : public SQLiteError {
public:
    using SQLiteError::SQLiteError;
};

// `SQLiteDatabase::readRows`, its failures thrown as ReadFailure.
template <class Bind, class Row>
void readRows(SQLiteDatabase& db, std::string_view sql, Bind&& bind, Row&& row) {
    try {
        db.readRows(sql, std::forward<Bind>(bind), std::forward<Row>(row));
    } catch (const ReadFailure&) {
        throw;
    } catch (const SQLiteError& error) {
        throw ReadFailure(error.code(), error.what());
    }
}
using StoreResult = Result<Unit, AnnotationStoreError>;

// An identifier as stored: its canonical upper-case text (text that is no UUID is kept as given,
// so it simply matches nothing).
std::string identifierText(std::string_view id);

// Limits are bound as at least 1.
std::int64_t boundLimit(std::int64_t limit);

// Prepares, binds and steps a statement that returns no rows. Prepare and step failures come
// back as writeFailed with SQLite's message; `changes` receives the number of rows changed.
StoreResult execute(SQLiteDatabase& db, std::string_view sql, const Binder& bind, std::int64_t* changes = nullptr);

// The annotations of a statement over whole `annotations` rows; undecodable rows are skipped.
std::vector<Annotation> fetchAnnotations(SQLiteDatabase& db, std::string_view sql, const Binder& bind);
std::optional<Annotation> decodeAnnotation(const SQLiteStatement& row);

// The JSON kept in `anchor_json` for an element or region anchor, with sorted keys.
std::string anchorJSON(const AnnotationElementAnchor& anchor);
std::string anchorJSON(const AnnotationRegionAnchor& anchor);

// Writes one annotation with the twenty columns in schema order.
StoreResult insertAnnotation(SQLiteDatabase& db, const Annotation& annotation);

// The SQL condition "the column lies in the directory or below it", with the directory bound as
// parameter `directoryIndex` and its prefix (ending in "/") as `prefixIndex`.
std::string underDirectory(std::string_view column, int prefixIndex, int directoryIndex);
// The standardized directory itself (no trailing "/" except for the root).
std::string standardizedDirectory(std::string_view directory);

// "'a', 'b'": the store's own names of tables, indexes or triggers as an SQL list of texts.
std::string sqlNameList(const std::vector<std::string>& names);

// The index of the delivered walk, and the table and the triggers that keep the epoch of the
// delivered rows (`DeliveredEpoch`): what this program adds to the annotation database.
const std::vector<std::string>& deliveredEpochObjectNames();
// Makes the file keep that epoch afresh, under a new lineage: for a file that lacks any of them.
// A file that cannot take them now (read-only, busy) still opens, and its walks start at the
// beginning.
void keepDeliveredEpoch(SQLiteDatabase& db);

// Hands a completion its value on the main thread; an absent completion gets nothing.
template <class T>
void deliver(const std::function<void(T)>& completion, T value) {
    if (!completion) return;
    MainCallbackDispatcher::dispatch(
        [completion, value = std::move(value)]() mutable { completion(std::move(value)); });
}

}  // namespace lirvex::annotation_rows

namespace lirvex {

template <class T>
Result<T, AnnotationStoreError> AnnotationStore::withDatabase(
    const std::function<Result<T, AnnotationStoreError>(SQLiteDatabase&)>& body) {
    // The connection has no mutex of its own: the queue is what keeps it to one thread.
    assert(queue_.isCurrent());
    if (!database_.isOpen()) {
        if (auto error = openDatabase()) return failure(std::move(*error));
    }
    // A transaction that cannot begin or commit (the database stayed busy) fails the write.
    try {
        return body(database_);
    } catch (const annotation_rows::ReadFailure& error) {
        return failure(AnnotationStoreError::unavailable(error.what()));
    } catch (const SQLiteError& error) {
        return failure(AnnotationStoreError::writeFailed(error.what()));
    }
}

template <class T>
void AnnotationStore::runAsync(Completion<T> completion,
                               std::function<Result<T, AnnotationStoreError>(SQLiteDatabase&)> body) {
    queue_.async([this, completion = std::move(completion), body = std::move(body)] {
        annotation_rows::deliver(completion, withDatabase<T>(body));
    });
}

}  // namespace lirvex
