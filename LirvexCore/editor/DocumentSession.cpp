/*
 * Keeps one open document's text and save state, and runs every operation on a private serial
 * queue: each public method only posts a task. Each task checks the caller's generation (semantic
 * snapshots check the revision instead), so calls meant for a previously configured document are
 * answered empty or ignored. Edits go into a ChunkedText. Input-method edits are applied
 * provisionally, with inverse edits and a copy of the newline offsets kept, so the composition can
 * be committed, cancelled or left out of a save. Offsets of line feeds arriving through edits let
 * a save write them in the file's newline style, and answers go out through the main callback
 * dispatcher.
 */
#include "LirvexCore/editor/DocumentSession.h"

#include "LirvexCore/foundation/MainCallbackDispatcher.h"
#include "LirvexCore/foundation/SelfWriteSuppression.h"
#include "LirvexCore/foundation/SerialQueue.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/foundation/VerifiedAtomicFileWriter.h"
#include "LirvexCore/platform/FileSystemCalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace lirvex {

namespace {

// Metadata used when a caller supplies none: the given encoding with no byte order mark and no
// newline style, so restoringInsertedNewlines leaves such text unchanged.
TextEncodingMetadata plainMetadata(TextEncoding encoding) {
    return TextEncodingMetadata{encoding, TextEncodingMetadata::ByteOrderMark::none,
                                TextEncodingMetadata::NewlineStyle::none};
}

// Every answer goes out through the dispatcher, exactly once.
template <class Completion, class Value>
void answer(Completion& completion, Value value) {
    // A missing completion gets no dispatch. Otherwise the completion is moved into the dispatched
    // task and called there with the value.
    if (!completion) return;
    MainCallbackDispatcher::dispatch(
        [completion = std::move(completion), value = std::move(value)]() mutable { completion(std::move(value)); });
}

}  // namespace

DocumentSessionSnapshot::DocumentSessionSnapshot(std::u16string text, TextEncoding encoding, std::uint64_t revision,
                                                 std::optional<TextEncodingMetadata> metadata,
                                                 std::optional<FileRevisionIdentity> fileRevision)
    : text(std::move(text)),
      encoding(encoding),
      revision(revision),
      metadata(metadata.value_or(plainMetadata(encoding))),
      fileRevision(fileRevision) {}

// Only the Unchanged and Saved alternatives carry a snapshot; any other outcome gives none.
std::optional<DocumentSessionSnapshot> DocumentSessionSaveOutcome::snapshot() const {
    if (const auto* unchanged = std::get_if<Unchanged>(&value)) return unchanged->snapshot;
    if (const auto* saved = std::get_if<Saved>(&value)) return saved->snapshot;
    return std::nullopt;
}

// Alternatives with a `message` member return it, and any without one return an empty string; the
// check is made at compile time.
std::string DocumentSessionSaveOutcome::message() const {
    return std::visit(
        [](const auto& outcome) -> std::string {
            if constexpr (requires { outcome.message; }) {
                return outcome.message;
            } else {
                return {};
            }
        },
        value);
}

// Starts as an empty UTF-8 document at revision 0 with no file, its saved digest being that of the
// empty text.
DocumentSession::DocumentSession(std::shared_ptr<DocumentSelfWriteSuppressing> selfWriteSuppression)
    : metadata_(plainMetadata(TextEncoding::utf8)),
      text_(std::u16string_view(), metadata_, 0),
      savedSessionDigest_(std::string_view()),
      selfWriteSuppression_(std::move(selfWriteSuppression)),
      queue_(std::make_unique<SerialQueue>("ai.lirvex.editor.persistence")) {}

// The queue is released first in the body, before any member is destroyed, since queued tasks
// reach the session's state through `this`.
DocumentSession::~DocumentSession() { queue_.reset(); }

// Hands out a copy taken under the lock, so the caller runs the handler without holding the lock
// while setOnDidPersist may replace it.
DocumentSession::PersistHandler DocumentSession::onDidPersist() const {
    std::lock_guard lock(persistHandlerMutex_);
    return onDidPersist_;
}

void DocumentSession::setOnDidPersist(PersistHandler handler) {
    std::lock_guard lock(persistHandlerMutex_);
    onDidPersist_ = std::move(handler);
}

void DocumentSession::configure(std::optional<URL> url, std::u16string text, TextEncoding encoding,
                                std::uint64_t revision, std::uint64_t generation,
                                std::optional<TextEncodingMetadata> metadata,
                                std::optional<FileRevisionIdentity> fileRevision) {
    queue_->async([this, url = std::move(url), text = std::move(text), encoding, revision, generation, metadata,
                   fileRevision]() mutable {
        // What may run out of memory is made first: a document that cannot be held (its text, its
        // digest) is refused with the session as it was, so calls for its generation get their
        // empty answers.
        const TextEncodingMetadata textMetadata = metadata.value_or(plainMetadata(encoding));
        ChunkedText chunked(text, textMetadata, revision);
        const ContentDigest digest(Unicode::toUTF8(text));
        url_ = std::move(url);
        encoding_ = encoding;
        metadata_ = textMetadata;
        text_ = std::move(chunked);
        savedSessionDigest_ = digest;
        savedFileRevision_ = std::move(fileRevision);
        // From here on, calls carrying an earlier generation find a mismatch and do nothing.
        generation_ = generation;
        isDirty_ = false;
        needsDurabilityRetry_ = false;
        hasTransientComposition_ = false;
        // A composition from the previous document must not carry over: its inverse edits and
        // newline baseline refer to that text.
        compositionRollback_.clear();
        insertedNewlineOffsets_.clear();
        compositionNewlineBaseline_.reset();
    });
}

void DocumentSession::apply(ContentEditEvent event, std::uint64_t generation) {
    // An edit for another generation is dropped without any answer.
    queue_->async([this, event = std::move(event), generation] {
        if (generation == generation_) applyOnQueue(event);
    });
}

void DocumentSession::applyOnQueue(const ContentEditEvent& event) {
    const NSRange range = event.replacedRange;
    // A negative range cannot be read or replaced, so the event is ignored before anything
    // changes.
    if (range.location < 0 || range.length < 0) return;
    try {
        if (event.isTransientComposition) {
            // Read first: it refuses a bad range before anything changes.
            std::u16string replaced = range.length > 0 ? text_.text(range) : std::u16string();
            text_.replaceCharacters(range, event.replacementText, false);
            // The baseline is taken only at the first provisional edit, so cancelling restores the
            // offsets as they stood before the whole composition.
            if (!hasTransientComposition_) compositionNewlineBaseline_ = insertedNewlineOffsets_;
            updateInsertedNewlineOffsets(insertedNewlineOffsets_, range, event.replacementText);
            // Each entry records the range the replacement now covers and the text it displaced,
            // so replaying entries in reverse undoes the composition. Inserting "ni" at {5,0}
            // stores {5,2} with ""; replacing that by one character then stores {5,1} with "ni".
            // Reversed, {5,1} back to "ni" and then {5,2} back to "" restore the original.
            compositionRollback_.push_back(
                {NSRange{range.location, static_cast<std::int64_t>(event.replacementText.size())}, std::move(replaced)});
            hasTransientComposition_ = true;
        } else {
            // A committed edit advances the revision itself and marks the session unsaved.
            text_.replaceCharacters(range, event.replacementText, true);
            updateInsertedNewlineOffsets(insertedNewlineOffsets_, range, event.replacementText);
            isDirty_ = true;
            // A revision below the one the edit just reached is the caller's mistake; the text keeps
            // its own, since revisions never go down.
            text_.commitTransientRevision(event.revision);
        }
    } catch (const ChunkedText::EditError&) {
        // A range outside the text or through a surrogate pair: the edit is dropped, nothing changed.
    }
}

void DocumentSession::commitComposition(std::uint64_t revision, std::uint64_t generation) {
    queue_->async([this, revision, generation] {
        if (generation != generation_) return;
        // The provisional edits get their revision now. The rollback and baseline are dropped
        // because the composition is no longer undone for saves.
        text_.commitTransientRevision(revision);
        hasTransientComposition_ = false;
        compositionRollback_.clear();
        compositionNewlineBaseline_.reset();
        isDirty_ = true;
    });
}

void DocumentSession::cancelComposition(std::uint64_t generation) {
    queue_->async([this, generation] {
        if (generation != generation_) return;
        hasTransientComposition_ = false;
        compositionRollback_.clear();
        // The newline offsets return to the baseline taken at the composition's first provisional
        // edit.
        if (compositionNewlineBaseline_) insertedNewlineOffsets_ = std::move(*compositionNewlineBaseline_);
        compositionNewlineBaseline_.reset();
    });
}

void DocumentSession::snapshot(std::uint64_t generation, std::function<void(std::optional<Snapshot>)> completion) {
    queue_->async([this, generation, completion = std::move(completion)]() mutable {
        std::optional<Snapshot> result;
        if (generation == generation_) {
            // The whole text is copied out, and no file revision is attached.
            result = Snapshot(text_.snapshot().text(), encoding_, text_.revision(), metadata_, std::nullopt);
        }
        answer(completion, std::move(result));
    });
}

void DocumentSession::semanticSnapshot(std::uint64_t expectedRevision,
                                       std::function<void(std::optional<ChunkedText::Snapshot>)> completion) {
    // Keyed by revision rather than generation. The snapshot shares the chunks and is given only
    // while the text is still at exactly the revision the caller expects.
    queue_->async([this, expectedRevision, completion = std::move(completion)]() mutable {
        std::optional<ChunkedText::Snapshot> result;
        if (expectedRevision == text_.revision()) result = text_.snapshot();
        answer(completion, std::move(result));
    });
}

void DocumentSession::rename(URL to, std::uint64_t generation, std::function<void(bool)> completion) {
    queue_->async([this, to = std::move(to), generation, completion = std::move(completion)]() mutable {
        bool moved = false;
        if (generation == generation_ && url_) {
            // Renaming to the current URL succeeds without touching the disk. Non-file URLs, a
            // stale generation or a session without a URL answer false.
            if (to == *url_) {
                moved = true;
            } else if (url_->isFileURL() && to.isFileURL()) {
                // Never over an existing file: that would silently destroy another document.
                const std::string from = url_->filePath();
                const std::string destination = to.filePath();
                // RENAME_NOREPLACE makes the call fail when the destination exists. On any failure
                // the session keeps its old URL and answers false.
                if (FileSystemCalls::current().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, destination.c_str(),
                                                         RENAME_NOREPLACE) == 0) {
                    url_ = std::move(to);
                    moved = true;
                }
            }
        }
        answer(completion, moved);
    });
}

void DocumentSession::discardIfUntouched(std::uint64_t generation, std::function<void(bool)> completion) {
    queue_->async([this, generation, completion = std::move(completion)]() mutable {
        const bool removed = generation == generation_ && discardOnQueue();
        answer(completion, removed);
    });
}

bool DocumentSession::discardOnQueue() {
    // Only a clean, empty, file-backed session may remove its file.
    if (!url_ || !url_->isFileURL() || isDirty_ || text_.utf16Length() != 0) return false;
    // The session's text being empty says nothing about the disk: another program may have written
    // into the file since it was read. Only the very revision the session knows may go.
    if (!savedFileRevision_) return false;
    const std::string path = url_->filePath();
    try {
        // Compares the whole revision identity rather than only the content, as saving does; a
        // read error also keeps the file.
        if (VerifiedAtomicFileWriter::readRevisionIdentity(path) != *savedFileRevision_) return false;
    } catch (const VerifiedAtomicFileWriter::WriteError&) {
        return false;
    }
    if (::unlink(path.c_str()) != 0) return false;
    // Without a URL, later saves report no file and renames answer false.
    url_.reset();
    return true;
}

void DocumentSession::saveLatest(std::uint64_t generation,
                                 std::function<void(std::optional<SaveOutcome>)> completion) {
    queue_->async([this, generation, completion = std::move(completion)]() mutable {
        std::optional<SaveOutcome> outcome;
        if (generation == generation_) {
            Snapshot latest = savingSnapshot(text_.snapshot().text());
            // While a composition is pending nothing is written, and the caller gets a
            // CompositionPending outcome instead.
            if (hasTransientComposition_) {
                outcome = SaveOutcome{SaveOutcome::CompositionPending{"输入法候选尚未确认，本次保存已取消"}};
            } else {
                outcome = saveOnQueue(latest, insertedNewlineOffsets_);
            }
        }
        answer(completion, std::move(outcome));
    });
}

void DocumentSession::saveLatestCommitted(std::uint64_t generation,
                                          std::function<void(std::optional<SaveOutcome>)> completion) {
    queue_->async([this, generation, completion = std::move(completion)]() mutable {
        std::optional<SaveOutcome> outcome;
        if (generation == generation_) {
            if (!hasTransientComposition_) {
                outcome = saveOnQueue(savingSnapshot(text_.snapshot().text()), insertedNewlineOffsets_);
            } else {
                // The text as it was before the composition: its provisional edits undone, newest first,
                // on a copy, so the live text and the composition stay as they are.
                ChunkedText committed = text_;
                // Each inverse is applied as a transient edit, so the copy's revision stays that
                // of the live text.
                for (auto inverse = compositionRollback_.rbegin(); inverse != compositionRollback_.rend(); ++inverse) {
                    try {
                        committed.replaceCharacters(inverse->rangeAfterEdit, inverse->replacedText, false);
                    } catch (const ChunkedText::EditError&) {
                        // Cannot happen while edits are applied in order; an inverse that no longer
                        // fits is skipped rather than guessed at.
                    }
                }
                // The baseline offsets match the text before the composition; without one, the
                // current offsets are used.
                outcome = saveOnQueue(savingSnapshot(committed.snapshot().text()),
                                      compositionNewlineBaseline_.value_or(insertedNewlineOffsets_));
            }
        }
        answer(completion, std::move(outcome));
    });
}

// Carries the session's encoding, metadata and current revision, and the file revision last read
// or written.
DocumentSession::Snapshot DocumentSession::savingSnapshot(std::u16string text) const {
    return Snapshot(std::move(text), encoding_, text_.revision(), metadata_, savedFileRevision_);
}

// Expects `offsets` sorted and keeps them sorted. Offsets inside the replaced range are removed,
// those at or after its end shift by the length change, and each line feed of the replacement is
// added at its new position. For example, with offsets {2, 10}, replacing {4,3} by "\n" gives
// delta -2: 2 stays, 10 becomes 8 and 4 is added, giving {2, 4, 8}.
void updateInsertedNewlineOffsets(std::vector<std::int64_t>& offsets, NSRange range, std::u16string_view replacement) {
    const std::int64_t end = range.location + range.length;
    const std::int64_t delta = static_cast<std::int64_t>(replacement.size()) - range.length;
    const auto low = std::lower_bound(offsets.begin(), offsets.end(), range.location);
    const auto high = std::lower_bound(low, offsets.end(), end);
    const auto kept = offsets.erase(low, high);
    for (auto entry = kept; entry != offsets.end(); ++entry) *entry += delta;
    std::vector<std::int64_t> typed;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] == u'\n') typed.push_back(range.location + static_cast<std::int64_t>(i));
    }
    // The new offsets lie in [location, location + replacement length), exactly where the shifted
    // ones begin, so inserting them at `kept` preserves the order.
    offsets.insert(kept, typed.begin(), typed.end());
}

std::u16string restoringInsertedNewlines(std::u16string text, const std::vector<std::int64_t>& offsets,
                                         TextEncodingMetadata::NewlineStyle style) {
    using NewlineStyle = TextEncodingMetadata::NewlineStyle;
    // Line feeds stay as they are for LF files and for text with no recorded style.
    if (offsets.empty() || style == NewlineStyle::lf || style == NewlineStyle::none) return text;
    // From the highest offset down, so a widened break never moves one still to be visited.
    for (auto entry = offsets.rbegin(); entry != offsets.rend(); ++entry) {
        const std::int64_t offset = *entry;
        if (offset < 0 || offset >= static_cast<std::int64_t>(text.size())) continue;
        const auto at = static_cast<std::size_t>(offset);
        // Offsets no longer on a line feed, or on one already preceded by CR, are skipped, so a
        // break is never widened twice.
        if (text[at] != u'\n' || (at > 0 && text[at - 1] == u'\r')) continue;
        // For CRLF, "a\nb" with offset 1 becomes "a\r\nb"; any other style turns the line feed
        // itself into CR.
        if (style == NewlineStyle::crlf) {
            text.insert(at, 1, u'\r');
        } else {
            text[at] = u'\r';
        }
    }
    return text;
}

}  // namespace lirvex
