#pragma once

// Agent collaboration: the texts and payloads given to agents, the thread stream, routing, and the
// reader's end of the bridge socket.
#include "LirvexCore/collaboration/CollabDispatcher.h"
#include "LirvexCore/collaboration/CollabDispatcherRouting.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/CollabThreadStream.h"
#include "LirvexCore/collaboration/DeliveryAttempts.h"
#include "LirvexCore/collaboration/DeliveryEnvelope.h"
#include "LirvexCore/collaboration/DeliverySwitches.h"
#include "LirvexCore/collaboration/DeliveryTransports.h"
#include "LirvexCore/collaboration/DirectPushSurface.h"
#include "LirvexCore/collaboration/MCPBridge.h"
#include "LirvexCore/collaboration/MCPProtocol.h"
#include "LirvexCore/collaboration/RoutingContext.h"
