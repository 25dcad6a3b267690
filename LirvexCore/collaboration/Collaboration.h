#pragma once

// Agent collaboration: the texts given to agents and the reader's end of the bridge socket.
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/MCPBridge.h"
#include "LirvexCore/collaboration/MCPProtocol.h"
