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

// The epoch of the delivered rows, kept by triggers so that every writer of the file keeps it
// honest (the reader application, this program, a hand with the sqlite3 shell). A delivered row
// that arrives after every earlier one, in walk order, only raises the high point; one that
// arrives anywhere before it, or one that leaves or moves, raises the epoch. When this is made
// afresh (also when a trigger went missing, so changes may have gone unseen) the lineage is drawn
// anew, so no mark of before is trusted.
const std::string& deliveredEpochScript() {
    // True when the row NEW lands after the high point; a comparison that cannot decide (a null
    // identifier) counts as landing before it.
    static const std::string landsAfterHigh = "coalesce((NEW.created_at, NEW.id) > (high_created_at, high_id), 0) = 1";
    static const std::string script = std::string(R"SQL(
CREATE INDEX IF NOT EXISTS idx_annotations_delivered ON annotations(created_at, id, agent, doc_path, state)
    WHERE state = 'delivered';
CREATE TABLE IF NOT EXISTS delivered_epoch (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    lineage INTEGER NOT NULL,
    epoch INTEGER NOT NULL,
    high_created_at REAL,
    high_id TEXT
);
INSERT OR REPLACE INTO delivered_epoch (id, lineage, epoch, high_created_at, high_id)
    SELECT 1, random(), 0, created_at, id FROM (
        SELECT created_at, id FROM annotations WHERE state = 'delivered'
        UNION ALL SELECT NULL, NULL)
    ORDER BY created_at IS NULL, created_at DESC, id DESC LIMIT 1;
CREATE TRIGGER IF NOT EXISTS delivered_epoch_added AFTER INSERT ON annotations WHEN NEW.state = 'delivered'
BEGIN
    UPDATE delivered_epoch SET epoch = epoch + 1
        WHERE high_created_at IS NOT NULL AND NOT )SQL") +
        landsAfterHigh + R"SQL(;
    UPDATE delivered_epoch SET high_created_at = NEW.created_at, high_id = NEW.id
        WHERE high_created_at IS NULL OR )SQL" +
        landsAfterHigh + R"SQL(;
END;
CREATE TRIGGER IF NOT EXISTS delivered_epoch_changed AFTER UPDATE OF id, created_at, state ON annotations
    WHEN (OLD.state = 'delivered' OR NEW.state = 'delivered')
        AND (OLD.id IS NOT NEW.id OR OLD.created_at IS NOT NEW.created_at OR OLD.state IS NOT NEW.state)
BEGIN
    UPDATE delivered_epoch SET epoch = epoch + 1
        WHERE OLD.state = 'delivered' OR (high_created_at IS NOT NULL AND NOT )SQL" +
        landsAfterHigh + R"SQL();
    UPDATE delivered_epoch SET high_created_at = NEW.created_at, high_id = NEW.id
        WHERE NEW.state = 'delivered' AND (high_created_at IS NULL OR )SQL" +
        landsAfterHigh + R"SQL();
END;
CREATE TRIGGER IF NOT EXISTS delivered_epoch_removed AFTER DELETE ON annotations WHEN OLD.state = 'delivered'
BEGIN
    UPDATE delivered_epoch SET epoch = epoch + 1;
END;
)SQL";
    return script;
}

// The file's epoch as this snapshot sees it; none while the file does not keep it whole.
std::optional<DeliveredEpoch> deliveredEpoch(SQLiteDatabase& db) {
    static const std::string query = [] {
        return "SELECT e.lineage, e.epoch, (SELECT COUNT(*) FROM sqlite_master WHERE name IN (" +
               sqlNameList(deliveredEpochObjectNames()) +
               ")) FROM delivered_epoch e WHERE e.id = 1;";
    }();
    try {
        auto read = db.prepare(query);
        if (!read.step() || read.int64(2) != std::ssize(deliveredEpochObjectNames())) {
            return std::nullopt;
        }
        return DeliveredEpoch{read.int64(0), read.int64(1)};
    } catch (const SQLiteError&) {
        return std::nullopt;  // a file that never kept it
    }
}

// A mark holds while the file's lineage and epoch are the ones it was made under and its own row
// is still delivered where it was: a copy of the file from before the mark, put back in place,
// lacks that row (or kept it and moved the epoch past it since).
bool markStands(SQLiteDatabase& db, const DeliveredMark& mark, const std::optional<DeliveredEpoch>& now) {
    if (!now || mark.epoch != *now) return false;
    auto row = db.prepare("SELECT 1 FROM annotations WHERE id = ?1 AND state = 'delivered' AND created_at = ?2;");
    row.bind(1, mark.id).bind(2, mark.createdAt);
    return row.step();
}

// The leading run of walked rows that `keep` dropped, followed page by page once `keep` has
// answered: a row it kept, or one it was not asked about, ends the run for good.
class SettledRun {
public:
    SettledRun(std::optional<DeliveredMark> start, DeliveredEpoch epoch) : end_(std::move(start)), epoch_(epoch) {}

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
            last = &row;
        }
        if (last) {
            if (!end_) end_.emplace();
            end_->createdAt = last->createdAt;
            end_->id = idOf(*last, page);
            end_->epoch = epoch_;
        }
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
    DeliveredEpoch epoch_;
    std::vector<Row> rows_;
    std::vector<std::string> storedIDs_;
    bool open_ = true;
    bool sealed_ = false;  // a row that ends the run is remembered
};

}  // namespace

const std::vector<std::string>& annotation_rows::deliveredEpochObjectNames() {
    static const std::vector<std::string> names{"idx_annotations_delivered", "delivered_epoch", "delivered_epoch_added",
                                                "delivered_epoch_changed", "delivered_epoch_removed"};
    return names;
}

void annotation_rows::keepDeliveredEpoch(SQLiteDatabase& db) {
    try {
        db.immediateTransaction([&] { db.exec(deliveredEpochScript()); });
    } catch (const SQLiteError&) {
    }
}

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
                const auto epoch = deliveredEpoch(db);
                const bool resumed = paging.resumeAfter && markStands(db, *paging.resumeAfter, epoch);
                SettledRun run(resumed ? paging.resumeAfter : std::nullopt, epoch.value_or(DeliveredEpoch()));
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
                // A file that does not keep the epoch makes no marks.
                if (epoch) pages.settledThrough = run.end();
                const bool firstToMark = !epoch && run.end();
                pages.kept = rowsOf(db, kept);
                snapshot.commit();
                // Settled rows and nothing to mark them with: the file keeps the epoch from now
                // on, so the walks after this one can start further on.
                if (firstToMark) keepDeliveredEpoch(db);
            } catch (const SQLiteError& error) {
                return failure(readFailure(error));
            }
            return pages;
        });
    });
}

}  // namespace lirvex
