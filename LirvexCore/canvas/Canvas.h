#pragma once

// The canvas bridge: the JSON values exchanged with the reading page, the messages it posts, the
// calls made into it and their answers.
#include "LirvexCore/canvas/CanvasBridgeChannel.h"
#include "LirvexCore/canvas/CanvasBridgeInboundMessage.h"
#include "LirvexCore/canvas/CanvasBridgeScript.h"
#include "LirvexCore/canvas/CanvasBridgeValue.h"
#include "LirvexCore/canvas/CanvasBridgeVersionGate.h"
#include "LirvexCore/canvas/CanvasInteractionMessages.h"
#include "LirvexCore/canvas/CanvasPageResults.h"
#include "LirvexCore/canvas/CanvasRichContentMessage.h"
#include "LirvexCore/canvas/CanvasTaskMessage.h"
#include "LirvexCore/canvas/MarkdownDOMBridge.h"
