/*
 * Stores one settled mark per provider and annotations path, each tagged with a ledger epoch. A
 * read takes the current epoch from the ledger_epoch row with id 1 and returns a mark only if it
 * was stored under that epoch. A write never moves a stored mark to an older epoch.
 */
#include "LirvexCore/collab-store/internal/CollabLedger.h"

namespace lirvex {

std::optional<CollabStore::SettledMarkRead> CollabStore::settledMark(const std::string& provider,
                                                                     const std::string& annotationsPath) {
    return onQueue([&]() -> std::optional<SettledMarkRead> {
        auto& db = openDatabase();
        // The epoch and the mark in one statement, so both come from one snapshot.
        auto read = db.prepare(
            "SELECT e.epoch, m.created_at, m.annotation_id, m.annotations_lineage, m.annotations_epoch FROM ledger_epoch e LEFT JOIN "
            "settled_marks m ON m.provider = ?1 AND m.annotations_path = ?2 AND m.epoch = e.epoch WHERE e.id = 1;");
        read.bind(1, provider).bind(2, annotationsPath);
        // With no ledger_epoch row 1, the query returns no row and the result is empty.
        if (!read.step()) return std::nullopt;
        SettledMarkRead answer;
        answer.epoch = read.int64(0);
        // No mark exists for this key under the current epoch, so only the epoch is returned.
        if (read.isNull(1) || read.isNull(2)) return answer;
        DeliveredMark mark;
        mark.createdAt = read.real(1);
        mark.id = read.text(2);
        mark.epoch = {.lineage = read.int64(3), .epoch = read.int64(4)};
        answer.mark = std::move(mark);
        return answer;
    });
}

void CollabStore::addSettledMarks() {
    // CollabLedger::addSettledMarks does the work on this database.
    onQueue([&] { CollabLedger::addSettledMarks(openDatabase()); });
}

void CollabStore::storeSettledMark(const std::string& provider, const std::string& annotationsPath,
                                   const DeliveredMark& mark, std::int64_t epoch) {
    onQueue([&] {
        auto& db = openDatabase();
        auto upsert = CollabLedger::prepareWrite(
            db,
            "INSERT INTO settled_marks (provider, annotations_path, created_at, annotation_id, annotations_lineage, "
            "annotations_epoch, epoch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (provider, annotations_path) "
            "DO UPDATE SET created_at = excluded.created_at, annotation_id = excluded.annotation_id, "
            "annotations_lineage = excluded.annotations_lineage, annotations_epoch = excluded.annotations_epoch, "
            "epoch = excluded.epoch WHERE excluded.epoch >= settled_marks.epoch;");
        upsert.bind(1, provider).bind(2, annotationsPath).bind(3, mark.createdAt).bind(4, mark.id);
        upsert.bind(5, mark.epoch.lineage).bind(6, mark.epoch.epoch).bind(7, epoch);
        CollabLedger::stepWrite(upsert);
    });
}

}  // namespace lirvex
