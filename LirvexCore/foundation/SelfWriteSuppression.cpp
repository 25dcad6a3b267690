/*
 * Holds at most one expected content digest under a mutex. A note replaces it, cancelIfMatching
 * drops it only when equal, and consumeIfMatching always clears it.
 */
#include "LirvexCore/foundation/SelfWriteSuppression.h"

#include <utility>

namespace lirvex {

void SelfWriteSuppression::note(std::string_view text) { note(ContentDigest(text)); }

void SelfWriteSuppression::note(const ContentDigest& digest) {
    std::lock_guard lock(mutex_);
    expectedDigest_ = digest;
}

void SelfWriteSuppression::cancelIfMatching(std::string_view text) {
    const ContentDigest digest(text);
    std::lock_guard lock(mutex_);
    if (expectedDigest_ == digest) expectedDigest_.reset();
}

bool SelfWriteSuppression::consumeIfMatching(std::string_view text) { return consumeIfMatching(ContentDigest(text)); }

bool SelfWriteSuppression::consumeIfMatching(const ContentDigest& digest) {
    std::lock_guard lock(mutex_);
    // std::exchange empties the expectation before comparing, so a mismatch also leaves nothing
    // expected.
    return std::exchange(expectedDigest_, std::nullopt) == digest;
}

}  // namespace lirvex
