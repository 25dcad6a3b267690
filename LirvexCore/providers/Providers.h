#pragma once

// Agent providers: manifests, the catalog, user providers and the configuration-file editors.
#include "LirvexCore/providers/AgentProviderManifest.h"
#include "LirvexCore/providers/ConfigEditor.h"
#include "LirvexCore/providers/ConfigFileBuffer.h"
#include "LirvexCore/providers/ConfigLineBuffer.h"
#include "LirvexCore/providers/ConfigNumberText.h"
#include "LirvexCore/providers/ConfigValue.h"
#include "LirvexCore/providers/JSONCConfigEditor.h"
#include "LirvexCore/providers/JSONConfigEditor.h"
#include "LirvexCore/providers/JSONTextScanner.h"
#include "LirvexCore/providers/ManifestDecodingError.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "LirvexCore/providers/ProviderItemStatus.h"
#include "LirvexCore/providers/ProviderPath.h"
#include "LirvexCore/providers/UserProviders.h"
