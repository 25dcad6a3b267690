#pragma once

#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/collab-store/CollabVocabulary.h"
#include "LirvexCore/collaboration/DeliveryRouting.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lirvex {

class CollabStore;

// The facts routing decides on, gathered from the collaboration store and the host.
struct RoutingContext {
    struct Facts {
        std::vector<CollabSessionRow> openSessions;  // most recently seen first
        std::optional<std::string> holder;
        std::set<std::string> kinSessionIDs;
        std::optional<std::string> lastPickedClient;

        friend bool operator==(const Facts&, const Facts&) = default;
    };

    using Liveness = std::function<bool(const CollabSessionRow&)>;

    // Never fails: a read the store cannot answer counts as nothing known, which routes towards
    // `none` or a weaker recommendation rather than to a wrong session. `now` decides whether the
    // holder's lease has run out; a lapsed holder stays only while the store still sees it.
    // Must not be called from work already on the store's queue.
    static Facts facts(CollabStore& store, const std::string& taskID, double now);

    // One candidate per open session, in the facts' order. `isAlive` is called once per session,
    // during the call only. A leading "~" in a working directory stands for the user's home folder.
    static AssignmentResolver::Input input(const std::string& docPath, const std::optional<std::string>& pinnedSessionID,
                                           const std::optional<std::string>& pinnedClient, const Facts& facts,
                                           const std::set<std::string>& armed, const Liveness& isAlive);

    // Whether the ledger alone still counts the session as open: not ended by its lifecycle and
    // without an end time. No process is looked at.
    static bool aliveByLedger(const CollabSessionRow& row) {
        if (row.lifecycle == rawValue(CollabSessionLifecycle::ended)) return false;
        return !row.endedAt.has_value();
    }
};

}  // namespace lirvex
