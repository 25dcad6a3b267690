/*
 * Implements find-in-text, the match cursor, viewport widening and highlight dispatch. `search`
 * steps `FoldedTextMatcher` forward from the end of each match to collect non-overlapping ranges
 * up to a cap. `advance` turns a match index into the next or previous one with wrap-around.
 * `expandedToSourceLines` maps a range through the line-start list to whole lines and then cuts it
 * to a length budget. `SemanticTextHighlightPlan` chooses the diff or the structured highlighter
 * by artifact kind and, for structured text, adds the scan diagnostics that touch the range.
 */
#include "LirvexCore/viewers/ReadOnlyTextSearch.h"

#include "LirvexCore/viewers/FoldedTextMatcher.h"

#include <algorithm>

namespace lirvex {

namespace {

void pollSearch(const ReadOnlyTextCancellation& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

const char* diffLoadingMessage(DiffLoadingError::Kind kind) {
    switch (kind) {
        case DiffLoadingError::Kind::unsupportedFormat: return "当前文件不是 DIFF 或 PATCH";
        case DiffLoadingError::Kind::scanBudgetExceeded: return "差异结构扫描超过安全预算";
        case DiffLoadingError::Kind::derivedStateTooLarge: return "差异文本派生状态超过 72 MiB 阅读上限";
    }
    return "";
}

// The index of the line holding `position`: the last start at or before it, 0 before the second.
std::int64_t lineOf(std::int64_t position, const std::vector<std::int64_t>& lineStarts) {
    const auto after = std::upper_bound(lineStarts.begin(), lineStarts.end(), position);
    return after == lineStarts.begin() ? 0 : static_cast<std::int64_t>(after - lineStarts.begin()) - 1;
}

}  // namespace

DiffLoadingError::DiffLoadingError(Kind kind) : ViewerCaseError(kind, diffLoadingMessage(kind)) {}

ReadOnlyTextSearchResult ReadOnlyTextSearch::search(std::u16string_view text, std::u16string_view query,
                                                    std::int64_t maximumMatches, const ReadOnlyTextCancellation& isCancelled) {
    ReadOnlyTextSearchResult result;
    if (query.empty() || maximumMatches < 1) return result;
    // The reservation is capped at 256, so a large maximum does not allocate up front.
    result.ranges.reserve(static_cast<std::size_t>(std::min<std::int64_t>(maximumMatches, 256)));
    const FoldedTextMatcher matcher(query, false);
    const auto length = static_cast<std::int64_t>(text.size());
    for (std::int64_t position = 0; position < length;) {
        // Each iteration adds a match or leaves the loop, so this asks before the first find and
        // then once every 256 matches.
        if (result.ranges.size() % 256 == 0) pollSearch(isCancelled);
        const std::optional<NSRange> match = matcher.find(text, position);
        if (!match) break;
        // Truncation is flagged only when a match exists beyond the cap; exactly `maximumMatches`
        // matches is not truncated.
        if (static_cast<std::int64_t>(result.ranges.size()) >= maximumMatches) {
            result.wasTruncated = true;
            return result;
        }
        result.ranges.push_back(*match);
        // Moving at least one unit guarantees progress even if the matcher returns an empty range.
        position = std::max(match->upperBound(), position + 1);
    }
    return result;
}

std::optional<std::int64_t> ReadOnlyTextSearchCursor::advance(std::optional<std::int64_t> from, std::int64_t matchCount,
                                                              bool forward) {
    if (matchCount < 1) return std::nullopt;
    if (!from) return forward ? 0 : matchCount - 1;
    // A stale index from a longer list still lands inside this one.
    const std::int64_t current = ((*from % matchCount) + matchCount) % matchCount;
    return forward ? (current + 1) % matchCount : (current + matchCount - 1) % matchCount;
}

NSRange ReadOnlyTextViewportRange::expandedToSourceLines(NSRange range, const std::vector<std::int64_t>& lineStarts,
                                                         std::int64_t textLength, std::int64_t maximumLength) {
    if (textLength <= 0 || lineStarts.empty() || maximumLength <= 0) return {0, 0};
    // `s` is clamped to [0, textLength-1] and `e` to at least s+1, so an empty range at 10 covers
    // [10,11).
    const std::int64_t s = std::min(std::max<std::int64_t>(range.location, 0), textLength - 1);
    const std::int64_t e = std::min(std::max(range.upperBound(), s + 1), textLength);
    const std::int64_t lastCovered = std::max(e - 1, s);
    const auto lastIndex = static_cast<std::int64_t>(lineStarts.size()) - 1;
    const std::int64_t firstLine = std::min(lineOf(s, lineStarts), lastIndex);
    const std::int64_t lastLine = lineOf(lastCovered, lineStarts);
    const std::int64_t blockStart = lineStarts[static_cast<std::size_t>(firstLine)];
    // The block ends at the next line start, or at the text end on the last line.
    const std::int64_t blockEnd = lastLine >= lastIndex ? textLength : lineStarts[static_cast<std::size_t>(lastLine + 1)];
    std::int64_t start = blockStart;
    if (blockEnd - blockStart > maximumLength) {
        // The window may start up to a quarter of the budget before `s`, but never so late that it
        // stops short of `blockEnd`. For the block [0,1000), budget 100 and s=500, it starts at
        // min(900, 475) = 475 and ends at 575.
        start = std::min(std::max(blockStart, blockEnd - maximumLength), std::max(blockStart, s - maximumLength / 4));
    }
    const std::int64_t end = std::min(start + maximumLength, blockEnd);
    return {start, std::max<std::int64_t>(end - start, 0)};
}

StructuredTextHighlightResult DiffHighlighter::highlight(std::u16string_view text, const UnifiedDiffScanResult& scan,
                                                         NSRange range, const ReadOnlyTextCancellation& isCancelled) {
    StructuredTextHighlightResult result;
    result.range = range;
    const std::vector<UnifiedDiffStyledRange> styled = UnifiedDiffScanner::styledRanges(range, text, scan, isCancelled);
    result.decorations.reserve(styled.size());
    for (const UnifiedDiffStyledRange& entry : styled) {
        // This relies on the diff styles keeping the scanner's order: a style's numeric value is
        // used as an offset from `diffHeader`.
        const auto style = static_cast<ReadOnlyTextDecorationStyle>(static_cast<int>(ReadOnlyTextDecorationStyle::diffHeader) +
                                                                    static_cast<int>(entry.style));
        result.decorations.push_back({entry.range, style});
    }
    // Reaching the scanner's styled-line limit exactly also counts as truncated.
    result.wasTruncated = static_cast<std::int64_t>(styled.size()) >= UnifiedDiffScanner::maximumStyledLines;
    return result;
}

StructuredTextHighlightResult SemanticTextHighlightPlan::highlight(std::u16string_view text, const SemanticTextArtifact& artifact,
                                                                   NSRange range, const ReadOnlyTextCancellation& isCancelled) {
    // Diff artifacts carry no diagnostics, so the diff result is returned as it is.
    if (const auto* diff = std::get_if<SemanticTextArtifact::Diff>(&artifact.value)) {
        return DiffHighlighter::highlight(text, diff->scan, range, isCancelled);
    }
    const auto& structured = std::get<SemanticTextArtifact::Structured>(artifact.value);
    // An over-long range comes back flagged and without tokens; the diagnostics below still count.
    StructuredTextHighlightResult result = StructuredTextHighlighter::highlight(text, structured.profile, range, isCancelled);
    for (const StructuredTextDiagnostic& diagnostic : structured.scan.diagnostics) {
        const std::int64_t overlapStart = std::max(diagnostic.range.location, range.location);
        const std::int64_t overlapEnd = std::min(diagnostic.range.upperBound(), range.upperBound());
        // A diagnostic needs at least one unit of overlap, so empty diagnostic ranges are skipped;
        // the whole diagnostic range is pushed, not the overlap.
        if (overlapEnd - overlapStart < 1) continue;
        result.decorations.push_back({diagnostic.range, diagnostic.severity == StructuredTextDiagnosticSeverity::error
                                                            ? ReadOnlyTextDecorationStyle::error
                                                            : ReadOnlyTextDecorationStyle::warning});
    }
    return result;
}

}  // namespace lirvex
