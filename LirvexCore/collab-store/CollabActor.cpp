/*
 * Gives an actor's display name: none without a provider, the built-in name for lirvexProvider,
 * and otherwise the catalog's name for the region.
 */
#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/providers/ProviderCatalog.h"

namespace lirvex {

std::optional<std::string> CollabActor::displayName(ProviderRegion region) const {
    if (!provider) return std::nullopt;
    if (*provider == lirvexProvider) return std::string(lirvexDisplayName);
    return ProviderCatalog::displayName(provider, region);
}

}  // namespace lirvex
