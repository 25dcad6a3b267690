#pragma once

// Whether live reloading of an open document is suspended, and what to do with a file that
// changed outside the system.

#include "LirvexCore/foundation/ContentDigest.h"
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace lirvex {

// One per open document. Every change of the suspension raises the epoch (wrapping), so work that
// noted an epoch can tell whether the suspension changed since. Safe from any thread.
class LiveReloadGate {
public:
    struct State {
        bool isSuspended = false;
        std::uint64_t epoch = 0;
        friend bool operator==(const State&, const State&) = default;
    };

    // Both fields read together.
    State state() const;
    bool isSuspended() const;
    // Writing the value already held changes nothing; a change raises the epoch by one.
    void setSuspended(bool suspended);

private:
    mutable std::mutex mutex_;
    bool suspended_ = false;
    std::uint64_t epoch_ = 0;
};

enum class LiveReloadDisposition { externalize, deferUntilResumed, refreshFileBaseline, apply };

template <>
struct RawValueTable<LiveReloadDisposition> {
    static constexpr std::array<std::pair<LiveReloadDisposition, std::string_view>, 4> cases{{
        {LiveReloadDisposition::externalize, "externalize"},
        {LiveReloadDisposition::deferUntilResumed, "deferUntilResumed"},
        {LiveReloadDisposition::refreshFileBaseline, "refreshFileBaseline"},
        {LiveReloadDisposition::apply, "apply"},
    }};
};

// What to do with an externally changed file: a suspended gate hands the change elsewhere; a
// recovering canvas waits; a change to the very text already shown only refreshes the file
// baseline; an inactive application waits; otherwise the change is applied.
LiveReloadDisposition liveReloadDisposition(bool isGateSuspended, bool isRecoveringCanvas, bool isAppInactive,
                                            const ContentDigest& candidateDigest,
                                            const std::optional<ContentDigest>& publishedDigest);

}  // namespace lirvex
