#pragma once

#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/collaboration/DeliveryRouting.h"
#include "LirvexCore/collaboration/DeliveryEnvelope.h"
#include "LirvexCore/foundation/Clock.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace lirvex {

class AnnotationStore;
class CollabStore;
class SerialQueue;

// Sends what the person writes to the agents: records each round or thread reply in the
// collaboration store, issues a read grant, routes it to a session, delivers it along the tiers
// of transports and reports the outcome to the host and the caller. One piece of work at a time,
// all on its own serial queue; retries are the host's to schedule, through `recoverPending`.
class CollabDispatcher {
public:
    using Transport = DeliveryRouter::Transport;
    using Assignment = AssignmentResolver::Assignment;

    struct Outcome {
        std::string taskID;  // empty for an empty round
        std::optional<std::string> roundID;
        Transport transport = Transport::none;
        std::optional<std::string> provider;
        std::optional<std::string> sessionID;
        Assignment assignment = Assignment::none();
        std::optional<DeliveryAttemptOutcome> attempt;
        std::optional<std::string> recordError;

        bool recorded() const { return !recordError.has_value(); }
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    // The host's callbacks; every one is called on the dispatcher's queue and must not call back
    // into the dispatcher synchronously.
    struct Host {
        std::function<std::set<std::string>()> armedSessionIDs;
        std::function<bool(const CollabSessionRow&)> isAlive;
        std::function<std::set<std::string>()> pushableClients;
        // A tier without an entry is skipped.
        std::map<CollabDeliveryTransport, std::shared_ptr<const DeliveryTransport>> transports;
        std::function<void(const std::string& roundID, const std::string& docPath,
                           const std::set<std::string>& threadIDs, const std::string& readGrantToken)>
            authorize;
        std::function<std::string(const std::string& provider)> displayName;  // for the host's own texts
        std::function<void(const std::string& docPath, const Outcome& outcome)> didSubmit;
        // When the next attempt of a failed delivery is due; does nothing until the owner sets it.
        std::function<void(double at)> scheduleRetry = [](double) {};
        std::function<void(const std::string& line)> log;

        Host(std::function<std::set<std::string>()> armedSessionIDs, std::function<bool(const CollabSessionRow&)> isAlive,
             std::function<std::set<std::string>()> pushableClients,
             std::map<CollabDeliveryTransport, std::shared_ptr<const DeliveryTransport>> transports,
             decltype(authorize) authorize, decltype(displayName) displayName, decltype(didSubmit) didSubmit,
             decltype(log) log);
    };

    struct Round {
        std::vector<Annotation> annotations;  // all on one document
        std::optional<std::string> pinnedSessionID;
    };
    struct ThreadReply {
        Annotation annotation;  // whose thread is answered
        std::string body;
        std::optional<std::string> replyTo;
        std::optional<std::string> pinnedSessionID;
    };
    using Submission = std::variant<Round, ThreadReply>;

    // Times: `now` gives seconds since 1970 and `clock` runs the attempt deadlines; both are the
    // system's unless a test brings a manual one.
    CollabDispatcher(std::shared_ptr<AnnotationStore> annotations, std::shared_ptr<CollabStore> collab, Host host,
                     std::shared_ptr<MonotonicClock> clock = MonotonicClock::system(),
                     std::function<double()> now = nullptr);
    ~CollabDispatcher();
    CollabDispatcher(const CollabDispatcher&) = delete;
    CollabDispatcher& operator=(const CollabDispatcher&) = delete;

    Host host() const;
    void setHost(Host host);

    // Both return at once; the completion runs on the dispatcher's queue.
    void submit(Submission submission, std::function<void(Outcome)> completion = nullptr);
    void recoverPending(std::int64_t limit, std::function<void(std::vector<Outcome>)> completion);

    // The facts of a system notice's `assignment`: "holder", "reassigned", "waiting",
    // "recommended:<reason>" or "none".
    static std::string assignmentText(const Assignment& assignment);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace lirvex
