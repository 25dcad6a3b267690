/*
 * Issues numbered DOM commands and records acknowledgements in the sequencer's four counters.
 * makeCommand first asks acceptsBatchOrdinal, then bumps the request ID and, for a non-append,
 * takes a fresh render token. acknowledge later moves the acknowledged token and ordinal, and
 * these become the base whenever nothing is in flight.
 */
#include "LirvexCore/loading/MarkdownDOMCommandSequencer.h"

#include <algorithm>

namespace lirvex {

bool MarkdownDOMCommandSequencer::acceptsBatchOrdinal(std::int64_t batchOrdinal, MarkdownDOMCommandKind kind,
                                                      const std::optional<MarkdownDOMCommand>& inFlight) const {
    if (kind != MarkdownDOMCommandKind::append) return batchOrdinal == 0;
    // The ordinal chains on the in-flight command if there is one, else on the last acknowledged;
    // with nothing acknowledged (-1), the next append must carry ordinal 0.
    std::int64_t previous = inFlight ? inFlight->batchOrdinal : acknowledgedBatchOrdinal;
    // The guard keeps previous + 1 from overflowing.
    return previous < INT64_MAX && batchOrdinal == previous + 1;
}

std::optional<MarkdownDOMCommand> MarkdownDOMCommandSequencer::makeCommand(
    MarkdownDOMCommandKind kind, const MarkdownSemanticIdentity& semanticIdentity, std::uint64_t webContentEpoch,
    std::int64_t batchOrdinal, const MarkdownDOMPresentationPhase& targetPhase,
    const std::optional<MarkdownDOMCommand>& inFlight) {
    if (!acceptsBatchOrdinal(batchOrdinal, kind, inFlight)) return std::nullopt;
    latestRequestID += 1;  // unsigned: wraps at the 64-bit limit
    std::uint64_t base = inFlight ? inFlight->targetToken : acknowledgedRenderToken;
    std::uint64_t target = base;  // an append continues the render of its base
    if (kind != MarkdownDOMCommandKind::append) {
        // Taking the max with base keeps the new token above one taken from an in-flight command;
        // for example, latest 5 and base 7 give 8.
        latestRenderToken = std::max(latestRenderToken, base) + 1;
        target = latestRenderToken;
    }
    return MarkdownDOMCommand{
        .requestID = latestRequestID,
        .semanticIdentity = semanticIdentity,
        .webContentEpoch = webContentEpoch,
        .targetToken = target,
        .expectedBaseToken = base,
        .commandKind = kind,
        .batchOrdinal = batchOrdinal,
        .targetPhase = targetPhase,
        .renderArtifact = MarkdownRenderArtifactHandle{latestRequestID},
    };
}

bool MarkdownDOMCommandSequencer::matches(const MarkdownDOMAck& ack, const MarkdownDOMCommand& command) {
    return ack.webContentEpoch == command.webContentEpoch && ack.targetToken == command.targetToken &&
           ack.batchOrdinal == command.batchOrdinal && ack.phase == command.targetPhase;
}

void MarkdownDOMCommandSequencer::acknowledge(const MarkdownDOMAck& ack) {
    acknowledgedRenderToken = ack.targetToken;
    acknowledgedBatchOrdinal = ack.batchOrdinal;
}

}  // namespace lirvex
