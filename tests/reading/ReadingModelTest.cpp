// The reading model's identities: when a revision's parts agree, what a file revision takes part
// in, and how its values compare.

#include "ReadingTestValues.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using namespace readingtest;

// Builds a snapshot with the given identity and zero or empty for every other argument, so in
// these tests only its identity can decide whether a revision is consistent.
EditorSemanticSnapshot modelSnapshot(EditorSemanticSnapshotIdentity identity) {
    return EditorSemanticSnapshot(std::move(identity), 0, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});
}

// A revision of document "doc", load epoch 3, logical revision 5, with a snapshot made for the
// identity the test names.
CommittedMarkdownRevision revisionWithSnapshot(const EditorSemanticSnapshotIdentity& snapshotIdentity) {
    // source(5) carries logical revision 5, so this revision's identity is document "doc", load
    // epoch 3, logical revision 5 and parserConfiguration(), which is exactly the "matching" case
    // below.
    auto result = revision(epoch("doc", 3), source(5));
    // revision() leaves the artifact's snapshot empty; setting one makes consistency depend on the
    // snapshot's identity as well.
    result.semanticArtifact.snapshot = modelSnapshot(snapshotIdentity);
    return result;
}

// Every part of the base is built from one identity; each case changes one field of a copy and
// states whether the revision stays consistent. Changes to the parser configuration, extension
// order, content identity or document epoch break it, while file revision and encoding metadata
// may differ freely.
TEST(ReadingModelConsistency, RevisionPartsMustAgreeOnIdentity) {
    const auto base = revision(epoch(), source(4));
    EXPECT_TRUE(base.isInternallyConsistent());

    struct Case {
        const char* name;
        std::function<void(CommittedMarkdownRevision&)> change;
        bool consistent;
    };
    const std::vector<Case> cases = {
        {"another extension list in the artifact",
         [](auto& r) { r.semanticArtifact.identity.parserConfiguration.extensions.push_back("autolink"); }, false},
        {"extensions in another order",
         [](auto& r) {
             // Swapping "table" and "strikethrough" keeps the same set of extensions, yet the case
             // expects inconsistency, so extension lists compare in order.
             auto& e = r.semanticIdentity.parserConfiguration.extensions;
             std::swap(e[0], e[1]);
         },
         false},
        {"another parser library in the artifact",
         [](auto& r) { r.semanticArtifact.identity.parserConfiguration.libraryVersion = "0.29.1"; }, false},
        {"source of another logical revision",
         [](auto& r) { r.sourceArtifact.contentVersion.identity.logicalRevision = 9; }, false},
        {"source of another digest",
         [](auto& r) { r.sourceArtifact.contentVersion.identity.digest = ContentDigest("other"); }, false},
        {"artifact of another load epoch", [](auto& r) { r.semanticArtifact.identity.documentEpoch.loadEpoch = 2; },
         false},
        {"another file revision", [](auto& r) { r.sourceArtifact.contentVersion.fileRevision = fileRevision(77); },
         true},
        {"no file revision", [](auto& r) { r.sourceArtifact.contentVersion.fileRevision.reset(); }, true},
        {"other encoding metadata",
         [](auto& r) { r.sourceArtifact.metadata.byteOrderMark = TextEncodingMetadata::ByteOrderMark::utf8; }, true},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of base so that the changes never pile up.
        auto changed = base;
        c.change(changed);
        EXPECT_EQ(changed.isInternallyConsistent(), c.consistent) << c.name;
    }
}

TEST(ReadingModelConsistency, SnapshotMustBeMadeForTheRevision) {
    const auto configuration = parserConfiguration();
    struct Case {
        const char* name;
        EditorSemanticSnapshotIdentity identity;
        bool consistent;
    };
    // The matching case repeats the revision's document, load epoch 3, logical revision 5 and
    // configuration; each other case changes exactly one, the last by raising the configuration's
    // first value from 5 to 6.
    const std::vector<Case> cases = {
        {"matching", {"doc", 3, 5, configuration}, true},
        {"another generation", {"doc", 4, 5, configuration}, false},
        {"another revision", {"doc", 3, 6, configuration}, false},
        {"another document", {"other", 3, 5, configuration}, false},
        {"another configuration", {"doc", 3, 5, {6, configuration.libraryVersion, configuration.extensions}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(revisionWithSnapshot(c.identity).isInternallyConsistent(), c.consistent) << c.name;
    }
}

TEST(ReadingModelConsistency, PublishedStateNeedsAReceiptOfItsRevision) {
    const auto committed = revision(epoch("doc", 3), source(5));
    // The receipt is built from the revision's own semantic identity, which is the only part of it
    // these checks require to match.
    const MarkdownDOMReceipt receipt{committed.semanticIdentity, 2, 7, MarkdownDOMPresentationPhase::complete(), 0};
    const PublishedReadingState published{committed, {receipt}};
    EXPECT_TRUE(published.isInternallyConsistent());

    // A receipt may carry any render token, phase or web content epoch and the state stays
    // consistent.
    auto otherTokenAndPhase = published;
    otherTokenAndPhase.domPresentation.receipt.renderToken = 99;
    otherTokenAndPhase.domPresentation.receipt.phase = MarkdownDOMPresentationPhase::prefix(1, 4);
    otherTokenAndPhase.domPresentation.receipt.webContentEpoch = 8;
    EXPECT_TRUE(otherTokenAndPhase.isInternallyConsistent());

    auto otherLoadEpoch = published;
    otherLoadEpoch.domPresentation.receipt.semanticIdentity.documentEpoch.loadEpoch = 4;
    EXPECT_FALSE(otherLoadEpoch.isInternallyConsistent());

    // A receipt that matches does not rescue a revision whose own parts disagree.
    auto inconsistentRevision = published;
    inconsistentRevision.committedRevision.semanticArtifact.identity.contentIdentity.logicalRevision = 1;
    EXPECT_FALSE(inconsistentRevision.isInternallyConsistent());
}

// a and b differ only in their file revision, so they are content-equivalent but unequal as
// values. A different logical revision (3 against 4) or different text does break equivalence, and
// a semantic identity built from either version is the same.
TEST(ReadingModelFileRevision, TakesNoPartInContentOrSemanticIdentity) {
    const auto a = contentVersion("# Plan\n", 3, fileRevision(1));
    const auto b = a.updatingFileRevision(fileRevision(2));
    EXPECT_TRUE(a.isContentEquivalent(b));
    EXPECT_FALSE(a == b);
    EXPECT_EQ(b.identity, a.identity);
    EXPECT_EQ(b.fileRevision, fileRevision(2));
    EXPECT_FALSE(a.isContentEquivalent(contentVersion("# Plan\n", 4)));
    EXPECT_FALSE(a.isContentEquivalent(contentVersion("# Plan!\n", 3)));

    EXPECT_EQ(MarkdownSemanticIdentity(epoch(), a, parserConfiguration()),
              MarkdownSemanticIdentity(epoch(), b, parserConfiguration()));
}

TEST(ReadingModelFileRevision, BaselineUpdateKeepsTheRevisionAndItsStorage) {
    const auto committed = revision(epoch(), source(4));
    TextEncodingMetadata metadata{TextEncoding::utf16LittleEndian, TextEncodingMetadata::ByteOrderMark::utf16LittleEndian,
                                  TextEncodingMetadata::NewlineStyle::crlf};
    // Replaces the encoding metadata and file revision only; semantic identity, semantic artifact
    // and content identity are carried over unchanged.
    const auto updated = committed.updatingFileBaseline(metadata, fileRevision(40));
    EXPECT_TRUE(updated.isInternallyConsistent());
    EXPECT_EQ(updated.semanticIdentity, committed.semanticIdentity);
    EXPECT_EQ(updated.semanticArtifact, committed.semanticArtifact);
    EXPECT_EQ(updated.sourceArtifact.metadata, metadata);
    EXPECT_EQ(updated.sourceArtifact.contentVersion.fileRevision, fileRevision(40));
    EXPECT_EQ(updated.sourceArtifact.contentVersion.identity, committed.sourceArtifact.contentVersion.identity);
    // The updated revision reuses the original text storage rather than holding its own.
    EXPECT_TRUE(updated.sourceArtifact.text.sharesStorageWith(committed.sourceArtifact.text));

    // source(4) read from fileRevision(4), so dropping it leaves a revision unequal to the
    // committed one even though its metadata is kept.
    const auto dropped = committed.updatingFileRevision(std::nullopt);
    EXPECT_FALSE(dropped.sourceArtifact.contentVersion.fileRevision.has_value());
    EXPECT_EQ(dropped.sourceArtifact.metadata, committed.sourceArtifact.metadata);
    EXPECT_FALSE(dropped == committed);
}

TEST(ReadingModelValues, TextsCompareByCanonicalEquivalence) {
    const auto composed = epoch("caf\u00e9.md", 1);
    const auto decomposed = epoch("cafe\u0301.md", 1);
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<MarkdownDocumentEpoch>{}(composed), std::hash<MarkdownDocumentEpoch>{}(decomposed));
    EXPECT_NE(composed, epoch("caf\u00e9.md", 2));

    auto a = source(1);
    auto b = a;
    // This is exactly source(1)'s text, assigned from a new string so it sits in separate storage;
    // the values still compare equal because text compares by content.
    b.text = std::string("# Revision 1\n");  // equal text in its own storage
    EXPECT_FALSE(a.text.sharesStorageWith(b.text));
    EXPECT_EQ(a, b);
    b.text = std::string("# Revision 2\n");
    EXPECT_NE(a, b);
}

TEST(ReadingModelValues, CommandKindRawValuesAreExact) {
    for (auto kind : {MarkdownDOMCommandKind::set, MarkdownDOMCommandKind::append, MarkdownDOMCommandKind::update,
                      MarkdownDOMCommandKind::patch}) {
        // Every kind must survive the trip to its raw string and back.
        EXPECT_EQ(fromRawValue<MarkdownDOMCommandKind>(rawValue(kind)), kind);
    }
    EXPECT_EQ(rawValue(MarkdownDOMCommandKind::append), "append");
    // Parsing is exact: a different case, surrounding spaces, the empty string or an unknown word
    // all yield no kind.
    for (const char* text : {"Set", "", " set", "set ", "PATCH", "replace"}) {
        EXPECT_FALSE(fromRawValue<MarkdownDOMCommandKind>(text).has_value()) << '"' << text << '"';
    }
    // A kind hashes like its raw string, here "patch".
    EXPECT_EQ(std::hash<MarkdownDOMCommandKind>{}(MarkdownDOMCommandKind::patch),
              std::hash<std::string_view>{}("patch"));
}

TEST(ReadingModelValues, OriginsPhasesAndUnionsCompareByCase) {
    // Of the four origins listed, only liveReload counts as external.
    EXPECT_TRUE(isExternal(MarkdownRevisionOrigin::liveReload));
    for (auto origin : {MarkdownRevisionOrigin::initial, MarkdownRevisionOrigin::editorSnapshot,
                        MarkdownRevisionOrigin::taskWriteBack}) {
        EXPECT_FALSE(isExternal(origin));
    }
    EXPECT_TRUE(MarkdownDOMPresentationPhase::complete().isComplete());
    // A prefix is never complete, even when it covers all three of three; completeness is a case
    // of its own.
    EXPECT_FALSE(MarkdownDOMPresentationPhase::prefix(3, 3).isComplete());
    EXPECT_EQ(MarkdownDOMPresentationPhase::prefix(2, 5), MarkdownDOMPresentationPhase::prefix(2, 5));
    EXPECT_NE(MarkdownDOMPresentationPhase::prefix(2, 5), MarkdownDOMPresentationPhase::prefix(2, 6));
    EXPECT_NE(MarkdownDOMPresentationPhase::prefix(2, 5), MarkdownDOMPresentationPhase::complete());

    // Failures compare by both stage and message, so the same message at another stage gives
    // another result.
    const MarkdownRenderFailure failure{MarkdownRenderFailureStage::domApply, "页面失败"};
    EXPECT_EQ(MarkdownCommitResult::failed(failure), MarkdownCommitResult::failed(failure));
    EXPECT_NE(MarkdownCommitResult::failed(failure),
              MarkdownCommitResult::failed({MarkdownRenderFailureStage::payload, "页面失败"}));
    EXPECT_NE(MarkdownCommitResult::cancelled(MarkdownLifecycleCancellation::freeze),
              MarkdownCommitResult::cancelled(MarkdownLifecycleCancellation::terminated));
    // Results of different cases are unequal, and a cancellation compares its reason as well.
    EXPECT_NE(MarkdownCommitResult::superseded(), MarkdownCommitResult::cancelled(MarkdownLifecycleCancellation::freeze));
    EXPECT_NE(MarkdownDOMAckStatus::accepted(), MarkdownDOMAckStatus::baseMismatch());
}

TEST(ReadingModelValues, CopiesShareTheDocument) {
    const auto committed = revision(epoch(), source(4));
    // The prepared revision copies a committed revision; copying it again must keep sharing that
    // revision's text and block index storage.
    const PreparedMarkdownRevision prepared{4, committed, {9}, MarkdownDOMPresentationPhase::complete(), 0};
    const auto copy = prepared;
    EXPECT_TRUE(copy.committedRevision.sourceArtifact.text.sharesStorageWith(committed.sourceArtifact.text));
    EXPECT_TRUE(copy.committedRevision.semanticArtifact.blockIndex.sharesStorageWith(
        committed.semanticArtifact.blockIndex));
}

}  // namespace
}  // namespace lirvex
