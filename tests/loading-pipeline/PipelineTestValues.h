#pragma once

// Published states the tests of this folder build on: a text rendered into a plan and its
// committed revision, shown on a page with the given web-content epoch and render token.

#include "LirvexCore/LirvexCore.h"

#include <cstdint>
#include <optional>
#include <string>

namespace lirvex::pipelinetest {

inline CommittedMarkdownRevision committed(const std::string& text, const MarkdownDocumentEpoch& epoch,
                                           std::uint64_t revision = 1,
                                           std::optional<FileRevisionIdentity> file = std::nullopt) {
    RenderedBlockPlan plan = RenderedBlockPlan::render(text, std::nullopt, epoch, revision);
    return plan.committedRevision(text, TextEncodingMetadata{}, ContentDigest(text), file, epoch, revision);
}

inline PublishedReadingState published(const CommittedMarkdownRevision& revision, std::uint64_t webContentEpoch,
                                       std::uint64_t renderToken) {
    MarkdownDOMReceipt receipt{revision.semanticIdentity, webContentEpoch, renderToken,
                               MarkdownDOMPresentationPhase::complete(), 0};
    return PublishedReadingState{revision, MarkdownDOMPresentationState{receipt}};
}

}  // namespace lirvex::pipelinetest
