#pragma once

#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/collab-store/CollabVocabulary.h"

namespace lirvex {

// The facts routing decides on.
struct RoutingContext {
    // Whether the ledger alone still counts the session as open: not ended by its lifecycle and
    // without an end time. No process is looked at.
    static bool aliveByLedger(const CollabSessionRow& row) {
        if (row.lifecycle == rawValue(CollabSessionLifecycle::ended)) return false;
        return !row.endedAt.has_value();
    }
};

}  // namespace lirvex
