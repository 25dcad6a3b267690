#pragma once

// How a prepared document reaches the page: the limits of the first screen and of the tail
// batches, the tail budget that follows the page's apply time, the phase a batch leads to, when
// background work pauses, whether a structural patch beats a full re-send, and the JSON array
// literal that carries a list of HTML blocks.

#include "LirvexCore/loading/RenderedBlockPlan.h"
#include "LirvexCore/reading/MarkdownReadingModel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

namespace MarkdownTailBatchPolicy {

inline constexpr std::int64_t firstBatchByteBudget = 49152;
inline constexpr std::int64_t maximumPrefixBlockCount = 160;
inline constexpr std::int64_t tailBatchByteBudget = 65536;
inline constexpr std::int64_t minimumTailBatchByteBudget = 8192;
inline constexpr std::int64_t initialTailBatchByteBudget = 32768;
inline constexpr std::int64_t tailBatchMaximumBlockCount = 64;

// Halves the budget after a slow apply (over 6 ms), grows it by a quarter after a fast one (under
// 3 ms), and keeps it otherwise; always within [8,192, 65,536].
std::int64_t adjustedByteBudget(std::int64_t current, double applyDurationMilliseconds);
MarkdownDOMPresentationPhase phase(std::int64_t mountedBlockCount, std::int64_t totalBlockCount, bool isLast);
bool isNonessentialWorkPaused(bool isPausedForEditing, bool isPausedForInactiveApp);
// A manual scroll always pauses; editing or an inactive app pause unless the whole content is
// demanded.
bool isProgressiveWorkPaused(bool isPausedForManualScroll, bool isPausedForEditing, bool isPausedForInactiveApp,
                             bool isFullContentDemanded);
// At most 80 % of the blocks travel as HTML; over an empty document only a patch sending nothing.
bool prefersPatch(const RenderedBlockPatch& patch);

}  // namespace MarkdownTailBatchPolicy

namespace MarkdownDOMPayload {

// One compact JSON array of strings, "/" written as "\/"; none when a block is not UTF-8. Running
// out of memory is no encoding failure: std::bad_alloc goes on to the caller.
std::optional<std::string> jsonArray(const std::vector<std::string>& blocks);
// The same, with "[]" for a list that cannot be written.
std::string htmlArrayLiteral(const std::vector<std::string>& blocks);

}  // namespace MarkdownDOMPayload
}  // namespace lirvex
