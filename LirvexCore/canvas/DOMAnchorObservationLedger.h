#pragma once

// The native side's bookkeeping for asking the page what sits at the top of its viewport. Answers
// arrive asynchronously and may describe a page state that is gone; the ledger keeps the one
// outstanding request and accepts an answer only for that very request, for the DOM content still
// shown, in a compatible layout. A plain value owned and mutated on the reading canvas's thread.

#include "LirvexCore/canvas/CanvasPageResults.h"
#include "LirvexCore/canvas/CanvasSourceLocation.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/reading/MarkdownReadingModel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lirvex {

struct DOMAnchorObservationRequest {
    std::uint64_t webContentEpoch = 0;  // of the receipt the request was issued for
    std::uint64_t renderToken = 0;
    std::uint64_t observationRequestID = 0;
    CanvasLayoutContext layoutContext;  // in force when the request was issued

    friend bool operator==(const DOMAnchorObservationRequest&, const DOMAnchorObservationRequest&) = default;
};

// An accepted answer: what the page saw at the top of its viewport, in the request's layout.
struct DOMAnchorObservation {
    std::uint64_t webContentEpoch = 0;
    std::uint64_t renderToken = 0;
    std::uint64_t observationRequestID = 0;
    std::int64_t blockLine = 1;
    std::int64_t domUTF16Offset = 0;
    std::optional<std::string> anchorKey;
    std::optional<std::string> segmentID;
    std::optional<std::int64_t> segmentUTF16Length;
    std::optional<std::uint32_t> segmentDigest;
    double viewportBaseline = 0;
    CanvasLayoutContext layoutContext;  // the request's, not the page's

    DOMAnchorObservation() = default;
    DOMAnchorObservation(const CanvasAnchorObservationPayload& payload, CanvasLayoutContext layoutContext);

    bool matches(const DOMAnchorObservationRequest& request) const;

    friend bool operator==(const DOMAnchorObservation& a, const DOMAnchorObservation& b) {
        return a.webContentEpoch == b.webContentEpoch && a.renderToken == b.renderToken &&
               a.observationRequestID == b.observationRequestID && a.blockLine == b.blockLine &&
               a.domUTF16Offset == b.domUTF16Offset && detail::sameText(a.anchorKey, b.anchorKey) &&
               detail::sameText(a.segmentID, b.segmentID) && a.segmentUTF16Length == b.segmentUTF16Length &&
               a.segmentDigest == b.segmentDigest && a.viewportBaseline == b.viewportBaseline &&
               a.layoutContext == b.layoutContext;
    }
};

struct DOMAnchorObservationLedger {
    struct Observed {
        DOMAnchorObservation observation;
        friend bool operator==(const Observed&, const Observed&) = default;
    };
    // Not an answer to the outstanding request; nothing changed.
    struct Ignored {
        friend bool operator==(const Ignored&, const Ignored&) = default;
    };
    // The outstanding request's answer, but for other content, a newer request, another layout or
    // without a usable payload; the request is settled all the same.
    struct Rejected {
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    using Resolution = std::variant<Observed, Ignored, Rejected>;

    // Only grows, so an answer to a superseded or cancelled request never matches again.
    std::uint64_t currentRequestID = 0;
    std::optional<DOMAnchorObservationRequest> pending;

    DOMAnchorObservationRequest issue(const MarkdownDOMReceipt& receipt, CanvasLayoutContext layoutContext);
    std::optional<DOMAnchorObservationRequest> cancel();
    std::optional<DOMAnchorObservationRequest> cancel(std::uint64_t requestID);
    Resolution resolve(const std::optional<CanvasAnchorObservationPayload>& payload,
                       const DOMAnchorObservationRequest& request, const std::optional<MarkdownDOMReceipt>& currentReceipt,
                       const CanvasLayoutContext& currentLayoutContext);

    friend bool operator==(const DOMAnchorObservationLedger&, const DOMAnchorObservationLedger&) = default;
};

// Orders the begin and end notices of manual scroll gestures by their generations, so a late or
// repeated notice cannot end a newer gesture.
struct ManualScrollGestureLedger {
    enum class Settlement {
        ignored,  // an older gesture's notice
        resumed,  // this generation had already settled
        settled,
    };

    std::uint64_t activeGeneration = 0;
    std::uint64_t settledGeneration = 0;

    bool begin(std::uint64_t generation);
    Settlement end(std::uint64_t generation);
    // A new page counts gestures from 1 again; what has settled stays settled.
    void reset() { activeGeneration = 0; }

    friend bool operator==(const ManualScrollGestureLedger&, const ManualScrollGestureLedger&) = default;
};

}  // namespace lirvex
