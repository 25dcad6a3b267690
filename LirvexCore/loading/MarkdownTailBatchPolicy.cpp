#include "LirvexCore/loading/MarkdownTailBatchPolicy.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Unicode.h"

#include <algorithm>
#include <cmath>

namespace lirvex {
namespace MarkdownTailBatchPolicy {

std::int64_t adjustedByteBudget(std::int64_t current, double applyDurationMilliseconds) {
    std::int64_t budget = std::clamp(current, minimumTailBatchByteBudget, tailBatchByteBudget);
    // Comparisons with a time that is not a number are all false, so it keeps the budget.
    if (applyDurationMilliseconds > 6.0) return std::max(budget / 2, minimumTailBatchByteBudget);
    if (applyDurationMilliseconds < 3.0) return std::min(budget + budget / 4, tailBatchByteBudget);
    return budget;
}

MarkdownDOMPresentationPhase phase(std::int64_t mountedBlockCount, std::int64_t totalBlockCount, bool isLast) {
    return isLast ? MarkdownDOMPresentationPhase::complete()
                  : MarkdownDOMPresentationPhase::prefix(mountedBlockCount, totalBlockCount);
}

bool isNonessentialWorkPaused(bool isPausedForEditing, bool isPausedForInactiveApp) {
    return isPausedForEditing || isPausedForInactiveApp;
}

bool isProgressiveWorkPaused(bool isPausedForManualScroll, bool isPausedForEditing, bool isPausedForInactiveApp,
                             bool isFullContentDemanded) {
    if (isPausedForManualScroll) return true;
    return (isPausedForEditing || isPausedForInactiveApp) && !isFullContentDemanded;
}

bool prefersPatch(const RenderedBlockPatch& patch) {
    return 5 * patch.transmittedHTMLBlockCount <= std::max<std::int64_t>(4 * patch.totalBlockCount, 1);
}

}  // namespace MarkdownTailBatchPolicy

namespace MarkdownDOMPayload {

std::optional<std::string> jsonArray(const std::vector<std::string>& blocks) {
    // Written as JSONWriter writes an array of strings, without first copying every block into a
    // JSON value: that copy doubled what the batch held, and a JSON value that runs out of memory
    // while it is destroyed ends the process.
    std::string literal = "[";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) literal.push_back(',');
        literal += JSONWriter::quote(blocks[i]);
    }
    literal.push_back(']');
    if (!Unicode::isValidUTF8(literal)) return std::nullopt;
    return literal;
}

std::string htmlArrayLiteral(const std::vector<std::string>& blocks) { return jsonArray(blocks).value_or("[]"); }

}  // namespace MarkdownDOMPayload
}  // namespace lirvex
