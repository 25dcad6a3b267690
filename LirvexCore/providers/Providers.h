#pragma once

// Agent providers: manifests, the catalog, user providers and the configuration-file editors.
#include "LirvexCore/providers/AgentProviderManifest.h"
#include "LirvexCore/providers/ManifestDecodingError.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "LirvexCore/providers/ProviderItemStatus.h"
#include "LirvexCore/providers/ProviderPath.h"
#include "LirvexCore/providers/UserProviders.h"
