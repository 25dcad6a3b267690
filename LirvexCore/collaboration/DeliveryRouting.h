#pragma once

// Who receives a round of annotations on one document, and how it is handed over. Pure decisions
// over values: the host gathers the facts (sessions, holder, liveness, armed sessions, pushable
// clients) and passes them in; nothing here reads a clock, a process or a store.
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex {

namespace DeliveryRouter {

// One open agent session as routing sees it.
struct Candidate {
    std::string sessionID;
    std::string provider;
    std::string cwd;
    bool present = false;      // counts as alive
    bool armed = false;        // waiting for a wake-up right now
    bool documentKin = false;  // holds the task, recorded its latest change or got its latest delivery
    double lastSeenAt = 0;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

enum class Transport { arm, push, hook, none };

struct Route {
    std::optional<std::string> sessionID;
    std::optional<std::string> provider;
    Transport transport = Transport::none;

    friend bool operator==(const Route&, const Route&) = default;
};

}  // namespace DeliveryRouter

namespace AssignmentResolver {

using DeliveryRouter::Candidate;

enum class Reason { documentKin, projectKin, clientKin };

// Cases in order: holder, explicit, waiting, recommended, none.
struct Assignment {
    // The session holding the task's claim keeps it.
    struct Holder {
        Candidate candidate;
        friend bool operator==(const Holder&, const Holder&) = default;
    };
    // The person's pin chose this session; `replacing` is the holder it takes over from.
    struct Explicit {
        Candidate candidate;
        std::optional<std::string> replacing;
        friend bool operator==(const Explicit&, const Explicit&) = default;
    };
    // The pinned client has open sessions, none alive: the round waits for that client.
    struct Waiting {
        std::string provider;
        friend bool operator==(const Waiting&, const Waiting&) = default;
    };
    // Nobody holds the task and nothing is pinned: a suggestion, to be claimed before work.
    struct Recommended {
        Candidate candidate;
        Reason reason = Reason::documentKin;
        friend bool operator==(const Recommended&, const Recommended&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };

    std::variant<Holder, Explicit, Waiting, Recommended, None> value{None{}};

    static Assignment holder(Candidate c) { return {Holder{std::move(c)}}; }
    static Assignment explicit_(Candidate c, std::optional<std::string> replacing) {
        return {Explicit{std::move(c), std::move(replacing)}};
    }
    static Assignment waiting(std::string provider) { return {Waiting{std::move(provider)}}; }
    static Assignment recommended(Candidate c, Reason reason) { return {Recommended{std::move(c), reason}}; }
    static Assignment none() { return {None{}}; }

    // The receiving session; none for `waiting` and `none`.
    std::optional<Candidate> candidate() const;
    // Only a recommended session must claim the task before working on it.
    bool requiresClaim() const { return std::holds_alternative<Recommended>(value); }

    friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct Input {
    std::string docPath;
    std::optional<std::string> pinnedSessionID;
    std::optional<std::string> pinnedClient;  // a provider identifier
    std::optional<std::string> holder;        // the claim holder's session
    std::vector<Candidate> candidates;
    std::optional<std::string> lastPickedClient;
    // The folder a leading "~" in a working directory stands for; without one such a working
    // directory matches no document.
    std::optional<std::string> homeDirectory;

    friend bool operator==(const Input&, const Input&) = default;
};

// The first rule that applies: pinned session, pinned client, holder, recommendation.
Assignment resolve(const Input& input);

// Armed sessions first, then the most recently seen; on a tie the earlier one in the list.
std::optional<Candidate> best(const std::vector<Candidate>& candidates);

// The working directory contains the document: the document's folder is the directory itself or
// lies below it.
bool containsDocument(const std::string& cwd, const std::string& docPath,
                      const std::optional<std::string>& homeDirectory);

}  // namespace AssignmentResolver

namespace TransportSelector {
// Arm an armed session, else push to a pushable client, else leave it to the hook.
DeliveryRouter::Transport select(const DeliveryRouter::Candidate& candidate, const std::set<std::string>& pushableClients);
}  // namespace TransportSelector

struct RoutingDecision {
    DeliveryRouter::Route route;
    AssignmentResolver::Assignment assignment;

    static RoutingDecision decide(const AssignmentResolver::Input& input, const std::set<std::string>& pushableClients);

    friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;
};

namespace DeliveryRouter {
// The route alone, for callers that already hold the candidates. A leading "~" in a working
// directory stands for the user's home folder.
Route route(const std::optional<std::string>& pinnedSessionID, const std::optional<std::string>& pinnedClient,
            const std::string& docPath, const std::vector<Candidate>& candidates,
            const std::optional<std::string>& lastPickedClient, const std::set<std::string>& pushableClients,
            const std::optional<std::string>& holder);
}  // namespace DeliveryRouter

template <>
struct RawValueTable<DeliveryRouter::Transport> {
    using T = DeliveryRouter::Transport;
    static constexpr std::array cases{
        std::pair{T::arm, std::string_view("arm")},
        std::pair{T::push, std::string_view("push")},
        std::pair{T::hook, std::string_view("hook")},
        std::pair{T::none, std::string_view("none")},
    };
};

template <>
struct RawValueTable<AssignmentResolver::Reason> {
    using R = AssignmentResolver::Reason;
    static constexpr std::array cases{
        std::pair{R::documentKin, std::string_view("document_kin")},
        std::pair{R::projectKin, std::string_view("project_kin")},
        std::pair{R::clientKin, std::string_view("client_kin")},
    };
};

}  // namespace lirvex
