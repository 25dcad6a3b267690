/*
 * Guards the per-document suspension flag and its epoch with one mutex, and picks what to do with
 * an externally changed file.
 */
#include "LirvexCore/loading/LiveReloadGate.h"

namespace lirvex {

LiveReloadGate::State LiveReloadGate::state() const {
    std::lock_guard lock(mutex_);
    return {suspended_, epoch_};
}

bool LiveReloadGate::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void LiveReloadGate::setSuspended(bool suspended) {
    std::lock_guard lock(mutex_);
    // A repeated value returns before the epoch moves, so a noted epoch goes stale only on a real
    // flip.
    if (suspended == suspended_) return;
    suspended_ = suspended;
    ++epoch_;
}

LiveReloadDisposition liveReloadDisposition(bool isGateSuspended, bool isRecoveringCanvas, bool isAppInactive,
                                            const ContentDigest& candidateDigest,
                                            const std::optional<ContentDigest>& publishedDigest) {
    if (isGateSuspended) return LiveReloadDisposition::externalize;
    if (isRecoveringCanvas) return LiveReloadDisposition::deferUntilResumed;
    // Tested before inactivity, so an inactive app whose file matches the published digest
    // refreshes the baseline rather than waiting.
    if (publishedDigest && *publishedDigest == candidateDigest) return LiveReloadDisposition::refreshFileBaseline;
    if (isAppInactive) return LiveReloadDisposition::deferUntilResumed;
    return LiveReloadDisposition::apply;
}

}  // namespace lirvex
