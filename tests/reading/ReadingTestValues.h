#pragma once

// Small reading-model values the tests of this folder build on: a document epoch, a parser
// configuration, the source text of a request and a revision whose three parts agree.

#include "LirvexCore/LirvexCore.h"

#include <cstdint>
#include <optional>
#include <string>

namespace lirvex::readingtest {

inline MarkdownParserConfiguration parserConfiguration() {
    return {5, "0.29.0.gfm.13", {"table", "strikethrough", "tasklist"}};
}

inline MarkdownDocumentEpoch epoch(std::string id = "file:///notes/plan.md", std::uint64_t load = 1) {
    return {std::move(id), load};
}

inline MarkdownContentVersion contentVersion(const std::string& text, std::uint64_t revision,
                                             std::optional<FileRevisionIdentity> file = std::nullopt) {
    return {MarkdownContentIdentity{revision, ContentDigest(text)}, file};
}

inline FileRevisionIdentity fileRevision(std::uint64_t inode) {
    FileRevisionIdentity file;
    file.device = 42;
    file.inode = inode;
    return file;
}

// The text of revision n is "# Revision n\n", read from a file whose inode is n.
inline MarkdownSourceArtifact source(std::uint64_t revision) {
    std::string text = "# Revision " + std::to_string(revision) + "\n";
    auto version = contentVersion(text, revision, fileRevision(revision));
    return {text, static_cast<std::int64_t>(text.size()), TextEncodingMetadata{}, version};
}

inline CommittedMarkdownRevision revision(const MarkdownDocumentEpoch& documentEpoch,
                                          const MarkdownSourceArtifact& sourceArtifact,
                                          const MarkdownParserConfiguration& configuration = parserConfiguration()) {
    MarkdownSemanticIdentity identity(documentEpoch, sourceArtifact.contentVersion, configuration);
    return {identity, sourceArtifact, MarkdownSemanticArtifact{identity, std::nullopt, {}, {}}};
}

}  // namespace lirvex::readingtest
