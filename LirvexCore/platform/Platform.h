#pragma once

// Our own small layer over Linux for what the system expects of the platform.
#include "LirvexCore/platform/EncodingDetector.h"
#include "LirvexCore/platform/FileIdentity.h"
#include "LirvexCore/platform/FileOperations.h"
#include "LirvexCore/platform/FileSystemCalls.h"
#include "LirvexCore/platform/FileWatcher.h"
#include "LirvexCore/platform/NotificationCenter.h"
#include "LirvexCore/platform/PlatformLog.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/platform/SHA256.h"
#include "LirvexCore/platform/SecureRandom.h"
#include "LirvexCore/platform/TextEncoding.h"
#include "LirvexCore/platform/UnixSocket.h"
#include "LirvexCore/platform/UnixSocketTransport.h"
#include "LirvexCore/platform/UserDefaults.h"
