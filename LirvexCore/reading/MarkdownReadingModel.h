#pragma once

// The values that move between the loading pipeline, the commit coordinator and the reading page:
// which opening of a document work belongs to, which text it was made from, the revision the
// pipeline prepared, the command that asks the page to show it, the page's acknowledgement, the
// receipt of what the page shows and the state that counts as published. Stale results are told
// apart by comparing these identities, never by cancelling work.
//
// All are plain values. Texts, snapshots and lists sit in shared immutable storage, so copying a
// revision copies references, never the document.

#include "LirvexCore/editor/MarkdownParserConfiguration.h"
#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/ContentDigest.h"
#include "LirvexCore/foundation/FileRevisionIdentity.h"
#include "LirvexCore/foundation/RawValue.h"
#include "LirvexCore/foundation/TextEncodingMetadata.h"
#include "LirvexCore/markdown/EditorSemanticSnapshot.h"
#include "LirvexCore/markdown/MarkdownOutline.h"
#include "LirvexCore/reading/RenderedBlockEntry.h"
#include "LirvexCore/reading/SharedValue.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex {

// One opening (or reopening) of a document in a reading canvas.
struct MarkdownDocumentEpoch {
    std::string documentID;      // as the caller keys documents
    std::uint64_t loadEpoch = 0;  // the caller's load generation; only compared for equality

    friend bool operator==(const MarkdownDocumentEpoch& a, const MarkdownDocumentEpoch& b) {
        return detail::sameText(a.documentID, b.documentID) && a.loadEpoch == b.loadEpoch;
    }
};

// Which text work was made from.
struct MarkdownContentIdentity {
    std::uint64_t logicalRevision = 0;  // assigned by whoever produced the text
    ContentDigest digest;               // SHA-256 of the text

    friend bool operator==(const MarkdownContentIdentity&, const MarkdownContentIdentity&) = default;
};

// A content identity plus the on-disk revision the text was read from.
struct MarkdownContentVersion {
    MarkdownContentIdentity identity;
    std::optional<FileRevisionIdentity> fileRevision;  // absent when the text did not come from a file

    // Same text, wherever it was read from.
    bool isContentEquivalent(const MarkdownContentVersion& other) const { return identity == other.identity; }
    MarkdownContentVersion updatingFileRevision(std::optional<FileRevisionIdentity> revision) const {
        return {identity, revision};
    }

    friend bool operator==(const MarkdownContentVersion&, const MarkdownContentVersion&) = default;
};

// The key of everything derived from one text under one parser configuration. The file revision
// never enters it: the same text read again keys the same derived work.
struct MarkdownSemanticIdentity {
    MarkdownDocumentEpoch documentEpoch;
    MarkdownContentIdentity contentIdentity;
    MarkdownParserConfiguration parserConfiguration;

    MarkdownSemanticIdentity(MarkdownDocumentEpoch documentEpoch, const MarkdownContentVersion& contentVersion,
                             MarkdownParserConfiguration parserConfiguration)
        : documentEpoch(std::move(documentEpoch)),
          contentIdentity(contentVersion.identity),
          parserConfiguration(std::move(parserConfiguration)) {}

    friend bool operator==(const MarkdownSemanticIdentity&, const MarkdownSemanticIdentity&) = default;
};

// The decoded source text.
struct MarkdownSourceArtifact {
    SharedValue<std::string> text;
    std::int64_t utf8ByteCount = 0;  // filled by the producer, not recomputed
    TextEncodingMetadata metadata;
    MarkdownContentVersion contentVersion;

    friend bool operator==(const MarkdownSourceArtifact& a, const MarkdownSourceArtifact& b) {
        return (a.text.sharesStorageWith(b.text) || detail::sameText(*a.text, *b.text)) &&
               a.utf8ByteCount == b.utf8ByteCount && a.metadata == b.metadata &&
               a.contentVersion == b.contentVersion;
    }
};

// What parsing and rendering derived from the text.
struct MarkdownSemanticArtifact {
    MarkdownSemanticIdentity identity;
    std::optional<SharedValue<EditorSemanticSnapshot>> snapshot;  // absent when not built
    SharedValue<std::vector<OutlineItem>> outline;
    SharedValue<std::vector<RenderedBlockPlanEntry>> blockIndex;  // in document order

    friend bool operator==(const MarkdownSemanticArtifact&, const MarkdownSemanticArtifact&) = default;
};

// One complete revision of the document as the reading side knows it.
struct CommittedMarkdownRevision {
    MarkdownSemanticIdentity semanticIdentity;
    MarkdownSourceArtifact sourceArtifact;
    MarkdownSemanticArtifact semanticArtifact;

    // The three parts agree on identity; file revision and encoding metadata take no part.
    bool isInternallyConsistent() const;
    // The revision following a new on-disk identity of the same content, without re-rendering.
    CommittedMarkdownRevision updatingFileRevision(std::optional<FileRevisionIdentity> revision) const;
    CommittedMarkdownRevision updatingFileBaseline(const TextEncodingMetadata& metadata,
                                                   std::optional<FileRevisionIdentity> revision) const;

    friend bool operator==(const CommittedMarkdownRevision&, const CommittedMarkdownRevision&) = default;
};

// Names a render payload (page content prepared for a DOM command) kept outside the coordinator.
struct MarkdownRenderArtifactHandle {
    std::uint64_t id = 0;

    friend bool operator==(const MarkdownRenderArtifactHandle&, const MarkdownRenderArtifactHandle&) = default;
};

// How much of a revision the page has mounted.
struct MarkdownDOMPresentationPhase {
    struct Prefix {
        std::int64_t mounted = 0;  // the first `mounted` of `total` blocks are in the page
        std::int64_t total = 0;
        friend bool operator==(const Prefix&, const Prefix&) = default;
    };
    struct Complete {
        friend bool operator==(const Complete&, const Complete&) = default;
    };

    std::variant<Prefix, Complete> value;

    static MarkdownDOMPresentationPhase prefix(std::int64_t mounted, std::int64_t total) {
        return {Prefix{mounted, total}};
    }
    static MarkdownDOMPresentationPhase complete() { return {Complete{}}; }
    bool isComplete() const { return std::holds_alternative<Complete>(value); }

    friend bool operator==(const MarkdownDOMPresentationPhase&, const MarkdownDOMPresentationPhase&) = default;
};

// The answer to one preparation request.
struct PreparedMarkdownRevision {
    std::uint64_t requestID = 0;  // the request it answers
    CommittedMarkdownRevision committedRevision;
    MarkdownRenderArtifactHandle renderArtifact;  // the payload the first DOM command carries
    MarkdownDOMPresentationPhase initialPhase;     // reached once the first command is applied
    std::int64_t initialBatchOrdinal = 0;

    friend bool operator==(const PreparedMarkdownRevision&, const PreparedMarkdownRevision&) = default;
};

// Why a revision was asked for.
enum class MarkdownRevisionOrigin { initial, liveReload, editorSnapshot, taskWriteBack };

// Only a change from outside the reader is external, and only external work is handed back
// instead of cancelled when the canvas freezes.
constexpr bool isExternal(MarkdownRevisionOrigin origin) { return origin == MarkdownRevisionOrigin::liveReload; }

// How the page is to apply a payload.
enum class MarkdownDOMCommandKind { set, append, update, patch };

template <>
struct RawValueTable<MarkdownDOMCommandKind> {
    static constexpr std::array<std::pair<MarkdownDOMCommandKind, std::string_view>, 4> cases{{
        {MarkdownDOMCommandKind::set, "set"},
        {MarkdownDOMCommandKind::append, "append"},
        {MarkdownDOMCommandKind::update, "update"},
        {MarkdownDOMCommandKind::patch, "patch"},
    }};
};

// One submission to the coordinator.
struct MarkdownPreparationRequest {
    std::uint64_t id = 0;  // unique among the requests in flight for one coordinator
    MarkdownDocumentEpoch documentEpoch;
    MarkdownRevisionOrigin origin = MarkdownRevisionOrigin::initial;
    MarkdownSourceArtifact sourceCandidate;  // the text to prepare
    MarkdownParserConfiguration parserConfiguration;
    MarkdownDOMCommandKind commandKind = MarkdownDOMCommandKind::set;

    friend bool operator==(const MarkdownPreparationRequest&, const MarkdownPreparationRequest&) = default;
};

// One instruction to the page.
struct MarkdownDOMCommand {
    std::uint64_t requestID = 0;
    MarkdownSemanticIdentity semanticIdentity;  // of the revision being shown
    std::uint64_t webContentEpoch = 0;          // the web-content process the command is meant for
    std::uint64_t targetToken = 0;              // the render token the page shows once applied
    std::optional<std::uint64_t> expectedBaseToken;  // what the page must show; absent when nothing is known
    MarkdownDOMCommandKind commandKind = MarkdownDOMCommandKind::set;
    std::int64_t batchOrdinal = 0;
    MarkdownDOMPresentationPhase targetPhase;
    MarkdownRenderArtifactHandle renderArtifact;  // the payload to apply

    friend bool operator==(const MarkdownDOMCommand&, const MarkdownDOMCommand&) = default;
};

enum class MarkdownRenderFailureStage { preparation, payload, domApply, recovery };

// Why rendering failed, with a message for the user.
struct MarkdownRenderFailure {
    MarkdownRenderFailureStage stage = MarkdownRenderFailureStage::preparation;
    std::string message;

    friend bool operator==(const MarkdownRenderFailure& a, const MarkdownRenderFailure& b) {
        return a.stage == b.stage && detail::sameText(a.message, b.message);
    }
};

struct MarkdownDOMAckStatus {
    struct Failed {
        MarkdownRenderFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Accepted {
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    // The page was not showing the command's expected base token.
    struct BaseMismatch {
        friend bool operator==(const BaseMismatch&, const BaseMismatch&) = default;
    };

    std::variant<Failed, Accepted, BaseMismatch> value;

    static MarkdownDOMAckStatus failed(MarkdownRenderFailure failure) { return {Failed{std::move(failure)}}; }
    static MarkdownDOMAckStatus accepted() { return {Accepted{}}; }
    static MarkdownDOMAckStatus baseMismatch() { return {BaseMismatch{}}; }

    friend bool operator==(const MarkdownDOMAckStatus&, const MarkdownDOMAckStatus&) = default;
};

// The page's acknowledgement of one command.
struct MarkdownDOMAck {
    MarkdownDOMAckStatus status;
    MarkdownSemanticIdentity semanticIdentity;
    std::uint64_t webContentEpoch = 0;
    std::uint64_t targetToken = 0;
    MarkdownDOMPresentationPhase phase;
    std::int64_t batchOrdinal = 0;
    std::int64_t blockCount = 0;  // blocks the page applied
    double applyDurationMilliseconds = 0;

    friend bool operator==(const MarkdownDOMAck&, const MarkdownDOMAck&) = default;
};

// What the page is known to show.
struct MarkdownDOMReceipt {
    MarkdownSemanticIdentity semanticIdentity;
    std::uint64_t webContentEpoch = 0;
    std::uint64_t renderToken = 0;  // of the command whose acknowledgement produced the receipt
    MarkdownDOMPresentationPhase phase;
    std::int64_t batchOrdinal = 0;

    friend bool operator==(const MarkdownDOMReceipt&, const MarkdownDOMReceipt&) = default;
};

struct MarkdownDOMPresentationState {
    MarkdownDOMReceipt receipt;

    friend bool operator==(const MarkdownDOMPresentationState&, const MarkdownDOMPresentationState&) = default;
};

// A revision together with the proof that the page shows it.
struct PublishedReadingState {
    CommittedMarkdownRevision committedRevision;
    MarkdownDOMPresentationState domPresentation;

    // The revision is consistent and the receipt names its semantic identity.
    bool isInternallyConsistent() const;

    friend bool operator==(const PublishedReadingState&, const PublishedReadingState&) = default;
};

// A live reload that arrived during a freeze or was in flight when it began, handed back instead of
// being shown.
struct MarkdownExternalCandidate {
    std::uint64_t requestID = 0;
    MarkdownSourceArtifact sourceArtifact;

    friend bool operator==(const MarkdownExternalCandidate&, const MarkdownExternalCandidate&) = default;
};

enum class MarkdownLifecycleCancellation { freeze, documentChanged, webContentChanged, terminated };

// How one request ended.
struct MarkdownCommitResult {
    struct Committed {
        PublishedReadingState state;
        friend bool operator==(const Committed&, const Committed&) = default;
    };
    struct Externalized {
        MarkdownExternalCandidate candidate;
        friend bool operator==(const Externalized&, const Externalized&) = default;
    };
    struct Cancelled {
        MarkdownLifecycleCancellation reason = MarkdownLifecycleCancellation::freeze;
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct Failed {
        MarkdownRenderFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // A newer request or the page's base made this one obsolete.
    struct Superseded {
        friend bool operator==(const Superseded&, const Superseded&) = default;
    };

    std::variant<Committed, Externalized, Cancelled, Failed, Superseded> value;

    static MarkdownCommitResult committed(PublishedReadingState state) { return {Committed{std::move(state)}}; }
    static MarkdownCommitResult externalized(MarkdownExternalCandidate candidate) {
        return {Externalized{std::move(candidate)}};
    }
    static MarkdownCommitResult cancelled(MarkdownLifecycleCancellation reason) { return {Cancelled{reason}}; }
    static MarkdownCommitResult failed(MarkdownRenderFailure failure) { return {Failed{std::move(failure)}}; }
    static MarkdownCommitResult superseded() { return {Superseded{}}; }

    friend bool operator==(const MarkdownCommitResult&, const MarkdownCommitResult&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::MarkdownDocumentEpoch> {
    std::size_t operator()(const lirvex::MarkdownDocumentEpoch& e) const {
        return lirvex::ValueHasher().add(e.documentID).add(e.loadEpoch).value();
    }
};

// A command kind hashes as its raw text.
template <>
struct std::hash<lirvex::MarkdownDOMCommandKind> {
    std::size_t operator()(lirvex::MarkdownDOMCommandKind kind) const {
        return std::hash<std::string_view>{}(lirvex::rawValue(kind));
    }
};
