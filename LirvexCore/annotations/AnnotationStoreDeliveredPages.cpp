#include "LirvexCore/annotations/AnnotationStore.h"

#include "LirvexCore/annotations/internal/AnnotationStoreRows.h"
#include "LirvexCore/foundation/UUID.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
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

// The digest of the identifiers given, as an SQL aggregate: a 16-byte blob of the count and the
// sum. Summed inside SQLite, so the check of a mark steps once per range instead of once per row.
void digestStep(sqlite3_context* context, int, sqlite3_value** values) {
    auto* digest = static_cast<DeliveredDigest*>(sqlite3_aggregate_context(context, sizeof(DeliveredDigest)));
    if (!digest) return;
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    const int bytes = sqlite3_value_bytes(values[0]);
    digest->add(text ? std::string_view(text, static_cast<std::size_t>(bytes)) : std::string_view());
}

void digestFinal(sqlite3_context* context) {
    // No context was made when the range held no row.
    const auto* made = static_cast<DeliveredDigest*>(sqlite3_aggregate_context(context, 0));
    const DeliveredDigest digest = made ? *made : DeliveredDigest();
    unsigned char bytes[16];
    std::memcpy(bytes, &digest.count, 8);
    std::memcpy(bytes + 8, &digest.idSum, 8);
    sqlite3_result_blob(context, bytes, sizeof bytes, SQLITE_TRANSIENT);
}

// The digest of the delivered rows at or before the mark, read through the delivered index: the
// rows made earlier, then those made at the same time up to the mark's identifier (one range on
// the time costs SQLite far less per row than a range on the pair).
DeliveredDigest digestThrough(SQLiteDatabase& db, const DeliveredMark& mark) {
    if (sqlite3_create_function_v2(db.handle(), "lirvex_delivered_digest", 1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr, nullptr,
                                   digestStep, digestFinal, nullptr) != SQLITE_OK) {
        throw SQLiteError(SQLITE_ERROR, db.errorMessage());
    }
    auto parts = db.prepare(
        "SELECT lirvex_delivered_digest(a.id) FROM annotations a WHERE a.state = 'delivered' AND a.created_at < ?1 "
        "UNION ALL SELECT lirvex_delivered_digest(a.id) FROM annotations a WHERE a.state = 'delivered' AND "
        "a.created_at = ?1 AND a.id <= ?2;");
    parts.bind(1, mark.createdAt).bind(2, mark.id);
    DeliveredDigest digest;
    while (parts.step()) {
        const void* blob = sqlite3_column_blob(parts.handle(), 0);
        if (!blob || sqlite3_column_bytes(parts.handle(), 0) != 16) continue;
        DeliveredDigest part;
        std::memcpy(&part.count, blob, 8);
        std::memcpy(&part.idSum, static_cast<const unsigned char*>(blob) + 8, 8);
        digest += part;
    }
    return digest;
}

// The leading run of walked rows that `keep` dropped, followed page by page once `keep` has
// answered: a row it kept, or one it was not asked about, ends the run for good.
class SettledRun {
public:
    explicit SettledRun(std::optional<DeliveredMark> start) : end_(std::move(start)) {}

    const std::optional<DeliveredMark>& end() const { return end_; }

    // A delivered row as the walk read it, its types taken before any column was converted.
    struct Walked {
        std::string_view stored;  // the identifier's text
        bool textID = false;
        std::optional<double> createdAt;  // none when not a number
        static Walked read(SQLiteStatement& row) {
            Walked walked;
            walked.textID = sqlite3_column_type(row.handle(), 0) == SQLITE_TEXT;
            const int timeType = sqlite3_column_type(row.handle(), 3);
            if (timeType == SQLITE_FLOAT || timeType == SQLITE_INTEGER) {
                walked.createdAt = sqlite3_column_double(row.handle(), 3);
            }
            walked.stored = textOf(row, 0);
            return walked;
        }
    };

    // A row of the page now being gathered: `canonical` is its identifier as handed to `keep` (at
    // `place` in the page), none for a row not handed over: one whose identifier is not a UUID
    // (never delivered, so it does not end the run) or one `unasked`. A row that ends the run is
    // the last one remembered.
    void walked(const Walked& row, const std::string* canonical, std::size_t place, bool unasked) {
        if (!open_ || sealed_) return;
        Row entry;
        // The walk orders text after every number: from the first creation time that is not a
        // number on, no mark can name a place.
        entry.ends = unasked || !row.createdAt || !row.textID;
        sealed_ = entry.ends;
        if (!entry.ends) {
            entry.createdAt = *row.createdAt;
            if (canonical && row.stored == *canonical) {
                entry.place = place;
            } else {
                entry.stored = storedIDs_.size();
                storedIDs_.emplace_back(row.stored);
            }
        }
        rows_.push_back(entry);
    }

    // `pending[i]`: `keep` kept the page's identifier i.
    void follow(const std::vector<std::string>& page, const std::vector<bool>& pending) {
        const Row* last = nullptr;
        for (const Row& row : rows_) {
            if (row.ends || (row.stored == none && pending[row.place])) {
                open_ = false;
                break;
            }
            digest_.add(idOf(row, page));
            last = &row;
        }
        if (last) {
            if (!end_) end_.emplace();
            end_->createdAt = last->createdAt;
            end_->id = idOf(*last, page);
            end_->digest += digest_;
        }
        digest_ = {};
        rows_.clear();
        storedIDs_.clear();
        if (sealed_) open_ = false;
    }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    struct Row {
        double createdAt = 0;
        std::size_t place = none;   // of its identifier in the page, when stored in canonical form
        std::size_t stored = none;  // of its identifier in `storedIDs_` otherwise
        bool ends = false;
    };
    std::string_view idOf(const Row& row, const std::vector<std::string>& page) const {
        return row.stored == none ? std::string_view(page[row.place]) : std::string_view(storedIDs_[row.stored]);
    }

    std::optional<DeliveredMark> end_;
    DeliveredDigest digest_;  // of the rows followed in this page
    std::vector<Row> rows_;
    std::vector<std::string> storedIDs_;
    bool open_ = true;
    bool sealed_ = false;  // a row that ends the run is remembered
};

}  // namespace

Result<AnnotationStore::DeliveredPages, AnnotationStoreError> AnnotationStore::deliveredPagesSync(
    const DeliveredPaging& paging, const DeliveredPageFilter& keep) {
    const auto firstPage = static_cast<std::size_t>(std::max<std::int64_t>(paging.pageSize, 1));
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(paging.wanted, 1));
    // A selection looks at the identifiers outside its scope as well: one walk serves both lists.
    const auto otherLimit = paging.scope == DeliveredPaging::Scope::selection
                                ? static_cast<std::size_t>(std::max<std::int64_t>(paging.otherLimit, 0))
                                : 0;
    const WalkScope scope(paging);
    return queue_.sync([&] {
        return withDatabase<DeliveredPages>([&](SQLiteDatabase& db) -> Result<DeliveredPages, AnnotationStoreError> {
            DeliveredPages pages;
            std::vector<std::string> kept;
            try {
                SQLiteReadTransaction snapshot(db);
                const bool resumed = paging.resumeAfter &&
                                     digestThrough(db, *paging.resumeAfter) == paging.resumeAfter->digest;
                SettledRun run(resumed ? paging.resumeAfter : std::nullopt);
                // The page holds identifiers of both lists, in walk order; `inScope` tells them apart.
                std::vector<std::string> page;
                std::vector<bool> inScope;
                std::size_t pageInScope = 0;
                std::size_t othersAsked = 0;
                auto keepPage = [&] {
                    std::vector<bool> pending(page.size(), false);
                    const auto answer = page.empty() ? std::vector<std::string>() : keep(page);
                    // `keep` answers with the page's identifiers it keeps, in their order.
                    for (std::size_t i = 0, j = 0; i < page.size() && j < answer.size(); ++i) {
                        if (answer[j] != page[i]) continue;
                        pending[i] = true;
                        ++j;
                        if (!inScope[i]) {
                            pages.outOfScopeIDs.push_back(page[i]);
                        } else if (kept.size() < wanted) {
                            kept.push_back(page[i]);
                        }
                    }
                    run.follow(page, pending);
                    page.clear();
                    inScope.clear();
                    pageInScope = 0;
                };
                auto walk = db.prepare(std::string("SELECT a.id, a.agent, a.doc_path, a.created_at FROM "
                                                   "annotations a WHERE a.state = 'delivered' ") +
                                       (resumed ? "AND (a.created_at, a.id) > (?1, ?2) " : "") +
                                       "ORDER BY a.created_at ASC, a.id ASC;");
                if (resumed) walk.bind(1, paging.resumeAfter->createdAt).bind(2, paging.resumeAfter->id);
                // The usual scope stops within the first page; one whose old annotations were
                // all handed over is read on in large pages, so the filter is asked few times.
                std::size_t pageSize = firstPage;
                while ((kept.size() < wanted || othersAsked < otherLimit) && walk.step()) {
                    ++pages.rowsWalked;
                    const bool rowInScope = scope.holds(walk);
                    const auto row = SettledRun::Walked::read(walk);
                    if (rowInScope ? kept.size() >= wanted : othersAsked >= otherLimit) {
                        run.walked(row, nullptr, 0, true);
                        continue;
                    }
                    auto id = UUID::canonical(row.stored);
                    if (!id) {
                        run.walked(row, nullptr, 0, false);
                        continue;
                    }
                    page.push_back(std::move(*id));
                    run.walked(row, &page.back(), page.size() - 1, false);
                    inScope.push_back(rowInScope);
                    if (!rowInScope) {
                        ++othersAsked;
                        continue;
                    }
                    if (++pageInScope == pageSize) {
                        keepPage();
                        pageSize = std::max(pageSize, laterPage);
                        // At its full size at once: a page grown by doubling would touch fresh
                        // memory for every copy on the way.
                        page.reserve(pageSize);
                    }
                }
                // Also when only rows not handed over are left: the run takes them in.
                keepPage();
                walk = SQLiteStatement();
                pages.settledThrough = run.end();
                pages.kept = rowsOf(db, kept);
                snapshot.commit();
            } catch (const SQLiteError& error) {
                return failure(readFailure(error));
            }
            return pages;
        });
    });
}

}  // namespace lirvex
