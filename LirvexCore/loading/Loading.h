#pragma once

// The Markdown loading pipeline: the document work scheduler, the byte budgets, counters and
// release queue, progressive render sessions, and the live reload gate with the reading messages.
