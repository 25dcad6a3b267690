#pragma once

// Moving the history of chosen tasks between two collaboration stores in a ".lirvexpack" folder.
// The reader application alone calls these; they must not run on the store's own queue.
#include "LirvexCore/collab-store/LirvexPackFormat.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lirvex {

class CollabStore;

namespace LirvexPack {

struct ImportReport {
    std::int64_t messagesImported = 0;
    std::int64_t actionsImported = 0;
    std::int64_t generationsImported = 0;
    std::int64_t blobsImported = 0;    // blob files found in the pack and handed to the store
    std::int64_t skippedExisting = 0;  // rows the store already had, plus document bindings not written
    // The manifest's tasks in its order, then any other task the rows name, ascending.
    std::vector<std::string> taskIDs;

    friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// Writes the tasks' messages and action logs, the documents their messages name with those
// documents' generations, and the kept copies of the generations into `destination` /
// (`name` + ".lirvexpack"), which is made (with missing parents) or reused; returns the folder.
// Files are written in the order messages.jsonl, actions.jsonl, docs.json, manifest.json, blobs,
// each replaced whole. (`export` is a C++ keyword, hence the name.)
//
// Throws LirvexPackError (a name holding "/", ".." or NUL; a record without a JSON form; a folder
// or file that cannot be written) or CollabStoreError from the store's reads; what was written
// before the failure stays.
std::filesystem::path exportPack(const std::vector<std::string>& taskIDs, const std::string& name, CollabStore& from,
                                 const std::filesystem::path& destination, const std::string& device, double at);

// Reads the pack folder into the store, whose tasks of the pack become read-only archives. Rows
// the store already holds are skipped and counted, existing document bindings stay. The whole
// pack is refused, before anything is written, when one of its tasks — listed in the manifest or
// only named by a message or action row — lives in the store as a writable task with history.
//
// Throws LirvexPackError for a manifest that is missing, unreadable or undecodable, and for a
// message or action file that is unreadable, too large or undecodable (nothing is written then);
// CollabStoreError for a manifest newer than `formatVersion` (schemaMismatch), a conflicting task
// (writeFailed) and the store's own refusals and failures. When writing the rows fails, the marks
// this import set are removed again (marks that were there before stay) and the failure is thrown;
// rows written before it remain. A missing or undecodable docs.json counts as no documents, an
// unreadable generation hash or blob file is passed over.
ImportReport importPack(const std::filesystem::path& folder, CollabStore& into, double at,
                        const Budgets& budgets = Budgets{});

}  // namespace LirvexPack
}  // namespace lirvex
