#pragma once

#include "LirvexCore/foundation/FileRevisionIdentity.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace lirvex {

// Replaces a person's file only while it is still exactly the revision that was read: the new
// bytes go to a temporary file beside it that takes over the file's metadata and is flushed to
// disk, the two are exchanged in one atomic step, and the file moved away is checked once more,
// the exchange being undone when it was not the expected one. Nothing is kept between calls;
// other processes may write the same file at any time.
namespace VerifiedAtomicFileWriter {

class WriteError : public std::runtime_error {
public:
    enum class Kind {
        openFailed,          // the target, the temporary file or the folder could not be opened
        readFailed,          // status, seek, read, or listing/reading extended attributes failed
        writeFailed,         // truncating, seeking or writing the temporary file failed
        syncFailed,          // flushing the temporary file failed
        metadataCopyFailed,  // the target's metadata could not be given to the temporary file
        replaceFailed,       // the atomic exchange failed
        rollbackFailed,      // an exchange made to undo a replacement failed
        targetChanged,       // not the expected revision, or changed while it was read
        unsupportedFileType, // not a regular file
    };

    // `errorNumber` is kept for the first seven kinds only.
    explicit WriteError(Kind kind, std::int32_t errorNumber = 0);

    Kind kind() const { return kind_; }
    std::optional<std::int32_t> platformErrorCode() const;
    // The classified message when there is one, else a plain description with the error's name.
    const char* userMessage() const { return what(); }

    friend bool operator==(const WriteError& a, const WriteError& b) {
        return a.kind_ == b.kind_ && a.errorNumber_ == b.errorNumber_;
    }

private:
    Kind kind_;
    std::int32_t errorNumber_;
};

struct Revision {
    FileRevisionIdentity identity;
    std::string data;

    friend bool operator==(const Revision&, const Revision&) = default;
};

struct ReplacementResult {
    // The replacement happened, but flushing the folder failed with this error number.
    struct DirectorySyncFailed {
        std::int32_t errorNumber;
        friend bool operator==(const DirectorySyncFailed&, const DirectorySyncFailed&) = default;
    };
    struct Durable {
        friend bool operator==(const Durable&, const Durable&) = default;
    };
    using Durability = std::variant<DirectorySyncFailed, Durable>;

    FileRevisionIdentity identity;  // of the new file, now at the target path
    Durability durability;

    friend bool operator==(const ReplacementResult&, const ReplacementResult&) = default;
};

// Opens the path read-only without following a symbolic link (which therefore fails with
// openFailed, ELOOP) and reads its revision. Throws WriteError.
Revision readRevision(const std::filesystem::path& file);
// Reads from offset 0 of an open descriptor, which stays open and the caller's. Throws WriteError.
Revision readRevision(int validatedDescriptor);
// The identity alone, as readRevision would give it, hashed while reading in fixed-size chunks:
// for a caller that does not need the bytes, memory stays small whatever the file's size.
FileRevisionIdentity readRevisionIdentity(const std::filesystem::path& file);

// How long a save waits for other Lirvex saves into the same folder to finish their exchange and
// check before it gives up with replaceFailed (EWOULDBLOCK), leaving the target as it was.
inline constexpr std::chrono::milliseconds defaultFolderTurnWait{5000};

// Replaces the file at `target` with `data` when it is still the `expected` revision (from
// readRevision or the previous replacement's identity). Throws WriteError; the target is only
// ever changed by the atomic exchange. Saves of Lirvex processes into one folder take turns for
// the exchange and the check that follows it, each waiting at most `folderTurnWait` for its turn.
ReplacementResult replace(std::string_view data, const std::filesystem::path& target,
                          const FileRevisionIdentity& expected,
                          std::chrono::milliseconds folderTurnWait = defaultFolderTurnWait);

// Removes the temporary files that saves of the file `name` in the open `folder` left when they
// were killed, as each save does before it writes; the temporary files of live saves stay. For a
// caller that is about to empty the folder without saving (the save's own turn is taken, waiting
// at most `folderTurnWait`). Best effort: never throws; returns how many files it removed.
std::size_t removeStaleTemporaries(int folder, std::string_view name,
                                   std::chrono::milliseconds folderTurnWait = defaultFolderTurnWait);

// A message for the person for the failures they can act on; none for the rest.
std::optional<std::string> classifiedFailureMessage(const WriteError& error);

}  // namespace VerifiedAtomicFileWriter
}  // namespace lirvex
