#pragma once

#include "LirvexCore/collaboration/DeliveryEnvelope.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lirvex {

class CollabStore;
class SerialQueue;

// Delivers one envelope along the ladder of tiers, from the routed one down: every attempt is
// recorded as delivery rows, bounded by a deadline on the dispatcher's queue, and a failure on
// the last usable tier schedules the next try with exponential back-off. Everything runs on the
// dispatcher's serial queue; transport completions are brought back onto it.
struct DeliveryAttempts {
    // What the dispatcher lends a delivery. The functions are asked afresh at every use, so a
    // host replaced meanwhile is the one that counts.
    struct Context {
        std::weak_ptr<SerialQueue> queue;
        std::shared_ptr<CollabStore> store;
        std::function<double()> now;
        std::function<std::shared_ptr<const DeliveryTransport>(CollabDeliveryTransport)> transport;
        std::function<void(const std::string&)> log;
        std::function<void(double)> scheduleRetry;
    };
    using Completion = std::function<void(DeliveryAttemptOutcome)>;

    static constexpr std::array<CollabDeliveryTransport, 3> ladder = {
        CollabDeliveryTransport::arm, CollabDeliveryTransport::push, CollabDeliveryTransport::hookInject};
    static constexpr double attemptDeadline = 10;
    static constexpr double backOffBase = 30;
    static constexpr double backOffCap = 1800;

    // Seconds until the next try after the n-th failure of a round: 30, 60, 120, … at most 1800.
    static double backOffDelay(std::int64_t failures);

    // Starts at the given tier; a tier not on the ladder ends at once with `unavailable`. Must be
    // called on the context's queue; the completion runs there.
    static void start(Context context, DeliveryEnvelope envelope, DeliveryTarget target,
                      CollabDeliveryTransport routed, Completion completion);
};

}  // namespace lirvex
