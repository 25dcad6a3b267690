/*
 * Writes a pack folder containing chosen tasks, taken from a CollabStore. The messages and action
 * rows of the tasks are gathered first. The documents those messages name are then resolved to
 * binding identifiers, and each document's generations are listed with their content hashes. Four
 * record files are written (messages, actions, documents, manifest), followed by one blob file per
 * distinct hash that the store still holds. Name checking, file writing and encoding are handled
 * by the pack file and format helpers.
 */
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collab-store/LirvexPackTransfer.h"
#include "LirvexCore/collab-store/internal/LirvexPackFiles.h"
#include "LirvexCore/foundation/ContentDigest.h"

#include <algorithm>
#include <set>

namespace lirvex::LirvexPack {
namespace {

// A message names its document by a binding's identifier or by its path.
std::string resolveDocument(CollabStore& store, const std::string& named) {
    // A binding identifier is kept as it is. A path with a binding becomes that binding's docID.
    // Anything else passes through unchanged, so one document named once by ID and once by path
    // ends up as a single entry.
    if (store.docBindingByID(named)) return named;
    if (auto bound = store.docBinding(named)) return bound->docID;
    return named;
}

}  // namespace

// Returns the folder `destination/name` plus the pack extension. A name containing "/", ".." or a
// NUL is refused before anything is created, and a folder that cannot be made raises writeFailed.
std::filesystem::path exportPack(const std::vector<std::string>& taskIDs, const std::string& name, CollabStore& from,
                                 const std::filesystem::path& destination, const std::string& device, double at) {
    validateName(name);
    const std::filesystem::path folder = destination / (name + std::string(folderExtension));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw LirvexPackError::writeFailed(folder.string(), error.message());

    // Duplicate IDs are dropped after sorting, so {"b","a","b"} exports "a" then "b", and the
    // manifest lists them in that order.
    std::vector<std::string> tasks = taskIDs;
    std::sort(tasks.begin(), tasks.end());
    tasks.erase(std::unique(tasks.begin(), tasks.end()), tasks.end());

    std::vector<MessageRow> messages;
    std::vector<ActionRow> actions;
    for (const auto& task : tasks) {
        auto taskMessages = from.dumpMessages(task);
        messages.insert(messages.end(), std::make_move_iterator(taskMessages.begin()),
                        std::make_move_iterator(taskMessages.end()));
        auto taskActions = from.dumpActions(task);
        actions.insert(actions.end(), std::make_move_iterator(taskActions.begin()),
                       std::make_move_iterator(taskActions.end()));
    }
    // Rows are ordered by task and then by `seq`, which is the order a task's state is folded in;
    // stable_sort keeps rows with equal keys in dump order.
    std::stable_sort(actions.begin(), actions.end(), [](const ActionRow& a, const ActionRow& b) {
        return a.taskID != b.taskID ? a.taskID < b.taskID : a.seq < b.seq;
    });

    std::set<std::string> named;
    for (const auto& message : messages) {
        if (message.docID) named.insert(*message.docID);
    }
    // Resolution happens after the names are collected, so two names that resolve to the same
    // docID merge in this set.
    std::set<std::string> documents;
    for (const auto& docID : named) documents.insert(resolveDocument(from, docID));

    std::vector<DocEntry> docs;
    std::set<std::string> blobs;
    for (const auto& docID : documents) {
        auto binding = from.docBindingByID(docID);
        auto generations = from.generations(docID);
        // A name with no binding and no generations is left out of both the docs file and the
        // manifest.
        if (!binding && generations.empty()) continue;
        // Without a binding, the docID itself stands in as the path and there is no last hash.
        DocEntry entry{docID, binding ? binding->path : docID, binding ? binding->lastSHA256Hex : std::nullopt, {}};
        for (const auto& generation : generations) {
            std::string hex = hexString(generation.sha256);
            blobs.insert(hex);
            entry.generations.push_back(
                {generation.genNo, std::move(hex), generation.timestamp, generation.source, generation.changeID,
                 generation.bytes});
        }
        docs.push_back(std::move(entry));
    }

    // The manifest's docIDs are exactly the entries written to the docs file, in set order.
    Manifest manifest{formatVersion, at, device, tasks, {}};
    for (const auto& entry : docs) manifest.docIDs.push_back(entry.docID);

    writeFile(folder, messagesFileName, encodeLines(messages));
    writeFile(folder, actionsFileName, encodeLines(actions));
    writeFile(folder, docsFileName, encode(docs));
    writeFile(folder, manifestFileName, encode(manifest));

    // One blob at a time; a generation whose kept copy is gone keeps its entry but has no file.
    for (const auto& hex : blobs) {
        // Any hash that is not 64 hex digits is skipped, so `bytesFromHex` below always succeeds
        // and no unchecked text becomes part of a blob path.
        if (!isSHA256Hex(hex)) continue;
        auto data = from.blobData(*bytesFromHex(hex));
        if (!data) continue;
        writeFile(folder, blobPath(hex),
                  std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    }
    return folder;
}

}  // namespace lirvex::LirvexPack
