#pragma once

// The Markdown loading pipeline: the document work scheduler, the byte budgets, counters and
// release queue, progressive render sessions, and the live reload gate with the reading messages.
#include "LirvexCore/loading/DocumentPipelineDiagnostics.h"
#include "LirvexCore/loading/DocumentPipelineReleaseQueue.h"
#include "LirvexCore/loading/DocumentWorkScheduler.h"
#include "LirvexCore/loading/LiveReloadGate.h"
#include "LirvexCore/loading/MarkdownReadingMessages.h"
#include "LirvexCore/loading/ProgressiveRenderSession.h"

// The road of a Markdown document to the page: block plans and structural patches, batch policy
// and DOM command numbering, the freeze barrier and task checkbox mutations.
#include "LirvexCore/loading/MarkdownDOMCommandSequencer.h"
#include "LirvexCore/loading/MarkdownLoadPipeline.h"
#include "LirvexCore/loading/MarkdownReadingAnchorResolver.h"
#include "LirvexCore/loading/MarkdownReadingFreezeBarrier.h"
#include "LirvexCore/loading/MarkdownTailBatchPolicy.h"
#include "LirvexCore/loading/RenderedBlockPlan.h"
#include "LirvexCore/loading/TaskMutationLedger.h"
