/*
 * Gathers from the collaboration store the facts that routing decides on, then combines them with
 * the caller's pins, armed sessions and liveness test into the resolver's input. `facts` runs
 * first, and its result is passed to `input`. `input` does not read the store again; it only asks
 * the platform for the home directory. Every store read goes through `orElse`, so a read that
 * throws counts as an empty answer instead of failing the whole gathering.
 */
#include "LirvexCore/collaboration/RoutingContext.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/platform/PlatformPaths.h"

#include <exception>

namespace lirvex {

namespace {

// The store's answer, or the fallback when it has none.
template <class T, class Read>
T orElse(T fallback, Read read) {
    // Only std::exception and its subclasses are turned into the fallback; anything else still
    // propagates.
    try {
        return read();
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

RoutingContext::Facts RoutingContext::facts(CollabStore& store, const std::string& taskID, double now) {
    Facts facts;
    facts.openSessions = orElse<std::vector<CollabSessionRow>>({}, [&] { return store.openSessions(); });
    auto snapshot = orElse<std::optional<CollabTaskSnapshot>>(std::nullopt, [&] { return store.taskSnapshot(taskID); });
    facts.kinSessionIDs = orElse<std::set<std::string>>({}, [&] { return store.documentKinSessions(taskID); });
    facts.lastPickedClient = orElse<std::optional<std::string>>(
        std::nullopt, [&] { return store.runtimeMeta(std::string(CollabStore::lastPickedClientKey)); });
    // The holder is looked up only when the snapshot names a non-empty claimant; otherwise
    // `holder` stays empty.
    if (snapshot && snapshot->claimedBy && !snapshot->claimedBy->empty()) {
        facts.holder = snapshot->activeHolder(now, [&](const std::string& sessionID) {
            // A presence check that throws counts as not present.
            return orElse(false, [&] { return store.holderPresent(sessionID); });
        });
    }
    return facts;
}

AssignmentResolver::Input RoutingContext::input(const std::string& docPath,
                                                const std::optional<std::string>& pinnedSessionID,
                                                const std::optional<std::string>& pinnedClient, const Facts& facts,
                                                const std::set<std::string>& armed, const Liveness& isAlive) {
    // Candidates start empty and the home directory unset; both are filled in below.
    AssignmentResolver::Input input{docPath, pinnedSessionID, pinnedClient, facts.holder, {}, facts.lastPickedClient,
                                    std::nullopt};
    if (auto home = PlatformPaths::homeDirectory()) input.homeDirectory = home->string();
    for (const auto& row : facts.openSessions) {
        // Armed and kin are plain set membership by session ID; `isAlive` is called here exactly
        // once per row, in the facts' order.
        input.candidates.push_back({row.sessionID, row.provider, row.cwd, isAlive(row), armed.count(row.sessionID) > 0,
                                    facts.kinSessionIDs.count(row.sessionID) > 0, row.lastSeenAt});
    }
    return input;
}

}  // namespace lirvex
