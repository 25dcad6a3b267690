/*
 * Carries one envelope down the delivery ladder. start finds the routed tier's position, counts
 * the round's earlier failed rows and hands a shared Delivery to attempt. attempt skips tiers the
 * context has no transport for, records an attempted row, and races the transport's completion
 * against a deadline timer on the serial queue; a shared flag lets only the first of the two reach
 * handle. handle ends the walk on awaitingReceipt or confirmed; on a failure it records a failed
 * row, schedules a retry when no later tier is usable, and tries the next position.
 */
#include "LirvexCore/collaboration/DeliveryAttempts.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/foundation/SerialQueue.h"
#include "LirvexCore/foundation/UUID.h"

#include <algorithm>
#include <cmath>

namespace lirvex {
namespace {

// One delivery, carried from tier to tier.
struct Delivery : std::enable_shared_from_this<Delivery> {
    DeliveryAttempts::Context context;
    DeliveryEnvelope envelope;
    DeliveryTarget target;
    std::vector<std::string> threadIDs;
    // Reported to the completion when the ladder runs out; stays unavailable if no tier was ever
    // tried.
    DeliveryAttemptOutcome lastOutcome = DeliveryAttemptOutcome::unavailable();
    // Failed rows already stored for this round before this start; added to failedHere, it sets
    // the back-off exponent.
    std::int64_t failedBefore = 0;
    std::int64_t failedHere = 0;
    DeliveryAttempts::Completion completion;

    // Writes one row per canonical thread ID, stamped with the context clock at write time; an
    // envelope without annotations writes nothing.
    void write(CollabDeliveryTransport tier, CollabDeliveryKind kind, std::optional<double> nextAttemptAt) {
        if (threadIDs.empty()) return;
        try {
            context.store->appendDeliveries(threadIDs,
                                            {.roundID = envelope.roundID,
                                             .taskID = envelope.taskID,
                                             .sessionID = target.sessionID,
                                             .provider = target.provider,
                                             .transport = tier,
                                             .kind = kind,
                                             .nextAttemptAt = nextAttemptAt,
                                             .at = context.now()});
        } catch (const std::exception&) {
            // The ladder goes on; the rows only tell the story.
        }
    }

    // False past the ladder's end and for a tier whose transport the context returns as null;
    // asked afresh each time, so a transport removed meanwhile counts as absent.
    bool hasTransport(std::size_t position) const {
        return position < DeliveryAttempts::ladder.size() && context.transport(DeliveryAttempts::ladder[position]);
    }

    // Skips forward to the first tier with a transport; with none left it reports lastOutcome.
    // Example: routed to arm with no arm transport, push is tried next.
    void attempt(std::size_t position) {
        while (position < DeliveryAttempts::ladder.size() && !hasTransport(position)) ++position;
        if (position >= DeliveryAttempts::ladder.size()) return completion(lastOutcome);
        const CollabDeliveryTransport tier = DeliveryAttempts::ladder[position];
        auto transport = context.transport(tier);
        write(tier, CollabDeliveryKind::attempted, std::nullopt);

        // Set by whichever of the completion or the deadline runs first; the other then returns
        // early, so handle runs at most once per attempt.
        auto resolved = std::make_shared<bool>(false);
        auto deadline = std::make_shared<SerialQueue::Timer>();
        std::weak_ptr<SerialQueue> weakQueue = context.queue;
        // Only the deadline keeps the delivery alive: a transport that holds on to its completion
        // (a command that never ends) must not hold the delivery, its store and its host too.
        std::weak_ptr<Delivery> weakSelf = weak_from_this();
        // This strong reference goes only into the deadline closure.
        auto self = shared_from_this();
        // The completion may arrive on any thread; hopping onto the queue keeps handle and the
        // state it touches serial. If the queue or the delivery is gone, the outcome is dropped.
        transport->deliver(envelope, target, [weakQueue, weakSelf, resolved, deadline, position](DeliveryAttemptOutcome outcome) {
            auto queue = weakQueue.lock();
            auto self = weakSelf.lock();
            if (!queue || !self) return;
            queue->async([self, resolved, deadline, position, outcome = std::move(outcome)] {
                if (*resolved) return;
                *resolved = true;
                deadline->cancel();
                self->handle(position, outcome);
            });
        });
        if (*resolved) return;
        if (auto queue = weakQueue.lock()) {
            *deadline = queue->asyncAfter(DeliveryAttempts::attemptDeadline, [self, resolved, position, tier] {
                if (*resolved) return;
                *resolved = true;
                self->handle(position, DeliveryAttemptOutcome::failed("传输 " + std::string(rawValue(tier)) + " 超时"));
            });
        }
    }

    void handle(std::size_t position, const DeliveryAttemptOutcome& outcome) {
        const CollabDeliveryTransport tier = DeliveryAttempts::ladder[position];
        switch (outcome.kase) {
            case DeliveryAttemptOutcome::Case::awaitingReceipt:
                // Waiting for a receipt ends the walk; no row is written here.
                return completion(outcome);
            case DeliveryAttemptOutcome::Case::confirmed:
                write(tier, CollabDeliveryKind::confirmed, std::nullopt);
                return completion(outcome);
            case DeliveryAttemptOutcome::Case::failed:
            case DeliveryAttemptOutcome::Case::unavailable:
                break;
        }
        ++failedHere;
        // Back-off applies only when no later tier could take over.
        bool laterTier = false;
        for (std::size_t later = position + 1; later < DeliveryAttempts::ladder.size(); ++later) {
            laterTier = laterTier || hasTransport(later);
        }
        std::optional<double> nextAttemptAt;
        // Example: failedBefore 2 and the first failure here give backOffDelay(3), so 120 seconds
        // after now.
        if (!laterTier) nextAttemptAt = context.now() + DeliveryAttempts::backOffDelay(failedBefore + failedHere);
        write(tier, CollabDeliveryKind::failed, nextAttemptAt);
        if (context.log) {
            context.log("[Lirvex] 通道 " + std::string(rawValue(tier)) + " 未送达（" + outcome.textForm() + "），换下一档");
        }
        if (nextAttemptAt && context.scheduleRetry) context.scheduleRetry(*nextAttemptAt);
        lastOutcome = outcome;
        // When no later tier exists, this call finds none and hands this outcome to the
        // completion, while the scheduled retry stays pending.
        attempt(position + 1);
    }
};

}  // namespace

// Exponent is failures − 1, floored at 0, so zero and one failure both give 30 seconds; six
// failures give 30·2⁵ = 960; seven give 1920, clamped to 1800.
double DeliveryAttempts::backOffDelay(std::int64_t failures) {
    const std::int64_t exponent = std::max<std::int64_t>(failures - 1, 0);
    if (exponent >= 16) return backOffCap;  // long past the cap; keeps the power finite
    return std::min(backOffBase * std::ldexp(1.0, static_cast<int>(exponent)), backOffCap);
}

void DeliveryAttempts::start(Context context, DeliveryEnvelope envelope, DeliveryTarget target,
                             CollabDeliveryTransport routed, Completion completion) {
    auto found = std::find(ladder.begin(), ladder.end(), routed);
    // Ends before any store read or row is written.
    if (found == ladder.end()) return completion(DeliveryAttemptOutcome::unavailable());

    auto delivery = std::make_shared<Delivery>();
    delivery->context = std::move(context);
    delivery->target = std::move(target);
    delivery->completion = std::move(completion);
    for (const auto& annotation : envelope.annotations) {
        // Falls back to the raw ID when it has no canonical form, so rows of one annotation share
        // a key either way.
        delivery->threadIDs.push_back(UUID::canonical(annotation.id).value_or(annotation.id));
    }
    // Only an envelope with a round ID counts earlier failures; a store error resets the count to
    // zero, so back-off starts again at 30 seconds.
    if (envelope.roundID) {
        try {
            for (const auto& row : delivery->context.store->deliveriesOfRound(*envelope.roundID)) {
                if (row.kind == CollabDeliveryKind::failed) ++delivery->failedBefore;
            }
        } catch (const std::exception&) {
            delivery->failedBefore = 0;
        }
    }
    // Moved only after its annotations have been read for threadIDs.
    delivery->envelope = std::move(envelope);
    delivery->attempt(static_cast<std::size_t>(found - ladder.begin()));
}

}  // namespace lirvex
