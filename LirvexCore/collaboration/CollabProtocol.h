#pragma once

// The agent-facing texts and contracts. For now only the handover record, which the collaboration
// store fills when a session takes over a task.
#include <optional>
#include <string>

namespace lirvex::CollabProtocol {

// What a task's previous holder did, for the session taking over.
struct Handover {
    std::optional<std::string> priorSessionID;
    std::optional<std::string> priorProvider;
    std::optional<double> lastEventAt;
    int changes = 0;
    int acks = 0;
    int dispositions = 0;

    friend bool operator==(const Handover&, const Handover&) = default;
};

}  // namespace lirvex::CollabProtocol
