#include "LirvexCore/annotations/AnnotationStore.h"

#include "LirvexCore/annotations/AnnotationStoreRows.h"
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

// The scope's condition with its parameters from ?1 on, and the binder of those parameters.
struct ScopeCondition {
    std::string sql;
    Binder bind;
};

// The paths that start with the prefix (which ends in "/") are the ones from the prefix up to,
// not including, the prefix with its "/" raised to "0": a range the walk compares without
// cutting a substring out of every row.
std::string prefixBound(std::string prefix) {
    if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
    return prefix;
}

ScopeCondition scopeCondition(const Paging& paging) {
    const std::string prefix = AnnotationStore::directoryPrefix(paging.directory);
    const std::string itself = standardizedDirectory(paging.directory);
    const std::string bound = prefixBound(prefix);
    switch (paging.scope) {
    case Paging::Scope::selection:
        // Without an agent the agent test is made against the empty text, so only what is
        // addressed to nobody under the directory is in scope.
        return {"(a.agent IS ?1 OR (a.agent IS NULL AND (a.doc_path = ?3 OR (a.doc_path >= ?2 AND a.doc_path < ?4))))",
                [agent = paging.agent.value_or(""), prefix, itself, bound](SQLiteStatement& s) {
                    s.bind(1, agent).bind(2, prefix).bind(3, itself).bind(4, bound);
                }};
    case Paging::Scope::underDirectory:
        return {"(a.doc_path = ?2 OR (a.doc_path >= ?1 AND a.doc_path < ?3))",
                [prefix, itself, bound](SQLiteStatement& s) { s.bind(1, prefix).bind(2, itself).bind(3, bound); }};
    case Paging::Scope::forAgent:
        return {"a.agent = ?1", [agent = paging.agent.value_or("")](SQLiteStatement& s) { s.bind(1, agent); }};
    }
    return {"0", {}};
}

// A column's text without a copy, valid until the statement moves on; the walks read thousands.
std::string_view textOf(SQLiteStatement& statement, int column) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle(), column));
    const int count = sqlite3_column_bytes(statement.handle(), column);
    return data ? std::string_view(data, static_cast<std::size_t>(count)) : std::string_view();
}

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
    const ScopeCondition condition = scopeCondition(paging);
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
                    // A selection lists the identifiers outside its scope as well; one walk over the
                    // delivered rows serves both lists, each row marked with the scope's test (1 in,
                    // 0 out; an unknown test, as with NOT in a WHERE, puts a row in neither).
                    const bool listOthers =
                        paging.scope == DeliveredPaging::Scope::selection && paging.otherLimit > 0;
                    const auto otherLimit = listOthers ? static_cast<std::size_t>(paging.otherLimit) : 0;
                    auto walk = db.prepare(
                        listOthers ? "SELECT a.id, " + condition.sql +
                                         " FROM annotations a WHERE a.state = 'delivered' ORDER BY a.created_at ASC, "
                                         "a.id ASC;"
                                   : "SELECT a.id, 1 FROM annotations a WHERE a.state = 'delivered' AND " +
                                         condition.sql + " ORDER BY a.created_at ASC, a.id ASC;");
                    condition.bind(walk);
                    std::vector<std::string> page;
                    // The usual scope stops within the first page; one whose old annotations were
                    // all handed over is read on in large pages, so the filter is asked few times.
                    std::size_t pageSize = firstPage;
                    while ((kept.size() < wanted || pages.outOfScopeIDs.size() < otherLimit) && walk.step()) {
                        if (sqlite3_column_type(walk.handle(), 1) == SQLITE_NULL) continue;
                        const bool inScope = sqlite3_column_int(walk.handle(), 1) != 0;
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
