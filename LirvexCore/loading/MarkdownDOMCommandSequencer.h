#pragma once

// Numbers the DOM commands of one page: request identifiers, render tokens and batch ordinals. A
// render starts with a set, update or patch command (ordinal 0, a new render token); its append
// commands follow with ordinals 1, 2, ... under the same token, each only once the one before it
// is in flight or acknowledged. A plain value owned by one caller.

#include "LirvexCore/reading/MarkdownReadingModel.h"

#include <cstdint>
#include <optional>

namespace lirvex {

struct MarkdownDOMCommandSequencer {
    std::uint64_t latestRequestID = 0;
    std::uint64_t latestRenderToken = 0;
    std::uint64_t acknowledgedRenderToken = 0;
    std::int64_t acknowledgedBatchOrdinal = -1;  // no batch acknowledged yet

    void reset() { *this = MarkdownDOMCommandSequencer{}; }

    bool acceptsBatchOrdinal(std::int64_t batchOrdinal, MarkdownDOMCommandKind kind,
                             const std::optional<MarkdownDOMCommand>& inFlight) const;
    // None (and no change) when the ordinal is refused.
    std::optional<MarkdownDOMCommand> makeCommand(MarkdownDOMCommandKind kind,
                                                  const MarkdownSemanticIdentity& semanticIdentity,
                                                  std::uint64_t webContentEpoch, std::int64_t batchOrdinal,
                                                  const MarkdownDOMPresentationPhase& targetPhase,
                                                  const std::optional<MarkdownDOMCommand>& inFlight);
    // Same page, token, ordinal and phase; identity and status are left to the caller.
    static bool matches(const MarkdownDOMAck& ack, const MarkdownDOMCommand& command);
    // Moves the acknowledged token and ordinal to the acknowledgement's, without testing it.
    void acknowledge(const MarkdownDOMAck& ack);

    friend bool operator==(const MarkdownDOMCommandSequencer&, const MarkdownDOMCommandSequencer&) = default;
};

}  // namespace lirvex
