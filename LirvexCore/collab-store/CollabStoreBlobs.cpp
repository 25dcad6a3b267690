/*
 * Keeps content-addressed copies of document bytes on disk, one file per SHA-256 digest, and
 * records in the blob_groups table which groups hold each digest. putBlob writes the file first
 * and the group row second. deleteBlobGroups is the only path here that removes rows and files: it
 * drops a group's rows, then removes each file no row still names. pruneBlobGroups and
 * retentionSweep work out which groups to keep and hand the rest to deleteBlobGroups.
 * retentionSweep reads, decides and deletes in separate onQueue turns, with decisions made off the
 * queue in between.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/PrivateFolders.h"
#include "LirvexCore/platform/SHA256.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace lirvex {
namespace {

using Digest = CollabStore::Digest;
using DigestSet = CollabStore::DigestSet;
using Groups = std::map<std::string, DigestSet>;

// Every group ID in blob_groups, each once; the query sets no order.
std::vector<std::string> distinctGroups(SQLiteDatabase& db) {
    return CollabLedger::queryStrings(db, "SELECT DISTINCT group_id FROM blob_groups;");
}

// The caller's SQL must take the group as parameter ?1 and return the digest in column 0.
std::vector<Digest> digestsOf(SQLiteDatabase& db, std::string_view sql, const std::string& group) {
    std::vector<Digest> digests;
    db.readRows(sql, [&](SQLiteStatement& s) { s.bind(1, group); },
        [&](SQLiteStatement& s) { digests.push_back(s.blob(0)); });
    return digests;
}

// The size of every distinct digest of the groups once; a missing file weighs nothing.
std::int64_t keptCopyBytes(const Groups& groups, const std::filesystem::path& directory,
                           std::map<Digest, std::int64_t, CollabStore::DigestLess>& sizeCache) {
    // The union across groups counts a shared digest once: groups A{x,y} and B{y} with x of 10
    // bytes and y of 5 give 15, not 20. Sizes are cached per digest across calls, so a missing
    // file stays at 0 for the whole sweep.
    DigestSet digests;
    for (const auto& [group, members] : groups) digests.insert(members.begin(), members.end());
    std::int64_t total = 0;
    for (const auto& digest : digests) {
        auto cached = sizeCache.find(digest);
        if (cached == sizeCache.end()) {
            std::error_code error;
            auto size = std::filesystem::file_size(CollabLedger::blobFile(directory, digest), error);
            cached = sizeCache.emplace(digest, error ? 0 : static_cast<std::int64_t>(size)).first;
        }
        total += cached->second;
    }
    return total;
}

}  // namespace

CollabStore::Digest CollabStore::putBlob(const std::vector<std::uint8_t>& content, const std::string& group) {
    requireApp("留底只由 App 写入（#489 写者纪律）");
    return onQueue([&] {
        auto& db = openDatabase();
        // The name comes from the content alone, so equal content put under two groups shares one
        // file and gets two rows.
        auto hash = SHA256::hash(content.data(), content.size());
        Digest digest(hash.begin(), hash.end());
        auto file = CollabLedger::blobFile(directoryURL_, digest);
        std::error_code error;
        // An existing file is not rewritten, since equal digests mean equal bytes; if the check
        // itself fails, it reports false and the write is attempted.
        if (!std::filesystem::exists(file, error)) {
            // Kept copies are the person's documents: only the person reads them.
            PrivateFolders::createDirectories(file.parent_path(), error);
            // Written through a temporary file and flushed before it takes the name, so a kept
            // copy is either whole or absent.
            try {
                FileIO::replace(file, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                                {.newFileMode = 0600});
            } catch (const FileError& failure) {
                // The row insert below is not reached, so a failed write leaves no row pointing at
                // a missing file.
                throw CollabStoreError::writeFailed("留底写入失败：" + failure.reason());
            }
        }
        db.immediateTransaction([&] {
            // OR IGNORE lets a repeated put of the same content into the same group finish without
            // an error.
            auto insert = CollabLedger::prepareWrite(db, "INSERT OR IGNORE INTO blob_groups (sha256, group_id) VALUES (?1, ?2);");
            insert.bindBlob(1, digest.data(), digest.size()).bind(2, group);
            CollabLedger::stepWrite(insert);
        });
        return digest;
    });
}

// Groups with no rows do not appear; each group's digests form a set, so repeated rows collapse.
std::map<std::string, CollabStore::DigestSet> CollabStore::blobGroups() {
    return onQueue([&] {
        Groups groups;
        openDatabase().readRows("SELECT group_id, sha256 FROM blob_groups;", [](SQLiteStatement&) {},
            [&](SQLiteStatement& s) { groups[s.text(0)].insert(s.blob(1)); });
        return groups;
    });
}

std::vector<std::string> CollabStore::deleteBlobGroups(const std::vector<std::string>& allGroups,
                                                       const std::set<std::string>& retained) {
    requireApp("留底回收只由 App 执行（#489 写者纪律）");
    return onQueue([&] {
        auto& db = openDatabase();
        std::vector<std::string> deleted;
        for (const auto& group : allGroups) {
            // Retained groups are never touched; the others are checked one by one, each against
            // the table as it stands after earlier deletions.
            if (retained.count(group)) continue;
            auto digests = digestsOf(db, "SELECT sha256 FROM blob_groups WHERE group_id = ?1;", group);
            // A group that shares a digest with a retained group stays whole.
            bool shared = std::any_of(digests.begin(), digests.end(), [&](const Digest& digest) {
                auto holders = CollabLedger::queryStrings(db, "SELECT group_id FROM blob_groups WHERE sha256 = ?1;",
                                                          std::nullopt, std::nullopt, digest);
                return std::any_of(holders.begin(), holders.end(),
                                   [&](const std::string& holder) { return retained.count(holder) > 0; });
            });
            if (shared) continue;
            // Each group's rows are removed in a transaction of their own, so a later failure
            // leaves earlier groups deleted.
            db.immediateTransaction([&] {
                auto remove = CollabLedger::prepareWrite(db, "DELETE FROM blob_groups WHERE group_id = ?1;");
                remove.bind(1, group);
                CollabLedger::stepWrite(remove);
            });
            for (const auto& digest : digests) {
                // Files are removed only after the rows are gone, and only when no other group
                // still counts the digest; a failed count keeps the file.
                auto holders = CollabLedger::queryInt64(db, "SELECT COUNT(*) FROM blob_groups WHERE sha256 = ?1;",
                                                        std::nullopt, digest);
                if (holders && *holders == 0) {
                    std::error_code ignored;
                    // Removal errors are ignored, so a group can be reported deleted while its
                    // file lingers on disk.
                    std::filesystem::remove(CollabLedger::blobFile(directoryURL_, digest), ignored);
                }
            }
            // A group named in the list but with no rows also ends up here and is reported as
            // deleted.
            deleted.push_back(group);
        }
        return deleted;
    });
}

std::vector<std::string> CollabStore::pruneBlobGroups(const std::function<bool(const std::string&)>& retaining) {
    // The caller's predicate runs after this queue turn ends, not on the queue.
    auto groups = onQueue([&] { return distinctGroups(openDatabase()); });
    std::set<std::string> retained;
    for (const auto& group : groups) {
        if (retaining(group)) retained.insert(group);
    }
    return deleteBlobGroups(groups, retained);
}

std::vector<std::string> CollabStore::retentionSweep(const CollabRetentionPolicy& policy, double now) {
    // Phase 1: the digests to keep, from the generations.
    struct Row {
        std::string docID;
        Digest sha256;
        // Generation time; day keys divide it by 86400, so it is read as seconds.
        double ts = 0;
        std::int64_t genNo = 0;
    };
    auto rows = onQueue([&] {
        std::vector<Row> result;
        // Ordering by gen_no within each document makes the first row of a day the lowest-numbered
        // generation that day.
        openDatabase().readRows("SELECT doc_id, sha256, ts, gen_no FROM generations ORDER BY doc_id, gen_no;",
            [](SQLiteStatement&) {},
            [&](SQLiteStatement& s) { result.push_back({s.text(0), s.blob(1), s.real(2), s.int64(3)}); });
        return result;
    });
    // With now 1000000 and a full window of 86400, every generation at or after 913600 is kept
    // whole.
    const double fullCutoff = now - policy.fullWindow;
    const double dailyCutoff = now - policy.dailyWindow;
    DigestSet keep;
    std::map<Digest, double, DigestLess> newestUse;
    std::map<std::string, const Row*> latest;
    std::set<std::string> dayKeys;
    for (const auto& row : rows) {
        // The newest time any generation used this digest, across all windows; it starts at 0 and
        // feeds the recency order in the byte-budget phase.
        auto& used = newestUse[row.sha256];
        used = std::max(used, row.ts);
        auto& docLatest = latest[row.docID];
        // The highest gen_no per document, whatever its age.
        if (!docLatest || docLatest->genNo < row.genNo) docLatest = &row;
        if (row.ts >= fullCutoff) {
            keep.insert(row.sha256);
        } else if (row.ts >= dailyCutoff) {
            // The first generation of each document and day inside the daily window.
            auto day = static_cast<std::int64_t>(std::trunc(row.ts / 86400));
            if (dayKeys.insert(row.docID + "#" + std::to_string(day)).second) keep.insert(row.sha256);
        }
    }
    DigestSet protectedDigests;
    // The newest generation of each document is kept even when older than both windows, and its
    // digest also shields its groups from byte-budget eviction.
    for (const auto& [doc, row] : latest) protectedDigests.insert(row->sha256);
    keep.insert(protectedDigests.begin(), protectedDigests.end());

    // Phase 2: groups that hold no kept digest go.
    auto groups = blobGroups();
    // A listed group missing from the map read just above is left out of the retained set and goes
    // to deletion.
    auto list = onQueue([&] { return distinctGroups(openDatabase()); });
    std::set<std::string> retained;
    for (const auto& group : list) {
        auto found = groups.find(group);
        if (found == groups.end()) continue;
        // A group is kept when any one of its digests is kept, so it may carry unkept digests with
        // it.
        if (std::any_of(found->second.begin(), found->second.end(), [&](const Digest& d) { return keep.count(d) > 0; })) {
            retained.insert(group);
        }
    }
    auto deleted = deleteBlobGroups(list, retained);

    // Phase 3: the byte budget, least recently used groups first.
    groups = blobGroups();
    std::map<Digest, std::int64_t, DigestLess> sizeCache;
    if (keptCopyBytes(groups, directoryURL_, sizeCache) <= policy.byteBudget) return deleted;
    std::vector<std::pair<double, std::string>> byRecency;
    for (const auto& [group, digests] : groups) {
        // A group whose digests no generation uses gets recency 0 and is evicted first.
        double recency = 0;
        for (const auto& digest : digests) {
            if (auto used = newestUse.find(digest); used != newestUse.end()) recency = std::max(recency, used->second);
        }
        byRecency.emplace_back(recency, group);
    }
    // The sort is stable, so groups with equal recency keep the map's group-ID order.
    std::stable_sort(byRecency.begin(), byRecency.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Groups working = groups;
    std::set<std::string> evicted;
    for (const auto& [recency, group] : byRecency) {
        // Recomputed after each eviction; the size cache spares repeated stat calls. Evicting a
        // group that shares digests with remaining groups may free nothing.
        if (keptCopyBytes(working, directoryURL_, sizeCache) <= policy.byteBudget) break;
        const auto& digests = groups.at(group);
        // Groups holding a document's newest generation are never evicted, even if the budget
        // stays exceeded.
        if (std::any_of(digests.begin(), digests.end(), [&](const Digest& d) { return protectedDigests.count(d) > 0; })) {
            continue;
        }
        evicted.insert(group);
        working.erase(group);
    }
    if (evicted.empty()) return deleted;
    list = onQueue([&] { return distinctGroups(openDatabase()); });
    retained.clear();
    for (const auto& group : list) {
        // deleteBlobGroups still spares an evicted group that shares a digest with a retained one,
        // so not every evicted group is deleted.
        if (!evicted.count(group)) retained.insert(group);
    }
    auto evictedDeleted = deleteBlobGroups(list, retained);
    deleted.insert(deleted.end(), evictedDeleted.begin(), evictedDeleted.end());
    return deleted;
}

}  // namespace lirvex
