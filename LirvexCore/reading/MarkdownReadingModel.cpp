/*
 * Checks that a committed revision and a published state agree on identity, and makes copies of a
 * revision that follow a new on-disk revision or encoding baseline while leaving the text,
 * snapshot and semantic parts as they were.
 */
#include "LirvexCore/reading/MarkdownReadingModel.h"

namespace lirvex {

bool CommittedMarkdownRevision::isInternallyConsistent() const {
    if (!(semanticIdentity.contentIdentity == sourceArtifact.contentVersion.identity)) return false;
    if (!(semanticArtifact.identity == semanticIdentity)) return false;
    // Without a snapshot, the first two checks decide. With one, its document ID, generation,
    // revision and parser configuration must each match the semantic identity.
    if (semanticArtifact.snapshot) {
        const EditorSemanticSnapshotIdentity& snapshot = (*semanticArtifact.snapshot)->identity();
        if (!detail::sameText(snapshot.documentID, semanticIdentity.documentEpoch.documentID) ||
            snapshot.generation != semanticIdentity.documentEpoch.loadEpoch ||
            snapshot.revision != semanticIdentity.contentIdentity.logicalRevision ||
            !(snapshot.parserConfiguration == semanticIdentity.parserConfiguration)) {
            return false;
        }
    }
    return true;
}

CommittedMarkdownRevision CommittedMarkdownRevision::updatingFileRevision(
    std::optional<FileRevisionIdentity> revision) const {
    // Only the file revision changes, so the identity checks give the copy the same answer as the
    // original.
    CommittedMarkdownRevision copy = *this;
    copy.sourceArtifact.contentVersion.fileRevision = revision;
    return copy;
}

CommittedMarkdownRevision CommittedMarkdownRevision::updatingFileBaseline(
    const TextEncodingMetadata& metadata, std::optional<FileRevisionIdentity> revision) const {
    CommittedMarkdownRevision copy = *this;
    copy.sourceArtifact.metadata = metadata;
    copy.sourceArtifact.contentVersion.fileRevision = revision;
    return copy;
}

bool PublishedReadingState::isInternallyConsistent() const {
    // A receipt for another text, epoch or parser configuration fails this check even when the
    // revision itself is consistent.
    return committedRevision.isInternallyConsistent() &&
           domPresentation.receipt.semanticIdentity == committedRevision.semanticIdentity;
}

}  // namespace lirvex
