#pragma once

// Agent providers: manifests, the catalog, user providers and the configuration-file editors.
#include "LirvexCore/providers/ConfigEditor.h"
#include "LirvexCore/providers/ConfigFileBuffer.h"
#include "LirvexCore/providers/ConfigLineBuffer.h"
#include "LirvexCore/providers/ConfigLineEditor.h"
#include "LirvexCore/providers/ConfigNumberText.h"
#include "LirvexCore/providers/ConfigText.h"
#include "LirvexCore/providers/ConfigValue.h"
#include "LirvexCore/providers/JSONCConfigEditor.h"
#include "LirvexCore/providers/JSONConfigEditor.h"
#include "LirvexCore/providers/JSONTextScanner.h"
#include "LirvexCore/providers/TOMLConfigEditor.h"
#include "LirvexCore/providers/TOMLTextEditor.h"
#include "LirvexCore/providers/YAMLConfigEditor.h"
#include "LirvexCore/providers/YAMLTextEditor.h"
