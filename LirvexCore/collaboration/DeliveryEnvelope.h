#pragma once

// What the dispatcher hands to a transport, whom it is for, and how the attempt went.
#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/collab-store/CollabVocabulary.h"
#include "LirvexCore/foundation/CollabDataFence.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lirvex {

struct DeliveryEnvelope {
    // A batch of new annotations, or the person's answer inside an existing thread.
    struct Round {
        friend bool operator==(const Round&, const Round&) = default;
    };
    struct ThreadReply {
        std::string body;
        friend bool operator==(const ThreadReply&, const ThreadReply&) = default;
    };
    using Kind = std::variant<Round, ThreadReply>;

    Kind kind = Round{};
    // A round: its annotations in submission order; a thread reply: the one annotation answered.
    std::vector<Annotation> annotations;
    std::string taskID;
    std::optional<std::string> roundID;
    std::optional<std::int64_t> roundSeq;
    std::optional<std::string> readGrantToken;
    // Only thread replies carry one: the fence their context was rendered with.
    std::optional<CollabDataFence> fence;
    std::vector<nlohmann::json> context;  // thread context items, each an object
    // The receiving session does not hold the task and must claim it before acting.
    bool requiresClaim = false;

    DeliveryEnvelope withRequiresClaim(bool value) const {
        DeliveryEnvelope copy = *this;
        copy.requiresClaim = value;
        return copy;
    }
    std::vector<std::string> annotationIDs() const;
    // The body of a thread reply; none for a round.
    const std::string* replyBody() const {
        const auto* reply = std::get_if<ThreadReply>(&kind);
        return reply ? &reply->body : nullptr;
    }
};

struct DeliveryTarget {
    std::optional<std::string> sessionID;
    std::optional<std::string> provider;

    friend bool operator==(const DeliveryTarget&, const DeliveryTarget&) = default;
};

// How one attempt went. Equal by case and message.
struct DeliveryAttemptOutcome {
    enum class Case { failed, awaitingReceipt, confirmed, unavailable };

    Case kase = Case::unavailable;
    std::string message;  // why, for `failed` only

    static DeliveryAttemptOutcome failed(std::string why) { return {Case::failed, std::move(why)}; }
    static DeliveryAttemptOutcome awaitingReceipt() { return {Case::awaitingReceipt, {}}; }
    static DeliveryAttemptOutcome confirmed() { return {Case::confirmed, {}}; }
    static DeliveryAttemptOutcome unavailable() { return {Case::unavailable, {}}; }

    bool isFailure() const { return kase == Case::failed || kase == Case::unavailable; }
    // As diagnostics show it: unavailable, failed("…"), awaitingReceipt, confirmed.
    std::string textForm() const;

    friend bool operator==(const DeliveryAttemptOutcome&, const DeliveryAttemptOutcome&) = default;
};

// One way of getting an envelope to an agent client; each serves one delivery tier.
class DeliveryTransport {
public:
    using Completion = std::function<void(DeliveryAttemptOutcome)>;

    virtual ~DeliveryTransport() = default;
    // The tier written into delivery rows.
    virtual CollabDeliveryTransport kind() const = 0;
    // Calls `completion` exactly once, on any thread, possibly before returning.
    virtual void deliver(const DeliveryEnvelope& envelope, const DeliveryTarget& target,
                         Completion completion) const = 0;
};

}  // namespace lirvex
