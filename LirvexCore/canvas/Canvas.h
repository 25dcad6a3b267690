#pragma once

// The canvas bridge: the JSON values exchanged with the reading page and the messages it posts.
#include "LirvexCore/canvas/CanvasBridgeChannel.h"
#include "LirvexCore/canvas/CanvasBridgeInboundMessage.h"
#include "LirvexCore/canvas/CanvasBridgeValue.h"
#include "LirvexCore/canvas/CanvasBridgeVersionGate.h"
#include "LirvexCore/canvas/CanvasInteractionMessages.h"
#include "LirvexCore/canvas/CanvasRichContentMessage.h"
#include "LirvexCore/canvas/CanvasTaskMessage.h"
