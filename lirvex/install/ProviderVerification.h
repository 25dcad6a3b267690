#pragma once

#include "LirvexCore/providers/ProviderItemStatus.h"

#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// What a check of one client found.
struct ProviderVerification {
    ProviderItemStatus mcp = ProviderItemStatus::unknown;
    ProviderItemStatus skill = ProviderItemStatus::unknown;
    ProviderItemStatus hook = ProviderItemStatus::unknown;
    std::vector<std::string> residualSteps;
    std::optional<bool> hookInstalled;        // none when the client has no hook surface
    std::optional<std::string> hookLocation;  // likewise
    std::optional<bool> skillPresent;         // none when the client has no skill root

    friend bool operator==(const ProviderVerification&, const ProviderVerification&) = default;
};

}  // namespace lirvex
