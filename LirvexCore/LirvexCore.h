#pragma once

// Everything the core library offers; programs include this one header.
#include "LirvexCore/platform/Platform.h"
#include "LirvexCore/foundation/Foundation.h"
