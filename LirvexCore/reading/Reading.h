#pragma once

// The Markdown reading model: revisions, DOM commands, acknowledgements and receipts, the rendered
// block entries and their keys, and the commit coordinator that decides what the page shows.
#include "LirvexCore/reading/MarkdownCommitCoordinator.h"
#include "LirvexCore/reading/MarkdownReadingModel.h"
#include "LirvexCore/reading/RenderedBlockEntry.h"
#include "LirvexCore/reading/SharedValue.h"
