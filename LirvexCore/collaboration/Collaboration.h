#pragma once

// Agent collaboration: the texts and payloads given to agents, and the thread stream.
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/CollabThreadStream.h"
#include "LirvexCore/collaboration/RoutingContext.h"
