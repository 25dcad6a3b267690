#pragma once

// The canvas bridge: the JSON values exchanged with the reading page, the messages it posts, the
// calls made into it and their answers, the mapping between source and page positions, and the
// ledgers that keep stale page answers out.
#include "LirvexCore/canvas/CanvasBridgeChannel.h"
#include "LirvexCore/canvas/CanvasBridgeInboundMessage.h"
#include "LirvexCore/canvas/CanvasBridgeScript.h"
#include "LirvexCore/canvas/CanvasBridgeValue.h"
#include "LirvexCore/canvas/CanvasBridgeVersionGate.h"
#include "LirvexCore/canvas/CanvasDOMProjectionOracle.h"
#include "LirvexCore/canvas/CanvasInteractionMessages.h"
#include "LirvexCore/canvas/CanvasPageResults.h"
#include "LirvexCore/canvas/CanvasRichContentMessage.h"
#include "LirvexCore/canvas/CanvasSemanticMapper.h"
#include "LirvexCore/canvas/CanvasSourceLocation.h"
#include "LirvexCore/canvas/CanvasTaskMessage.h"
#include "LirvexCore/canvas/DOMAnchorObservationLedger.h"
#include "LirvexCore/canvas/MarkdownDOMBridge.h"
