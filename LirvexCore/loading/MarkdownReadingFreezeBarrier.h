#pragma once

// A freeze keeps the page on one published revision (while the person selects, annotates or the
// window is captured). Freezes are numbered and numbers never repeat, so the token of an earlier
// freeze can neither end nor authorise a later one. Plain values owned by the reading canvas.

#include "LirvexCore/reading/MarkdownReadingModel.h"

#include <cstdint>
#include <optional>

namespace lirvex {

struct MarkdownReadingFreeze {
    std::uint64_t barrier = 0;  // the freeze's number
    PublishedReadingState publishedState;  // on the page when the freeze began

    const CommittedMarkdownRevision& committedRevision() const { return publishedState.committedRevision; }
    const MarkdownDOMReceipt& receipt() const { return publishedState.domPresentation.receipt; }

    friend bool operator==(const MarkdownReadingFreeze&, const MarkdownReadingFreeze&) = default;
};

struct MarkdownReadingFreezeBarrier {
    std::uint64_t issuedBarrier = 0;              // number of the last freeze begun
    std::optional<std::uint64_t> activeBarrier;  // the freeze in force
    bool isDOMDirtyWhileFrozen = false;          // set by the owner; cleared by the freeze's own publish

    bool isFrozen() const { return activeBarrier.has_value(); }

    // Only when idle and given a consistent published state.
    std::optional<MarkdownReadingFreeze> begin(const std::optional<PublishedReadingState>& publishedState);
    // The freeze is the one in force and its revision belongs to the given epoch.
    bool isActive(const MarkdownReadingFreeze& freeze, const std::optional<MarkdownDocumentEpoch>& documentEpoch) const;
    // Idle: anything; frozen: only a publish carrying the freeze's own number.
    bool allowsPublish(std::optional<std::uint64_t> freezePermission) const;
    void notePublished(std::optional<std::uint64_t> freezePermission);
    // Whether the DOM was marked dirty during the freeze; none (and no change) for any other freeze.
    std::optional<bool> end(const MarkdownReadingFreeze& after);
    void clear();

    friend bool operator==(const MarkdownReadingFreezeBarrier&, const MarkdownReadingFreezeBarrier&) = default;
};

}  // namespace lirvex
