/*
 * Tracks at most one outstanding DOM anchor observation request and decides whether a returned
 * answer may be used. It also orders the generations of manual scroll gestures. issue, cancel and
 * resolve share pending and currentRequestID, and each issue or cancel advances the ID, so only an
 * answer to the latest request can match. resolve clears pending once the IDs agree, whatever the
 * outcome.
 */
#include "LirvexCore/canvas/DOMAnchorObservationLedger.h"

#include <utility>

namespace lirvex {

DOMAnchorObservation::DOMAnchorObservation(const CanvasAnchorObservationPayload& payload,
                                           CanvasLayoutContext layoutContext)
    : webContentEpoch(payload.webContentEpoch), renderToken(payload.renderToken),
      observationRequestID(payload.observationRequestID), blockLine(payload.blockLine),
      domUTF16Offset(payload.domUTF16Offset), anchorKey(payload.anchorKey), segmentID(payload.segmentID),
      segmentUTF16Length(payload.segmentUTF16Length), segmentDigest(payload.segmentDigest),
      viewportBaseline(payload.viewportBaseline), layoutContext(layoutContext) {}

bool DOMAnchorObservation::matches(const DOMAnchorObservationRequest& request) const {
    return webContentEpoch == request.webContentEpoch && renderToken == request.renderToken &&
           observationRequestID == request.observationRequestID && layoutContext.isCompatible(request.layoutContext);
}

DOMAnchorObservationRequest DOMAnchorObservationLedger::issue(const MarkdownDOMReceipt& receipt,
                                                              CanvasLayoutContext layoutContext) {
    // A superseded request uses up an identifier of its own, as a cancelled one does.
    currentRequestID += pending ? 2 : 1;
    // Worked numbers: with request 3 pending, a new issue gets 5. Cancelling 3 (to 4) and then
    // issuing also gives 5, so both routes number requests alike.
    pending = DOMAnchorObservationRequest{
        .webContentEpoch = receipt.webContentEpoch,
        .renderToken = receipt.renderToken,
        .observationRequestID = currentRequestID,
        .layoutContext = layoutContext,
    };
    return *pending;
}

std::optional<DOMAnchorObservationRequest> DOMAnchorObservationLedger::cancel() {
    if (!pending) return std::nullopt;
    auto cancelled = std::exchange(pending, std::nullopt);
    // Advancing here keeps the numbering in step with superseding, as traced in issue.
    currentRequestID += 1;
    return cancelled;
}

std::optional<DOMAnchorObservationRequest> DOMAnchorObservationLedger::cancel(std::uint64_t requestID) {
    // A stale or unknown ID leaves the pending request in place.
    if (!pending || pending->observationRequestID != requestID) return std::nullopt;
    return cancel();
}

DOMAnchorObservationLedger::Resolution DOMAnchorObservationLedger::resolve(
    const std::optional<CanvasAnchorObservationPayload>& payload, const DOMAnchorObservationRequest& request,
    const std::optional<MarkdownDOMReceipt>& currentReceipt, const CanvasLayoutContext& currentLayoutContext) {
    // An answer to a request other than the pending one changes nothing, so the pending request
    // still waits for its own answer.
    if (!pending || pending->observationRequestID != request.observationRequestID) return Ignored{};
    // From here on the request is consumed even if rejected, so each request is resolved at most
    // once.
    pending.reset();
    if (!payload) return Rejected{};
    bool answersRequest = payload->webContentEpoch == request.webContentEpoch &&
                          payload->renderToken == request.renderToken &&
                          payload->observationRequestID == request.observationRequestID &&
                          request.observationRequestID == currentRequestID;
    // A missing current receipt, or one with a different epoch or render token, means the observed
    // content is no longer shown.
    bool contentStillShown = currentReceipt && currentReceipt->webContentEpoch == payload->webContentEpoch &&
                             currentReceipt->renderToken == payload->renderToken;
    if (!answersRequest || !contentStillShown || !request.layoutContext.isCompatible(currentLayoutContext)) {
        return Rejected{};
    }
    // The observation keeps the request's layout context, not the current one, which was only
    // checked for compatibility.
    return Observed{DOMAnchorObservation(*payload, request.layoutContext)};
}

// A generation older than the active one is refused. An equal or newer one is accepted and becomes
// active.
bool ManualScrollGestureLedger::begin(std::uint64_t generation) {
    if (generation < activeGeneration) return false;
    activeGeneration = generation;
    return true;
}

// Older generations are ignored. For example, end(4) settles, a second end(4) returns resumed, and
// then end(3) is ignored.
ManualScrollGestureLedger::Settlement ManualScrollGestureLedger::end(std::uint64_t generation) {
    if (generation < activeGeneration) return Settlement::ignored;
    activeGeneration = generation;
    if (settledGeneration >= generation) return Settlement::resumed;
    settledGeneration = generation;
    return Settlement::settled;
}

}  // namespace lirvex
