/*
 * Defines the values that routing passes from step to step. Open sessions become `Candidate`s,
 * `AssignmentResolver` turns them into one of five assignments, and `RoutingDecision` pairs that
 * with a `Route`. `RoutingFacts` holds the store reads the candidates come from. The
 * `RawValueTable` specialisations give the transport and the reason their string forms.
 */
#pragma once

// Which open agent session receives a round, and through which transport: the decision the
// dispatcher takes for every round it sends.
#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex {

class CollabStore;

namespace routing {

// Only a scope for the candidate, transport and route types; it has no members of its own.
struct DeliveryRouter {
    // One open agent session as routing sees it.
    struct Candidate {
        std::string sessionID;
        std::string provider;
        std::string cwd;
        // `present` comes from the host's `isAlive`, `armed` from the host's armed set, and
        // `documentKin` from the store's kin sessions for the task. `lastSeenAt` ranks candidates
        // of equal arming in `best`, larger meaning newer.
        bool present = false;
        bool armed = false;
        bool documentKin = false;
        double lastSeenAt = 0;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };
    enum class Transport { arm, push, hook, none };
    struct Route {
        // Empty for a `Waiting` route. When nothing was assigned, all three optional fields are
        // empty and the transport is `none`.
        std::optional<std::string> sessionID;
        std::optional<std::string> provider;
        Transport transport = Transport::none;
        friend bool operator==(const Route&, const Route&) = default;
    };
};

struct AssignmentResolver {
    enum class Reason { documentKin, projectKin, clientKin };
    struct Holder {
        DeliveryRouter::Candidate candidate;
        friend bool operator==(const Holder&, const Holder&) = default;
    };
    struct Explicit {
        DeliveryRouter::Candidate candidate;
        // The task's holder at resolve time, never the chosen session itself; empty when the task
        // had no holder.
        std::optional<std::string> replacing;
        friend bool operator==(const Explicit&, const Explicit&) = default;
    };
    // A client was pinned, but all of its open sessions are absent.
    struct Waiting {
        std::string provider;
        friend bool operator==(const Waiting&, const Waiting&) = default;
    };
    struct Recommended {
        DeliveryRouter::Candidate candidate;
        // Which fallback step of `resolve` found the candidate.
        Reason reason = Reason::documentKin;
        friend bool operator==(const Recommended&, const Recommended&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    using Assignment = std::variant<Holder, Explicit, Waiting, Recommended, None>;

    struct Input {
        std::string docPath;
        std::optional<std::string> pinnedSessionID;
        std::optional<std::string> pinnedClient;
        // Session ID of the claimed holder as `gather` judged it, lease expiry and presence
        // included.
        std::optional<std::string> holder;
        std::vector<DeliveryRouter::Candidate> candidates;
        std::optional<std::string> lastPickedClient;
    };

    static std::optional<DeliveryRouter::Candidate> candidate(const Assignment& assignment);
    // Only a recommendation obliges the receiving session to claim; a holder or an explicitly
    // chosen session does not.
    static bool requiresClaim(const Assignment& assignment) {
        return std::holds_alternative<Recommended>(assignment);
    }
    static Assignment resolve(const Input& input);
};

struct RoutingDecision {
    DeliveryRouter::Route route;
    AssignmentResolver::Assignment assignment = AssignmentResolver::None{};
    friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;

    static RoutingDecision decide(const AssignmentResolver::Input& input, const std::set<std::string>& pushableClients);
};

struct RoutingFacts {
    std::vector<CollabSessionRow> openSessions;  // most recently seen first
    std::optional<std::string> holder;
    std::set<std::string> kinSessionIDs;
    std::optional<std::string> lastPickedClient;

    // Five store reads; each failure falls back to nothing.
    static RoutingFacts gather(CollabStore& store, const std::string& taskID, double now);
    AssignmentResolver::Input input(const std::string& docPath, const std::optional<std::string>& pinnedSessionID,
                                    const std::optional<std::string>& pinnedClient, const std::set<std::string>& armed,
                                    const std::function<bool(const CollabSessionRow&)>& isAlive) const;
};

}  // namespace routing

template <>
struct RawValueTable<routing::DeliveryRouter::Transport> {
    using T = routing::DeliveryRouter::Transport;
    // Each enumerator maps to one raw string. `none` has its own entry, so an empty route still
    // has a name.
    static constexpr std::array cases{
        std::pair{T::arm, std::string_view("arm")},
        std::pair{T::push, std::string_view("push")},
        std::pair{T::hook, std::string_view("hook")},
        std::pair{T::none, std::string_view("none")},
    };
};

template <>
struct RawValueTable<routing::AssignmentResolver::Reason> {
    using R = routing::AssignmentResolver::Reason;
    static constexpr std::array cases{
        std::pair{R::documentKin, std::string_view("document_kin")},
        std::pair{R::projectKin, std::string_view("project_kin")},
        std::pair{R::clientKin, std::string_view("client_kin")},
    };
};

}  // namespace lirvex
