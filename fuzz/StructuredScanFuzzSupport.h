#pragma once

// What the structured-text fuzz targets share: the input as text, and the invariants every scan
// and every highlight must keep whatever the text: budgets, ranges inside the text, outline ids
// in drafting order, positions that agree with the line index, and the same answer twice.
#include "LirvexCore/viewers/Viewers.h"
#include "LirvexCore/foundation/Unicode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lirvex::fuzz {

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

inline std::int64_t checkItems(const std::vector<StructuredTextOutlineItem>& items, std::int64_t parentID,
                               std::int64_t length, std::int64_t depth) {
    std::int64_t count = 0;
    std::int64_t previous = parentID;
    require(depth <= StructuredTextBudget::maximumNestingDepth + 1, "the outline is no deeper than the nesting limit");
    for (const auto& item : items) {
        require(item.id > previous, "ids grow in drafting order, children after their parent");
        previous = item.id;
        require(item.utf16Location >= 0 && item.utf16Location <= length, "an outline entry lies in the text");
        require(item.line >= 1, "lines count from 1");
        require(!item.title.empty(), "titles are never empty");
        require(Unicode::toUTF16(item.title).size() <= 257, "titles are cut at the budget");
        count += 1 + checkItems(item.children, item.id, length, depth + 1);
    }
    return count;
}

// Scans `text` under `profile` and checks the result; gives it for format-specific checks.
inline StructuredTextScanResult scanAndCheck(std::u16string_view text, StructuredTextProfile profile) {
    const auto starts = StructuredTextLocation::lineStarts(text);
    const auto result = StructuredTextScanner::scan(text, starts, profile, nullptr);
    const auto length = static_cast<std::int64_t>(text.size());
    require(static_cast<std::int64_t>(result.diagnostics.size()) <= StructuredTextBudget::maximumDiagnostics,
            "diagnostics stay within the budget");
    for (const auto& d : result.diagnostics) {
        require(d.range.location >= 0 && d.range.length >= 0, "a diagnostic range is not negative");
        // An empty JSON text points at (0, 1); every other range lies inside the text.
        require(d.range.upperBound() <= std::max<std::int64_t>(length, 1), "a diagnostic lies in the text");
        const auto [line, column] = StructuredTextLocation::lineAndColumn(d.range.location, starts);
        require(d.line == line && d.column == column, "a diagnostic's line and column match its offset");
        require(!d.message.empty(), "a diagnostic says something");
    }
    const auto items = checkItems(result.outline, -1, length, 0);
    require(items <= StructuredTextBudget::maximumOutlineItems, "the outline stays within the budget");
    require(result.retainedByteEstimate() >= 0, "the estimate is not negative");
    require(StructuredTextScanner::scan(text, starts, profile, nullptr) == result, "a scan is a pure function");
    return result;
}

// Highlights a range chosen from the input's first bytes and checks the decorations.
inline void highlightAndCheck(std::u16string_view text, StructuredTextProfile profile, std::uint8_t a, std::uint8_t b) {
    const auto length = static_cast<std::int64_t>(text.size());
    const std::int64_t location = length == 0 ? 0 : (a * length) / 256;
    const NSRange requested{location, static_cast<std::int64_t>(b) * 4 + (b == 255 ? length : 0)};
    const auto result = StructuredTextHighlighter::highlight(text, profile, requested, nullptr);
    require(result.range.location >= 0 && result.range.upperBound() <= length, "the range lies in the text");
    require(static_cast<std::int64_t>(result.decorations.size()) <= StructuredTextBudget::maximumHighlightTokens,
            "decorations stay within the budget");
    for (const auto& decoration : result.decorations) {
        require(decoration.range.length > 0, "no empty decoration");
        require(decoration.range.location >= result.range.location &&
                    decoration.range.upperBound() <= result.range.upperBound(),
                "a decoration lies in the range");
    }
}

}  // namespace lirvex::fuzz
