/*
 * Routing as pure functions. resolve tries four rules in order (pinned session, pinned client,
 * holder, recommendation), with bestWhere choosing among matches and firstWhere finding a session
 * by ID. decide turns the assignment into a route: a concrete session gets the transport
 * TransportSelector picks, a waiting client gets the hook with no session, and anything else gets
 * none. DeliveryRouter::route fills in the home folder from the platform and returns only the
 * route.
 */
#include "LirvexCore/collaboration/DeliveryRouting.h"

#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/providers/ProviderPath.h"

#include <functional>

namespace lirvex {

namespace AssignmentResolver {

namespace {

using Predicate = std::function<bool(const Candidate&)>;

// Keeps the first match and replaces it only by one that is armed while the pick is not, or
// equally armed and seen strictly later; ties keep the earlier entry. Example: (unarmed, 50),
// (armed, 10), (armed, 10) picks the second.
std::optional<Candidate> bestWhere(const std::vector<Candidate>& candidates, const Predicate& matches) {
    const Candidate* pick = nullptr;
    for (const auto& candidate : candidates) {
        if (!matches(candidate)) continue;
        if (!pick || (candidate.armed && !pick->armed) ||
            (candidate.armed == pick->armed && candidate.lastSeenAt > pick->lastSeenAt)) {
            pick = &candidate;
        }
    }
    if (!pick) return std::nullopt;
    return *pick;
}

// The pointer points into candidates and is valid only while that vector is alive and unchanged.
const Candidate* firstWhere(const std::vector<Candidate>& candidates, const Predicate& matches) {
    for (const auto& candidate : candidates) {
        if (matches(candidate)) return &candidate;
    }
    return nullptr;
}

// The path without its last component, taken as written: "/a/b/c.md" → "/a/b", "/c.md" → "/",
// "c.md" → "".
std::string parentFolder(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

}  // namespace

// Only the three cases that carry a session yield one.
std::optional<Candidate> Assignment::candidate() const {
    if (const auto* c = std::get_if<Holder>(&value)) return c->candidate;
    if (const auto* c = std::get_if<Explicit>(&value)) return c->candidate;
    if (const auto* c = std::get_if<Recommended>(&value)) return c->candidate;
    return std::nullopt;
}

std::optional<Candidate> best(const std::vector<Candidate>& candidates) {
    return bestWhere(candidates, [](const Candidate&) { return true; });
}

bool containsDocument(const std::string& cwd, const std::string& docPath,
                      const std::optional<std::string>& homeDirectory) {
    std::string expanded = cwd;
    if (ProviderPath::isHomeRelative(cwd)) {
        // A "~"-relative working directory matches nothing when no home folder is known.
        if (!homeDirectory) return false;
        expanded = ProviderPath::expand(cwd, *homeDirectory);
    }
    // A relative working directory would be read against this process's own folder, which says
    // nothing about the session's.
    if (expanded.empty() || expanded.front() != '/') return false;
    // Only the working directory passes through standardizePath; the document's folder is compared
    // as written. The appended "/" keeps "/proj" from matching "/project/a.md" while it matches
    // "/proj/x/a.md".
    const std::string standard = standardizePath(expanded);
    const std::string folder = parentFolder(docPath);
    return folder == standard || folder.starts_with(standard + "/");
}

Assignment resolve(const Input& input) {
    const auto& all = input.candidates;
    const Candidate* holder = nullptr;
    if (input.holder) {
        // Stays null when the holder's session is not among the candidates, so rule 3 then gives
        // none.
        holder = firstWhere(all, [&](const Candidate& c) { return c.sessionID == *input.holder; });
    }

    // 1. A pinned session wins wherever it is, alive or not.
    if (input.pinnedSessionID) {
        // A pinned ID missing from the candidates falls through to the later rules.
        if (const auto* pinned = firstWhere(all, [&](const Candidate& c) { return c.sessionID == *input.pinnedSessionID; })) {
            if (input.holder && *input.holder == pinned->sessionID) return Assignment::holder(*pinned);
            return Assignment::explicit_(*pinned, input.holder);
        }
    }

    // 2. A pinned client: its holder keeps the task, else its best live session, else it waits.
    if (input.pinnedClient) {
        const auto& client = *input.pinnedClient;
        // Under a client pin the holder keeps the task whenever it is of that client, present or
        // not.
        if (holder && holder->provider == client) return Assignment::holder(*holder);
        if (auto pick = bestWhere(all, [&](const Candidate& c) { return c.present && c.provider == client; })) {
            return Assignment::explicit_(*pick, input.holder);
        }
        // Sessions of the client exist, none present: the round waits. With no session of that
        // client at all the result is none, without falling through to recommendations.
        if (firstWhere(all, [&](const Candidate& c) { return c.provider == client; })) {
            return Assignment::waiting(client);
        }
        return Assignment::none();
    }

    // 3. A holder is never replaced by a recommendation.
    if (input.holder) {
        // A set holder blocks every recommendation, so a holder that is missing or not present
        // gives none.
        if (holder && holder->present) return Assignment::holder(*holder);
        return Assignment::none();
    }

    // 4. Recommendations among the live sessions.
    if (auto pick = bestWhere(all, [](const Candidate& c) { return c.present && c.documentKin; })) {
        return Assignment::recommended(*pick, Reason::documentKin);
    }
    if (auto pick = bestWhere(all, [&](const Candidate& c) {
            return c.present && containsDocument(c.cwd, input.docPath, input.homeDirectory);
        })) {
        return Assignment::recommended(*pick, Reason::projectKin);
    }
    if (input.lastPickedClient) {
        if (auto pick = bestWhere(
                all, [&](const Candidate& c) { return c.present && c.provider == *input.lastPickedClient; })) {
            return Assignment::recommended(*pick, Reason::clientKin);
        }
    }
    return Assignment::none();
}

}  // namespace AssignmentResolver

DeliveryRouter::Transport TransportSelector::select(const DeliveryRouter::Candidate& candidate,
                                                    const std::set<std::string>& pushableClients) {
    // Armed wins even for a pushable client; the provider is matched against pushableClients by
    // exact string.
    if (candidate.armed) return DeliveryRouter::Transport::arm;
    if (pushableClients.count(candidate.provider)) return DeliveryRouter::Transport::push;
    return DeliveryRouter::Transport::hook;
}

RoutingDecision RoutingDecision::decide(const AssignmentResolver::Input& input,
                                        const std::set<std::string>& pushableClients) {
    using DeliveryRouter::Route;
    using DeliveryRouter::Transport;
    auto assignment = AssignmentResolver::resolve(input);
    Route route;
    if (auto candidate = assignment.candidate()) {
        // Recommended sessions get a concrete route too; the need to claim stays in the
        // assignment.
        route = {candidate->sessionID, candidate->provider, TransportSelector::select(*candidate, pushableClients)};
    } else if (const auto* waiting = std::get_if<AssignmentResolver::Assignment::Waiting>(&assignment.value)) {
        // The round stays in the hook queue until a session of that client picks it up.
        route = {std::nullopt, waiting->provider, Transport::hook};
    } else {
        route = {std::nullopt, std::nullopt, Transport::none};
    }
    return {std::move(route), std::move(assignment)};
}

DeliveryRouter::Route DeliveryRouter::route(const std::optional<std::string>& pinnedSessionID,
                                            const std::optional<std::string>& pinnedClient,
                                            const std::string& docPath, const std::vector<Candidate>& candidates,
                                            const std::optional<std::string>& lastPickedClient,
                                            const std::set<std::string>& pushableClients,
                                            const std::optional<std::string>& holder) {
    // homeDirectory starts empty and is filled only when the platform knows one.
    AssignmentResolver::Input input{docPath, pinnedSessionID, pinnedClient, holder, candidates, lastPickedClient,
                                    std::nullopt};
    if (auto home = PlatformPaths::homeDirectory()) input.homeDirectory = home->string();
    return RoutingDecision::decide(input, pushableClients).route;
}

}  // namespace lirvex
