#pragma once

// The editing session of one text file: the live text with the editor's edits applied in order,
// what is needed to save around an unfinished input-method composition, the line feeds the editor
// typed, snapshots, renaming, removing an untouched empty document, and saving with conflict
// checks. Every call returns at once; the work runs in call order on the session's own serial
// queue and answers arrive through MainCallbackDispatcher. A generation, set by `configure`, lets
// the session ignore calls meant for a document it no longer holds (they still get an answer:
// nothing, or false).

#include "LirvexCore/editor/ChunkedText.h"
#include "LirvexCore/editor/ContentEditEvent.h"
#include "LirvexCore/foundation/ContentDigest.h"
#include "LirvexCore/foundation/FileRevisionIdentity.h"
#include "LirvexCore/foundation/TextEncodingMetadata.h"
#include "LirvexCore/foundation/URL.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

class DocumentSelfWriteSuppressing;
class SerialQueue;

// DocumentSession::Snapshot: a consistent copy of the session's text, independent of the live text.
struct DocumentSessionSnapshot {
    std::u16string text;
    TextEncoding encoding = TextEncoding::utf8;
    std::uint64_t revision = 0;
    TextEncodingMetadata metadata;
    std::optional<FileRevisionIdentity> fileRevision;

    DocumentSessionSnapshot() = default;
    // Without metadata: the encoding, no byte-order mark, no dominant newline.
    DocumentSessionSnapshot(std::u16string text, TextEncoding encoding, std::uint64_t revision,
                            std::optional<TextEncodingMetadata> metadata = std::nullopt,
                            std::optional<FileRevisionIdentity> fileRevision = std::nullopt);

    friend bool operator==(const DocumentSessionSnapshot&, const DocumentSessionSnapshot&) = default;
};

// DocumentSession::SaveOutcome: what a save did. Every case but `unchanged` and `saved` carries a
// message for the person.
struct DocumentSessionSaveOutcome {
    struct Unchanged {  // nothing needed writing
        DocumentSessionSnapshot snapshot;
        friend bool operator==(const Unchanged&, const Unchanged&) = default;
    };
    struct Saved {  // written durably; the snapshot's fileRevision is the written file's
        DocumentSessionSnapshot snapshot;
        friend bool operator==(const Saved&, const Saved&) = default;
    };
    struct Conflict {
        std::string message;
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    struct EncodingFailure {
        std::string message;
        friend bool operator==(const EncodingFailure&, const EncodingFailure&) = default;
    };
    struct IoFailure {
        std::string message;
        friend bool operator==(const IoFailure&, const IoFailure&) = default;
    };
    struct CompositionPending {
        std::string message;
        friend bool operator==(const CompositionPending&, const CompositionPending&) = default;
    };
    using Value = std::variant<Unchanged, Saved, Conflict, EncodingFailure, IoFailure, CompositionPending>;

    Value value;

    // The payload of `unchanged` and `saved`.
    std::optional<DocumentSessionSnapshot> snapshot() const;
    // The message of the refusals and failures; empty for `unchanged` and `saved`.
    std::string message() const;

    friend bool operator==(const DocumentSessionSaveOutcome&, const DocumentSessionSaveOutcome&) = default;
};

class DocumentSession {
public:
    using Snapshot = DocumentSessionSnapshot;
    using SaveOutcome = DocumentSessionSaveOutcome;

    using PersistHandler = std::function<void(const URL& url, std::string_view bytesWritten)>;

    explicit DocumentSession(std::shared_ptr<DocumentSelfWriteSuppressing> selfWriteSuppression);
    // Finishes the work already queued; answers still go out through the dispatcher.
    ~DocumentSession();
    DocumentSession(const DocumentSession&) = delete;
    DocumentSession& operator=(const DocumentSession&) = delete;

    // Loads a document: a new generation for each. Without metadata the text is taken to be in
    // `encoding` with no byte-order mark and no dominant newline. Without a file revision the
    // session can never prove the file unchanged, so it will not write to it. A document the process
    // has no memory for (its text, its hash) is refused: the session stays as it was, and calls for
    // the new generation get their empty answers.
    void configure(std::optional<URL> url, std::u16string text, TextEncoding encoding, std::uint64_t revision,
                   std::uint64_t generation, std::optional<TextEncodingMetadata> metadata = std::nullopt,
                   std::optional<FileRevisionIdentity> fileRevision = std::nullopt);

    // Edits with a range outside the text or through a surrogate pair are dropped.
    void apply(ContentEditEvent event, std::uint64_t generation);
    void commitComposition(std::uint64_t revision, std::uint64_t generation);
    void cancelComposition(std::uint64_t generation);

    void snapshot(std::uint64_t generation, std::function<void(std::optional<Snapshot>)> completion);
    // Not tied to a generation: nothing unless the text is still at `expectedRevision`.
    void semanticSnapshot(std::uint64_t expectedRevision,
                          std::function<void(std::optional<ChunkedText::Snapshot>)> completion);

    // Moves the file; an existing file at the new place is never replaced (the answer is false).
    void rename(URL to, std::uint64_t generation, std::function<void(bool)> completion);
    // Removes the file of a clean, empty document, but only while the file on disk is still the
    // revision the session last read or wrote: content another program put there meanwhile stays.
    void discardIfUntouched(std::uint64_t generation, std::function<void(bool)> completion);

    // Write the text back when the file on disk still holds what the session last read or wrote.
    // `saveLatest` refuses during a composition; `saveLatestCommitted` then saves the text as it
    // was before the composition began.
    void saveLatest(std::uint64_t generation, std::function<void(std::optional<SaveOutcome>)> completion);
    void saveLatestCommitted(std::uint64_t generation, std::function<void(std::optional<SaveOutcome>)> completion);

    // Called on the session's queue after every durable write, with the exact bytes written.
    PersistHandler onDidPersist() const;
    void setOnDidPersist(PersistHandler handler);

private:
    // How to undo one provisional edit of a composition: where its replacement stands right after
    // it, and the text it replaced.
    struct CompositionInverse {
        NSRange rangeAfterEdit;
        std::u16string replacedText;
    };

    // Bodies running on the queue.
    void applyOnQueue(const ContentEditEvent& event);
    SaveOutcome saveOnQueue(const Snapshot& snapshot, const std::vector<std::int64_t>& insertedNewlines);
    Snapshot savingSnapshot(std::u16string text) const;
    bool discardOnQueue();

    std::optional<URL> url_;
    TextEncoding encoding_ = TextEncoding::utf8;
    TextEncodingMetadata metadata_;
    ChunkedText text_;
    ContentDigest savedSessionDigest_;
    std::optional<FileRevisionIdentity> savedFileRevision_;
    bool isDirty_ = false;
    bool needsDurabilityRetry_ = false;
    bool hasTransientComposition_ = false;
    std::vector<CompositionInverse> compositionRollback_;
    std::optional<std::vector<std::int64_t>> compositionNewlineBaseline_;
    std::vector<std::int64_t> insertedNewlineOffsets_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<DocumentSelfWriteSuppressing> selfWriteSuppression_;

    mutable std::mutex persistHandlerMutex_;
    PersistHandler onDidPersist_;

    // Last, so it is the first to go: the work it still finishes sees every other member alive.
    std::unique_ptr<SerialQueue> queue_;
};

// Keeps the ascending offsets of editor-typed line feeds in step with an edit replacing `range`
// by `replacement`: entries inside the range go, later ones shift, the replacement's own line
// feeds are added.
void updateInsertedNewlineOffsets(std::vector<std::int64_t>& offsets, NSRange range, std::u16string_view replacement);

// The text with the line feeds at `offsets` written in the file's newline style; a line feed
// right after a carriage return, and any offset that no longer holds a line feed, is left alone.
std::u16string restoringInsertedNewlines(std::u16string text, const std::vector<std::int64_t>& offsets,
                                         TextEncodingMetadata::NewlineStyle style);

}  // namespace lirvex
