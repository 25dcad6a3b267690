#pragma once

// The Markdown loading pipeline: the document work scheduler, the byte budgets, counters and
// release queue, progressive render sessions, and the live reload gate with the reading messages.

// The road of a Markdown document to the page: block plans and structural patches, batch policy
// and DOM command numbering, the freeze barrier and task checkbox mutations.
#include "LirvexCore/loading/MarkdownDOMCommandSequencer.h"
#include "LirvexCore/loading/MarkdownReadingFreezeBarrier.h"
#include "LirvexCore/loading/MarkdownTailBatchPolicy.h"
#include "LirvexCore/loading/RenderedBlockPlan.h"
#include "LirvexCore/loading/TaskMutationLedger.h"
