/*
 * Two helpers: annotationIDs lists the envelope's annotation IDs in submission order as stored,
 * and textForm renders an outcome for diagnostics, quoting only a failure's message, unescaped.
 */
#include "LirvexCore/collaboration/DeliveryEnvelope.h"

namespace lirvex {

std::vector<std::string> DeliveryEnvelope::annotationIDs() const {
    std::vector<std::string> ids;
    ids.reserve(annotations.size());
    for (const auto& annotation : annotations) ids.push_back(annotation.id);
    return ids;
}

std::string DeliveryAttemptOutcome::textForm() const {
    switch (kase) {
        case Case::failed: return "failed(\"" + message + "\")";
        case Case::awaitingReceipt: return "awaitingReceipt";
        case Case::confirmed: return "confirmed";
        case Case::unavailable: return "unavailable";
    }
    return {};
}

}  // namespace lirvex
