#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collab-store/LirvexPackTransfer.h"
#include "LirvexCore/collab-store/internal/LirvexPackFiles.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

namespace lirvex::LirvexPack {
namespace {

constexpr std::string_view newerFormatHint = "行李箱格式比本版本新，请先升级 Lirvex";

struct Contents {
    Manifest manifest;
    std::vector<MessageRow> messages;
    std::vector<ActionRow> actions;
    std::vector<DocEntry> docs;
};

// At least the bytes SQLite's record of a row takes: a header of at most 9 bytes for its own
// length and 9 per column, then each text whole and each number in at most 8 bytes. A row
// within this bound never fails to be written for its length.
class RowBytes {
public:
    RowBytes& text(std::string_view value) {
        bytes_ += 9 + value.size();
        return *this;
    }
    RowBytes& optionalText(const std::optional<std::string>& value) {
        return text(value ? std::string_view(*value) : std::string_view());
    }
    RowBytes& number() {
        bytes_ += 9 + 8;
        return *this;
    }
    std::uint64_t total() const { return bytes_; }

private:
    std::uint64_t bytes_ = 9;
};

std::uint64_t rowBytes(const MessageRow& m) {
    // The store's `idempotency_key` stays NULL: one more column.
    return RowBytes()
        .text(m.id).text(m.taskID).optionalText(m.docID).optionalText(m.threadID).optionalText(m.roundID)
        .text(m.authorKind).optionalText(m.authorName).optionalText(m.authorClient).text(m.body)
        .optionalText(m.anchorJSON).text(m.state).number().optionalText(m.replyTo).number()
        .total();
}

std::uint64_t rowBytes(const ActionRow& a) {
    return RowBytes()
        .text(a.id).text(a.taskID).number().text(a.kind).optionalText(a.messageID).optionalText(a.payloadJSON)
        .optionalText(a.dedupeKey).number().optionalText(a.actorSessionID).optionalText(a.provider)
        .optionalText(a.causationID).number()
        .total();
}

// Refuses a row the store could not take: found while the file is decoded, before any row is
// written, rather than as a failed insert half-way through the import.
template <class Record>
RecordCheck<Record> fitsIn(std::int64_t limit) {
    return [limit](const Record& row) -> std::optional<std::string> {
        if (limit >= 0 && rowBytes(row) <= static_cast<std::uint64_t>(limit)) return std::nullopt;
        return "超过数据库每行 " + std::to_string(limit) + " 字节的上限";
    };
}

// Everything is read and decoded before the store is written, so a broken file refuses the pack
// while nothing is written yet.
Contents readContents(const std::filesystem::path& folder, CollabStore& store, const Budgets& budgets) {
    auto manifestBytes = readFile(folder, manifestFileName, budgets.manifestBytes);
    if (!manifestBytes) throw LirvexPackError::unreadable(std::string(manifestFileName), ENOENT);
    Contents contents{decodeManifest(*manifestBytes), {}, {}, {}};
    if (contents.manifest.version > formatVersion) {
        auto stored = static_cast<std::int32_t>(
            std::min<std::int64_t>(contents.manifest.version, std::numeric_limits<std::int32_t>::max()));
        throw CollabStoreError::schemaMismatch(stored, static_cast<std::int32_t>(formatVersion),
                                               std::string(newerFormatHint));
    }
    // A missing rows file holds no rows; one that is there must read and decode whole.
    const std::int64_t rowLimit = store.rowLengthLimit();
    if (auto bytes = readFile(folder, messagesFileName, budgets.rowsFileBytes)) {
        contents.messages = decodeMessageLines(*bytes, messagesFileName, fitsIn<MessageRow>(rowLimit));
    }
    if (auto bytes = readFile(folder, actionsFileName, budgets.rowsFileBytes)) {
        contents.actions = decodeActionLines(*bytes, actionsFileName, fitsIn<ActionRow>(rowLimit));
    }
    // The document list is a convenience: without it the rows still import.
    try {
        if (auto bytes = readFile(folder, docsFileName, budgets.docsFileBytes)) contents.docs = decodeDocs(*bytes);
    } catch (const LirvexPackError&) {
        contents.docs.clear();
    }
    return contents;
}

// The manifest's tasks (each once, in its order) and, apart, every other task a row belongs to:
// a row must never reach a task that escaped the conflict test and the read-only mark.
struct Tasks {
    std::vector<std::string> listed;
    std::vector<std::string> unlisted;  // ascending
};

Tasks tasksOf(const Contents& contents) {
    Tasks tasks;
    std::set<std::string> seen;
    for (const auto& task : contents.manifest.taskIDs) {
        if (seen.insert(task).second) tasks.listed.push_back(task);
    }
    std::set<std::string> unlisted;
    for (const auto& row : contents.messages) {
        if (!seen.count(row.taskID)) unlisted.insert(row.taskID);
    }
    for (const auto& row : contents.actions) {
        if (!seen.count(row.taskID)) unlisted.insert(row.taskID);
    }
    tasks.unlisted.assign(unlisted.begin(), unlisted.end());
    return tasks;
}

// A task conflicts when it is not an archive already and has a history of its own here.
bool conflicts(CollabStore& store, const std::string& task) {
    if (store.isTaskImported(task)) return false;
    if (store.taskSnapshot(task).roundCount > 0) return true;
    if (store.actions(task).empty()) return false;
    return !store.isTaskImported(task);
}

void refuseConflicts(CollabStore& store, const std::vector<std::string>& tasks) {
    std::vector<std::string> conflicting;
    for (const auto& task : tasks) {
        if (conflicts(store, task)) conflicting.push_back(task);
    }
    if (conflicting.empty()) return;
    std::sort(conflicting.begin(), conflicting.end());
    std::string joined;
    for (const auto& task : conflicting) {
        if (!joined.empty()) joined += "、";
        joined += task;
    }
    throw CollabStoreError::writeFailed("包里的任务在本机已存在且可写：" + joined +
                                        "。导入会把它们永久变成只读归档，已整包拒绝——"
                                        "要续作请用派生任务（declare_task 带 parent_task_id）");
}

void importRows(const std::filesystem::path& folder, const Contents& contents, CollabStore& store, double at,
                const Budgets& budgets, ImportReport& report) {
    auto count = [&report](bool inserted, std::int64_t& imported) { ++(inserted ? imported : report.skippedExisting); };
    for (const auto& m : contents.messages) count(store.importMessage(m), report.messagesImported);
    for (const auto& a : contents.actions) count(store.importArchivedActionRow(a), report.actionsImported);
    for (const auto& doc : contents.docs) {
        if (!store.importDocBinding(doc.docID, doc.path, doc.lastSHA256Hex, at)) ++report.skippedExisting;
        for (const auto& generation : doc.generations) {
            // Only a full SHA-256 text names a generation's content and a file inside the pack.
            if (!isSHA256Hex(generation.sha256Hex)) continue;
            count(store.importGenerationRow(doc.docID, generation.genNo, *bytesFromHex(generation.sha256Hex),
                                            generation.timestamp, generation.source, generation.changeID,
                                            generation.bytes),
                  report.generationsImported);
            std::optional<std::string> blob;
            try {
                blob = readFile(folder, blobPath(generation.sha256Hex), budgets.blobFileBytes);
            } catch (const LirvexPackError&) {
                // Unreadable (a link, too large, …): passed over like a missing one.
            }
            if (!blob) continue;
            // The store files the bytes under their own digest, whatever the file is called.
            store.putBlob(std::vector<std::uint8_t>(blob->begin(), blob->end()), "import:" + doc.docID);
            ++report.blobsImported;
        }
    }
    store.rebuildProjections();
}

}  // namespace

ImportReport importPack(const std::filesystem::path& folder, CollabStore& into, double at, const Budgets& budgets) {
    Contents contents = readContents(folder, into, budgets);
    auto [listed, unlisted] = tasksOf(contents);
    std::vector<std::string> tasks = listed;
    tasks.insert(tasks.end(), unlisted.begin(), unlisted.end());
    refuseConflicts(into, tasks);

    ImportReport report;
    report.taskIDs = contents.manifest.taskIDs;
    report.taskIDs.insert(report.taskIDs.end(), unlisted.begin(), unlisted.end());

    // Only the marks this import sets are taken back on failure: a task that was an archive
    // before stays one.
    std::vector<std::string> marked;
    auto unmark = [&] {
        for (const auto& task : marked) {
            try {
                into.unmarkTaskImported(task);
            } catch (const CollabStoreError&) {
            }
        }
    };
    try {
        for (const auto& task : tasks) {
            if (into.markTaskImported(task, at)) marked.push_back(task);
        }
        importRows(folder, contents, into, at, budgets, report);
    } catch (...) {
        unmark();
        throw;
    }
    return report;
}

}  // namespace lirvex::LirvexPack
