/*
 * Turns store reads into a routing decision. `RoutingFacts::gather` collects the open sessions,
 * the task's holder, its document-kin sessions and the last picked client. `input` adds the host's
 * liveness and armed sets to make candidates, `AssignmentResolver::resolve` picks an assignment by
 * fixed precedence, and `RoutingDecision::decide` adds the transport. Nothing here writes to the
 * store, and a failed read removes a fact without stopping the decision.
 */
#include "LirvexCore/collaboration/CollabDispatcherRouting.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/platform/PlatformPaths.h"

namespace lirvex::routing {
namespace {

using Candidate = DeliveryRouter::Candidate;

// Armed sessions win, then the most recently seen; on a tie the earlier one stays.
std::optional<Candidate> best(const std::vector<Candidate>& list, const std::function<bool(const Candidate&)>& keep) {
    std::optional<Candidate> pick;
    for (const auto& candidate : list) {
        if (!keep(candidate)) continue;
        // Take A (unarmed, seen at 50) then B (armed, seen at 10): B wins on arming. Between two
        // unarmed candidates both seen at 50, the first in list order stays, because a later one
        // must be strictly newer.
        if (!pick || (candidate.armed && !pick->armed) ||
            (candidate.armed == pick->armed && candidate.lastSeenAt > pick->lastSeenAt)) {
            pick = candidate;
        }
    }
    return pick;
}

std::string standardCwd(const std::string& cwd) {
    std::string path = cwd;
    // Only a bare `~` or a `~/` prefix is expanded, so `~other/x` stays as written. With home
    // `/Users/a`, `~/proj` becomes `/Users/a/proj`, because `substr(1)` keeps the slash. Without a
    // home directory the tilde passes to standardisation unchanged.
    if (path == "~" || path.starts_with("~/")) {
        if (auto home = PlatformPaths::homeDirectory()) path = home->string() + path.substr(1);
    }
    return standardizePath(path);
}

bool containsDocument(const std::string& cwd, const std::string& docPath) {
    auto slash = docPath.rfind('/');
    std::string folder = slash == std::string::npos ? "" : docPath.substr(0, slash);
    std::string standard = standardCwd(cwd);
    // The added slash keeps siblings apart. With cwd `/a/b`, `/a/b/c/d.md` (folder `/a/b/c`)
    // matches and `/a/bc/d.md` (folder `/a/bc`) does not. A document path without a slash has an
    // empty folder.
    return folder == standard || folder.starts_with(standard + "/");
}

}  // namespace

std::optional<Candidate> AssignmentResolver::candidate(const Assignment& assignment) {
    if (const auto* holder = std::get_if<Holder>(&assignment)) return holder->candidate;
    if (const auto* chosen = std::get_if<Explicit>(&assignment)) return chosen->candidate;
    if (const auto* recommended = std::get_if<Recommended>(&assignment)) return recommended->candidate;
    return std::nullopt;
}

AssignmentResolver::Assignment AssignmentResolver::resolve(const Input& input) {
    const auto& all = input.candidates;
    auto present = [](const Candidate& c) { return c.present; };
    std::optional<Candidate> holder;
    if (input.holder) {
        for (const auto& c : all) {
            if (c.sessionID == *input.holder) {
                holder = c;
                break;
            }
        }
    }
    // A pinned session wins, present or not, as long as it is among the open sessions. Otherwise
    // resolution falls through to the client pin and the later steps.
    if (input.pinnedSessionID) {
        for (const auto& c : all) {
            if (c.sessionID != *input.pinnedSessionID) continue;
            if (input.holder == c.sessionID) return Holder{c};
            return Explicit{c, input.holder};
        }
    }
    if (input.pinnedClient) {
        const std::string& client = *input.pinnedClient;
        // The holder keeps the task whenever it belongs to the pinned client, with no presence
        // check. Otherwise the newest present session of that client is chosen, and `replacing`
        // carries the holder.
        if (holder && holder->provider == client) return Holder{*holder};
        if (auto pick = best(all, [&](const Candidate& c) { return c.present && c.provider == client; })) {
            return Explicit{*pick, input.holder};
        }
        // If the client has open sessions but none present, the result is `Waiting`; with no open
        // session at all it is `None`.
        for (const auto& c : all) {
            if (c.provider == client) return Waiting{client};
        }
        return None{};
    }
    // A held task is never recommended elsewhere: an absent or unknown holder gives `None`.
    if (input.holder) {
        if (holder && holder->present) return Holder{*holder};
        return None{};
    }
    // The fallbacks run in order: document kin, then a working directory containing the document,
    // then the last picked client, each among present candidates only.
    if (auto pick = best(all, [&](const Candidate& c) { return present(c) && c.documentKin; })) {
        return Recommended{*pick, Reason::documentKin};
    }
    if (auto pick = best(all, [&](const Candidate& c) { return present(c) && containsDocument(c.cwd, input.docPath); })) {
        return Recommended{*pick, Reason::projectKin};
    }
    if (input.lastPickedClient) {
        if (auto pick = best(all, [&](const Candidate& c) { return present(c) && c.provider == *input.lastPickedClient; })) {
            return Recommended{*pick, Reason::clientKin};
        }
    }
    return None{};
}

RoutingDecision RoutingDecision::decide(const AssignmentResolver::Input& input,
                                        const std::set<std::string>& pushableClients) {
    RoutingDecision decision;
    decision.assignment = AssignmentResolver::resolve(input);
    if (auto chosen = AssignmentResolver::candidate(decision.assignment)) {
        // Armed beats push beats hook, so a push-capable client still goes through arm when its
        // session is armed.
        auto transport = chosen->armed                               ? DeliveryRouter::Transport::arm
                         : pushableClients.count(chosen->provider) ? DeliveryRouter::Transport::push
                                                                     : DeliveryRouter::Transport::hook;
        decision.route = {chosen->sessionID, chosen->provider, transport};
    } else if (const auto* waiting = std::get_if<AssignmentResolver::Waiting>(&decision.assignment)) {
        decision.route = {std::nullopt, waiting->provider, DeliveryRouter::Transport::hook};
    }
    return decision;
}

RoutingFacts RoutingFacts::gather(CollabStore& store, const std::string& taskID, double now) {
    RoutingFacts facts;
    // Each read is caught separately, so one failing query leaves only its own field empty.
    try {
        facts.openSessions = store.openSessions();
    } catch (const std::exception&) {
    }
    std::optional<CollabTaskSnapshot> snapshot;
    try {
        snapshot = store.taskSnapshot(taskID);
    } catch (const std::exception&) {
    }
    try {
        facts.kinSessionIDs = store.documentKinSessions(taskID);
    } catch (const std::exception&) {
    }
    try {
        facts.lastPickedClient = store.runtimeMeta(std::string(CollabStore::lastPickedClientKey));
    } catch (const std::exception&) {
    }
    // An empty `claimedBy` counts as unclaimed. An unexpired or open-ended lease keeps the holder
    // outright. After expiry the holder stays only while the store reports it present, and a
    // failing check drops it.
    if (snapshot && snapshot->claimedBy && !snapshot->claimedBy->empty()) {
        if (!snapshot->leaseUntil || *snapshot->leaseUntil > now) {
            facts.holder = snapshot->claimedBy;
        } else {
            try {
                if (store.holderPresent(*snapshot->claimedBy)) facts.holder = snapshot->claimedBy;
            } catch (const std::exception&) {
            }
        }
    }
    return facts;
}

AssignmentResolver::Input RoutingFacts::input(const std::string& docPath,
                                              const std::optional<std::string>& pinnedSessionID,
                                              const std::optional<std::string>& pinnedClient,
                                              const std::set<std::string>& armed,
                                              const std::function<bool(const CollabSessionRow&)>& isAlive) const {
    AssignmentResolver::Input input{docPath, pinnedSessionID, pinnedClient, holder, {}, lastPickedClient};
    for (const auto& row : openSessions) {
        // Candidates keep the order of `openSessions`, which `best` relies on for ties. Without an
        // `isAlive` callback every candidate is absent, so only a pinned session or a pinned
        // client's holder can be chosen.
        input.candidates.push_back({row.sessionID, row.provider, row.cwd, isAlive ? isAlive(row) : false,
                                    armed.count(row.sessionID) > 0, kinSessionIDs.count(row.sessionID) > 0,
                                    row.lastSeenAt});
    }
    return input;
}

}  // namespace lirvex::routing
