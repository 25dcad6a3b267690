#pragma once

#include "LirvexCore/providers/AgentProviderManifest.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The words a region's build does not accept in a client's display name, in the order they are
// looked for; none for the global region.
const std::vector<std::string_view>& displayNameBlockedWords(ProviderRegion region);

// The first blocked word the display name contains, letter case ignored, spelled as in the list.
std::optional<std::string> displayNameBlockedWord(std::string_view displayName, ProviderRegion region);

}  // namespace lirvex
