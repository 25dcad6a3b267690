#pragma once

// Agent collaboration: the texts and payloads given to agents, the thread stream, the delivery
// ledger, routing, delivery tiers and presence, the round dispatcher with its transports and
// switches, the document timeline and inbox, and the reader's end of the bridge socket.
#include "LirvexCore/collaboration/CollabDeliveryLedger.h"
#include "LirvexCore/collaboration/CollabDispatcher.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/CollabThreadStream.h"
#include "LirvexCore/collaboration/DeliveryAttempts.h"
#include "LirvexCore/collaboration/DeliveryEnvelope.h"
#include "LirvexCore/collaboration/DeliveryRouting.h"
#include "LirvexCore/collaboration/DeliverySwitches.h"
#include "LirvexCore/collaboration/DeliveryTiers.h"
#include "LirvexCore/collaboration/DeliveryTransports.h"
#include "LirvexCore/collaboration/DocumentInbox.h"
#include "LirvexCore/collaboration/DocumentTimeline.h"
#include "LirvexCore/collaboration/MCPBridge.h"
#include "LirvexCore/collaboration/MCPProtocol.h"
#include "LirvexCore/collaboration/RoutingContext.h"
