#pragma once

// The reading page's look: theme colours and CSS, canvas and interface metrics, fonts and type
// tokens, the type specimen page and the page's embedded resources.
#include "LirvexCore/page/CanvasMetrics.h"
#include "LirvexCore/page/ChromeMetrics.h"
#include "LirvexCore/page/HTMLTemplate.h"
#include "LirvexCore/page/PageAssets.h"
#include "LirvexCore/page/RichContentAssets.h"
#include "LirvexCore/page/RichContentRenderScheduler.h"
#include "LirvexCore/page/Theme.h"
#include "LirvexCore/page/ThemeCSS.h"
#include "LirvexCore/page/TypeSpecimenHTML.h"
#include "LirvexCore/page/TypeTokens.h"
