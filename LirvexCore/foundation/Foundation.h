#pragma once

// Core foundations: identifiers, digests, texts, queues and the small shared services.
#include "LirvexCore/foundation/Clock.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "LirvexCore/foundation/ContentDigest.h"
#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Lirvex.h"
#include "LirvexCore/foundation/LirvexCoalescer.h"
#include "LirvexCore/foundation/MainCallbackDispatcher.h"
#include "LirvexCore/foundation/Result.h"
#include "LirvexCore/foundation/SQLite.h"
#include "LirvexCore/foundation/SQLiteRuntime.h"
#include "LirvexCore/foundation/SerialQueue.h"
#include "LirvexCore/foundation/SourceLineIndex.h"
#include "LirvexCore/foundation/ULID.h"
#include "LirvexCore/foundation/UUID.h"
#include "LirvexCore/foundation/Unicode.h"
