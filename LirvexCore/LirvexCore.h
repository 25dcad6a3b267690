#pragma once

// Everything the core library offers; programs include this one header.
#include "LirvexCore/platform/Platform.h"
#include "LirvexCore/foundation/Foundation.h"
#include "LirvexCore/annotations/Annotations.h"
#include "LirvexCore/providers/Providers.h"
#include "LirvexCore/collab-store/CollabStorePublic.h"
#include "LirvexCore/collaboration/Collaboration.h"
#include "LirvexCore/editor/Editor.h"
#include "LirvexCore/markdown/Markdown.h"
#include "LirvexCore/canvas/Canvas.h"
#include "LirvexCore/reading/Reading.h"
#include "LirvexCore/loading/Loading.h"
#include "LirvexCore/page/Page.h"
#include "LirvexCore/viewers/Viewers.h"
