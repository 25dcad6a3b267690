#include "LirvexCore/annotations/AnnotationStore.h"

#include "LirvexCore/annotations/internal/AnnotationStoreRows.h"
#include "LirvexCore/foundation/UUID.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

namespace lirvex {

using namespace annotation_rows;

namespace {

using Paging = AnnotationStore::DeliveredPaging;

// Identifiers bound per statement when the kept rows are read back.
constexpr std::size_t idChunk = 400;
// Identifiers handed to the filter at once after the first page.
constexpr std::size_t laterPage = 16384;

// A column's text without a copy, valid until the statement moves on; the walks read thousands.
std::string_view textOf(SQLiteStatement& statement, int column) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle(), column));
    const int count = sqlite3_column_bytes(statement.handle(), column);
    return data ? std::string_view(data, static_cast<std::size_t>(count)) : std::string_view();
}

// Which delivered rows a walk keeps, tested on a row's agent (column 1) and document path
// (column 2) as SQLite compares texts (bytewise; a value that is not text equals no text and
// lies in no range of texts). Made here rather than in the query: on a walk through thousands of
// rows SQLite's evaluation of the test cost more than reading the rows.
class WalkScope {
public:
    explicit WalkScope(const Paging& paging)
        : kind_(paging.scope),
          agent_(paging.agent.value_or("")),
          prefix_(AnnotationStore::directoryPrefix(paging.directory)),
          itself_(standardizedDirectory(paging.directory)),
          bound_(prefixBound(prefix_)) {}

    bool holds(SQLiteStatement& row) const {
        const int agentType = sqlite3_column_type(row.handle(), 1);
        const bool addressed = agentType == SQLITE_TEXT && textOf(row, 1) == agent_;
        switch (kind_) {
        case Paging::Scope::selection:
            // Without an agent the agent test is made against the empty text, so only what is
            // addressed to nobody under the directory is in scope.
            return addressed || (agentType == SQLITE_NULL && underDirectory(row));
        case Paging::Scope::underDirectory:
            return underDirectory(row);
        case Paging::Scope::forAgent:
            return addressed;
        }
        return false;
    }

private:
    // The paths that start with the prefix (which ends in "/") are the ones from the prefix up
    // to, not including, the prefix with its "/" raised to "0".
    static std::string prefixBound(std::string prefix) {
        if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
        return prefix;
    }

    bool underDirectory(SQLiteStatement& row) const {
        if (sqlite3_column_type(row.handle(), 2) != SQLITE_TEXT) return false;
        const std::string_view path = textOf(row, 2);
        return path == itself_ || (path >= prefix_ && path < bound_);
    }

    Paging::Scope kind_;
    std::string agent_;
    std::string prefix_;
    std::string itself_;
    std::string bound_;
};

AnnotationStoreError readFailure(const SQLiteError& error) { return AnnotationStoreError::unavailable(error.what()); }

// The rows of the identifiers, in the order given; rows that vanished or do not decode are left out.
std::vector<Annotation> rowsOf(SQLiteDatabase& db, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, Annotation> byID;
    for (std::size_t start = 0; start < ids.size(); start += idChunk) {
        const std::size_t count = std::min(idChunk, ids.size() - start);
        std::string sql = "SELECT * FROM annotations WHERE id IN (";
        for (std::size_t i = 1; i <= count; ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
        sql += ");";
        auto statement = db.prepare(sql);
        for (std::size_t i = 0; i < count; ++i) statement.bind(static_cast<int>(i + 1), ids[start + i]);
        while (statement.step()) {
            if (auto annotation = decodeAnnotation(statement)) byID.emplace(annotation->id, std::move(*annotation));
        }
    }
    std::vector<Annotation> rows;
    for (const auto& id : ids) {
        if (auto found = byID.find(id); found != byID.end()) rows.push_back(found->second);
    }
    return rows;
}

}  // namespace

Result<AnnotationStore::DeliveredPages, AnnotationStoreError> AnnotationStore::deliveredPagesSync(
    const DeliveredPaging& paging, const DeliveredPageFilter& keep) {
    const auto firstPage = static_cast<std::size_t>(std::max<std::int64_t>(paging.pageSize, 1));
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(paging.wanted, 1));
    const WalkScope scope(paging);
    return queue_.sync([&] {
        return withDatabase<DeliveredPages>([&](SQLiteDatabase& db) -> Result<DeliveredPages, AnnotationStoreError> {
            DeliveredPages pages;
            std::vector<std::string> kept;
            auto keepPage = [&](std::vector<std::string>& page) {
                for (auto& id : keep(page)) {
                    if (kept.size() == wanted) break;
                    kept.push_back(std::move(id));
                }
                page.clear();
            };
            try {
                db.exec("BEGIN;");
                try {
                    // A selection lists the identifiers outside its scope as well: one walk over
                    // the delivered rows serves both lists.
                    const auto otherLimit = paging.scope == DeliveredPaging::Scope::selection
                                                ? static_cast<std::size_t>(std::max<std::int64_t>(paging.otherLimit, 0))
                                                : 0;
                    auto walk = db.prepare(
                        "SELECT a.id, a.agent, a.doc_path FROM annotations a WHERE a.state = 'delivered' ORDER BY "
                        "a.created_at ASC, a.id ASC;");
                    std::vector<std::string> page;
                    // The usual scope stops within the first page; one whose old annotations were
                    // all handed over is read on in large pages, so the filter is asked few times.
                    std::size_t pageSize = firstPage;
                    while ((kept.size() < wanted || pages.outOfScopeIDs.size() < otherLimit) && walk.step()) {
                        const bool inScope = scope.holds(walk);
                        if (inScope ? kept.size() >= wanted : pages.outOfScopeIDs.size() >= otherLimit) continue;
                        auto id = UUID::canonical(textOf(walk, 0));
                        if (!id) continue;
                        if (!inScope) {
                            pages.outOfScopeIDs.push_back(std::move(*id));
                            continue;
                        }
                        page.push_back(std::move(*id));
                        if (page.size() == pageSize) {
                            keepPage(page);
                            pageSize = std::max(pageSize, laterPage);
                            // At its full size at once: a page grown by doubling would touch fresh
                            // memory for every copy on the way.
                            page.reserve(pageSize);
                        }
                    }
                    if (!page.empty() && kept.size() < wanted) keepPage(page);
                    walk = SQLiteStatement();
                    pages.kept = rowsOf(db, kept);
                } catch (...) {
                    db.rollbackQuietly();
                    throw;
                }
                db.exec("COMMIT;");
            } catch (const SQLiteError& error) {
                return failure(readFailure(error));
            }
            return pages;
        });
    });
}

}  // namespace lirvex
