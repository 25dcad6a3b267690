#pragma once

// A Markdown document on its way to the reading page, in three stages, all off the main thread:
//   source — read the file (a caller's secure read, bytes already in hand, or our own no-follow
//            read), decode it, repair the quote-adjacent table quirk, lease its bytes;
//   first screen — render only the blocks that fit the first-screen limits, pack their HTML into
//            one JSON array batch and build the revision the commit coordinator publishes;
//   tail — render the whole text once, prove its first blocks are the ones shown, and hand the
//            rest to a progressive render session.
// Stateless; every measurement goes to the diagnostics given (the process's by default).

#include "LirvexCore/editor/DocumentSession.h"
#include "LirvexCore/foundation/FileRevisionIdentity.h"
#include "LirvexCore/foundation/TextEncodingMetadata.h"
#include "LirvexCore/loading/DocumentPipelineDiagnostics.h"
#include "LirvexCore/loading/ProgressiveRenderSession.h"
#include "LirvexCore/reading/MarkdownReadingModel.h"
#include "LirvexCore/reading/SharedValue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace lirvex {

namespace MarkdownLoadPipeline {

struct SecureReadOutcome {
    std::string data;
    std::optional<FileRevisionIdentity> fileRevision;  // of the revision read
};

struct SourceRequest {
    std::filesystem::path url;
    std::optional<std::string> initialData;  // the file's bytes, when the caller already holds them
    // Called on the calling thread; a thrown exception's what() is its description.
    std::function<SecureReadOutcome(const std::filesystem::path&)> secureRead;
};

struct PreparedSource {
    SharedValue<std::string> text;  // decoded and repaired
    TextEncodingMetadata metadata;
    std::optional<FileRevisionIdentity> fileRevision;  // only from a read that reports one
    std::shared_ptr<DocumentPipelineResourceLease> sourceLease;  // the text's UTF-8 length
};

struct PreparedDocument {
    CommittedMarkdownRevision committedRevision;  // of the first screen
    ProgressiveRenderSession::Batch firstBatch;
    std::int64_t prefixBlockCount = 0;
    std::shared_ptr<DocumentPipelineResourceLease> sourceLease;
};

struct PreparedTail {
    CommittedMarkdownRevision committedRevision;  // of the whole document
    std::shared_ptr<ProgressiveRenderSession> renderSession;  // absent when no block follows the first screen
};

class LoadingError : public std::runtime_error {
public:
    enum class Kind { unreadable, undecodable, payloadEncodingFailed, inconsistentPrefix };

    static LoadingError unreadable(std::string message) { return LoadingError(Kind::unreadable, std::move(message)); }
    static LoadingError undecodable() { return LoadingError(Kind::undecodable, {}); }
    static LoadingError payloadEncodingFailed() { return LoadingError(Kind::payloadEncodingFailed, {}); }
    static LoadingError inconsistentPrefix() { return LoadingError(Kind::inconsistentPrefix, {}); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }  // of unreadable
    std::string userMessage() const { return what(); }

    friend bool operator==(const LoadingError& a, const LoadingError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    LoadingError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
};

// A file this many times larger than the UTF-8 text it can decode to is the most compact form a
// supported encoding has (UTF-32 holding ASCII), plus its four-byte byte-order mark.
inline constexpr std::int64_t largestFileBytesPerTextByte = 4;
inline constexpr std::int64_t largestByteOrderMark = 4;

// Throws LoadingError (unreadable, undecodable) or DocumentPipelineBudgetError (source pool). A
// file whose size alone shows that its text cannot fit the source pool is refused before it is
// read, and no read goes past that bound.
PreparedSource prepareSource(const SourceRequest& request,
                             const std::shared_ptr<DocumentPipelineDiagnostics>& diagnostics =
                                 DocumentPipelineDiagnostics::shared());

// The first screen of a file. Throws as prepareSource does, and LoadingError::payloadEncodingFailed.
// Running out of memory past the source, in the text's hash as anywhere, gives the refusal: no
// block, no snapshot, an empty last batch; its digest is ContentDigest::unhashed where the hash
// itself was refused. The editor's text below is treated alike.
PreparedDocument prepare(const SourceRequest& request, const MarkdownDocumentEpoch& documentEpoch,
                         std::uint64_t logicalRevision, std::int64_t firstBatchByteBudget,
                         std::int64_t minimumSourceLines, std::int64_t maximumPrefixBlocks,
                         const std::shared_ptr<DocumentPipelineDiagnostics>& diagnostics =
                             DocumentPipelineDiagnostics::shared());

// The first screen of an editor's text: nothing is read, decoded or repaired.
PreparedDocument prepare(const DocumentSession::Snapshot& snapshot, const MarkdownDocumentEpoch& documentEpoch,
                         std::int64_t firstBatchByteBudget, std::int64_t minimumSourceLines,
                         std::int64_t maximumPrefixBlocks,
                         const std::shared_ptr<DocumentPipelineDiagnostics>& diagnostics =
                             DocumentPipelineDiagnostics::shared());

// The whole document after a first screen of `prefixBlockCount` blocks. Throws
// LoadingError::inconsistentPrefix or DocumentPipelineBudgetError (prepared pool). A text whose
// whole render is refused, after a first screen or none, is refused whole: a revision without
// blocks or snapshot and no session, which replaces whatever the first screen showed. Running
// out of memory gives that refusal too; it is made without a hash.
PreparedTail prepareTail(const CommittedMarkdownRevision& revision, std::int64_t prefixBlockCount,
                         const std::shared_ptr<DocumentPipelineDiagnostics>& diagnostics =
                             DocumentPipelineDiagnostics::shared());

}  // namespace MarkdownLoadPipeline
}  // namespace lirvex
