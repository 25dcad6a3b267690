/*
 * Keeps at most one freeze in force, identified by number. `begin` issues the next number and
 * makes it active. `isActive` and `end` compare a freeze's number with the active one.
 * `allowsPublish` and `notePublished` let only the freeze's own publish through while it holds,
 * and that publish clears the dirty mark.
 */
#include "LirvexCore/loading/MarkdownReadingFreezeBarrier.h"

namespace lirvex {

std::optional<MarkdownReadingFreeze> MarkdownReadingFreezeBarrier::begin(
    const std::optional<PublishedReadingState>& publishedState) {
    if (isFrozen() || !publishedState || !publishedState->isInternallyConsistent()) return std::nullopt;
    // The number is raised before use, so the first freeze is 1 and a default freeze, numbered 0,
    // never matches.
    issuedBarrier += 1;
    activeBarrier = issuedBarrier;
    return MarkdownReadingFreeze{issuedBarrier, *publishedState};
}

bool MarkdownReadingFreezeBarrier::isActive(const MarkdownReadingFreeze& freeze,
                                            const std::optional<MarkdownDocumentEpoch>& documentEpoch) const {
    return activeBarrier == freeze.barrier && documentEpoch &&
           freeze.committedRevision().semanticIdentity.documentEpoch == *documentEpoch;
}

bool MarkdownReadingFreezeBarrier::allowsPublish(std::optional<std::uint64_t> freezePermission) const {
    // When idle, any permission passes, even none. When frozen, an absent permission never equals
    // the active number.
    return !isFrozen() || freezePermission == activeBarrier;
}

void MarkdownReadingFreezeBarrier::notePublished(std::optional<std::uint64_t> freezePermission) {
    // Only a publish carrying the active freeze's number clears the mark; other publishes leave it
    // set.
    if (isFrozen() && freezePermission == activeBarrier) isDOMDirtyWhileFrozen = false;
}

std::optional<bool> MarkdownReadingFreezeBarrier::end(const MarkdownReadingFreeze& after) {
    // A freeze that is stale or was already ended gets no answer, and the barrier is not changed.
    if (activeBarrier != after.barrier) return std::nullopt;
    bool wasDirty = isDOMDirtyWhileFrozen;
    clear();
    return wasDirty;
}

void MarkdownReadingFreezeBarrier::clear() {
    activeBarrier.reset();
    isDOMDirtyWhileFrozen = false;
}

}  // namespace lirvex
