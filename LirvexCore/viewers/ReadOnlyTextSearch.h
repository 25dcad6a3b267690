#pragma once

// What the read-only text view shares across formats: a bounded find-in-text with a wrap-around
// cursor, the widening of a visible range to whole source lines within a budget, the highlight
// plan that colours a visible range of an already scanned document of any kind, and the diff
// viewer's budget, failure texts and adapter from diff styles to decorations.

#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/viewers/ReadOnlyTextDecoration.h"
#include "LirvexCore/viewers/ViewerCaseError.h"
#include "LirvexCore/viewers/StructuredTextHighlighter.h"
#include "LirvexCore/viewers/StructuredTextScanFrame.h"
#include "LirvexCore/viewers/UnifiedDiffScanner.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

struct ReadOnlyTextSearchResult {
    std::vector<NSRange> ranges;
    bool wasTruncated = false;

    friend bool operator==(const ReadOnlyTextSearchResult&, const ReadOnlyTextSearchResult&) = default;
};

using ReadOnlyTextCancellation = std::function<bool()>;

namespace ReadOnlyTextSearch {
// Non-overlapping occurrences ignoring case (not diacritics). Throws only `CancellationError`.
ReadOnlyTextSearchResult search(std::u16string_view text, std::u16string_view query, std::int64_t maximumMatches,
                                const ReadOnlyTextCancellation& isCancelled);
}  // namespace ReadOnlyTextSearch

namespace ReadOnlyTextSearchCursor {
// The next (or previous) match index, wrapping around at both ends.
std::optional<std::int64_t> advance(std::optional<std::int64_t> from, std::int64_t matchCount, bool forward);
}  // namespace ReadOnlyTextSearchCursor

namespace ReadOnlyTextViewportRange {
// `range` widened to whole lines, then cut to `maximumLength` around its start.
NSRange expandedToSourceLines(NSRange range, const std::vector<std::int64_t>& lineStarts, std::int64_t textLength,
                              std::int64_t maximumLength);
}  // namespace ReadOnlyTextViewportRange

namespace DiffBudget {
inline constexpr std::int64_t maximumFileBytes = 33'554'432;
inline constexpr std::int64_t maximumPreparedBytes = 75'497'472;
inline constexpr std::int64_t maximumAdditionalDerivedBytes = 8'388'608;
inline constexpr std::int64_t maximumHighlightUTF16 = 262'144;
}  // namespace DiffBudget

enum class DiffLoadingErrorKind { unsupportedFormat, scanBudgetExceeded, derivedStateTooLarge };

class DiffLoadingError : public ViewerCaseError<DiffLoadingErrorKind> {
public:
    explicit DiffLoadingError(Kind kind);
};

// The derived structure of a document the viewer has scanned.
struct SemanticTextArtifact {
    struct Structured {
        StructuredTextProfile profile = StructuredTextProfile::json;
        StructuredTextScanResult scan;
    };
    struct Diff {
        UnifiedDiffScanResult scan;
    };
    std::variant<Structured, Diff> value;
};

namespace DiffHighlighter {
// Throws `CancellationError`, or `UnifiedDiffInternalError` for a text the scan did not see.
StructuredTextHighlightResult highlight(std::u16string_view text, const UnifiedDiffScanResult& scan, NSRange range,
                                        const ReadOnlyTextCancellation& isCancelled);
}  // namespace DiffHighlighter

namespace SemanticTextHighlightPlan {
StructuredTextHighlightResult highlight(std::u16string_view text, const SemanticTextArtifact& artifact, NSRange range,
                                        const ReadOnlyTextCancellation& isCancelled);
}  // namespace SemanticTextHighlightPlan

}  // namespace lirvex
