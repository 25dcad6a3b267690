/*
 * Keeps a text's line breaks as a list sorted by location and answers offset-to-line and
 * line-to-offset queries by binary search over the breaks' ends. `scanLineBreaks` finds the breaks
 * in a run of UTF-16 units, with positions shifted by `startingAt`, and the constructor scans the
 * whole text once. `replaceCharacters` follows an edit without the text. It widens the edited
 * range into a window and rebuilds that window's units from the stored breaks plus the
 * replacement. It then rescans the window and splices the result in, shifting every later break.
 */
#include "LirvexCore/foundation/SourceLineIndex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lirvex {

std::vector<SourceLineIndex::LineBreak> SourceLineIndex::scanLineBreaks(std::u16string_view units,
                                                                         std::ptrdiff_t startingAt) {
    std::vector<LineBreak> breaks;
    const std::size_t n = units.size();
    for (std::size_t i = 0; i < n; ++i) {
        char16_t u = units[i];
        if (u == 10) {
            breaks.push_back({startingAt + static_cast<std::ptrdiff_t>(i), 1, 10});
        } else if (u == 13) {
            // A CR directly followed by LF is one two-unit break, and `i` skips the LF so it is
            // not counted again: "a\r\nb" gives {1, 2, 13}.
            bool pair = i + 1 < n && units[i + 1] == 10;
            breaks.push_back({startingAt + static_cast<std::ptrdiff_t>(i), pair ? 2 : 1, 13});
            if (pair) ++i;
        }
    }
    return breaks;
}

SourceLineIndex::SourceLineIndex(std::u16string_view text)
    : lineBreaks(scanLineBreaks(text, 0)), utf16Length(static_cast<std::ptrdiff_t>(text.size())) {}

std::ptrdiff_t SourceLineIndex::lineNumber(std::ptrdiff_t atCharacterIndex) const {
    if (lineBreaks.empty()) return 1;
    std::ptrdiff_t offset = std::clamp<std::ptrdiff_t>(atCharacterIndex, 0, utf16Length);
    auto it = std::upper_bound(lineBreaks.begin(), lineBreaks.end(), offset,
                               [](std::ptrdiff_t value, const LineBreak& b) { return value < b.end(); });
    return static_cast<std::ptrdiff_t>(it - lineBreaks.begin()) + 1;
}

std::ptrdiff_t SourceLineIndex::characterIndex(std::ptrdiff_t ofLine) const {
    // Out-of-range lines clamp to the first or last line; line k begins where break k-1 ends.
    std::ptrdiff_t line = std::clamp<std::ptrdiff_t>(ofLine, 1, lineCount());
    if (line == 1) return 0;
    return lineBreaks[static_cast<std::size_t>(line - 2)].end();
}

void SourceLineIndex::replaceCharacters(std::ptrdiff_t location, std::ptrdiff_t length,
                                        std::u16string_view replacement) {
    if (location < 0 || length < 0 || location + length > utf16Length) {
        std::fputs("lirvex: SourceLineIndex edit outside the text\n", stderr);
        std::abort();
    }
    const auto r = static_cast<std::ptrdiff_t>(replacement.size());
    const std::ptrdiff_t editEnd = location + length;

    // The break that contains a position, if any (first whose end is past it and starts at or before it).
    auto containing = [&](std::ptrdiff_t position) -> const LineBreak* {
        auto it = std::upper_bound(lineBreaks.begin(), lineBreaks.end(), position,
                                   [](std::ptrdiff_t value, const LineBreak& b) { return value < b.end(); });
        if (it != lineBreaks.end() && it->location <= position) return &*it;
        return nullptr;
    };

    // The window reaches one unit past each side of the edit, then out to whole breaks. A CR and
    // LF that meet across the edit, or a pair it splits, are therefore rescanned together.
    // Deleting "b" from "\rb\n" joins them into one two-unit break.
    std::ptrdiff_t windowStart = std::max<std::ptrdiff_t>(location - 1, 0);
    if (const LineBreak* b = containing(windowStart)) windowStart = b->location;
    std::ptrdiff_t windowEnd = std::min(editEnd + 1, utf16Length);
    if (const LineBreak* b = containing(windowEnd); b && b->location < windowEnd) windowEnd = b->end();

    auto first = std::lower_bound(lineBreaks.begin(), lineBreaks.end(), windowStart,
                                  [](const LineBreak& b, std::ptrdiff_t value) { return b.location < value; });
    auto last = std::lower_bound(first, lineBreaks.end(), windowEnd,
                                 [](const LineBreak& b, std::ptrdiff_t value) { return b.location < value; });

    // Rebuild the window's units from the breaks alone: only LF and CR matter to the scan.
    auto unitAt = [&](std::ptrdiff_t offset) -> char16_t {
        for (auto it = first; it != last; ++it) {
            if (it->location == offset) return it->firstUnit;
            if (it->length == 2 && it->location + 1 == offset) return 10;
        }
        // Any unit that is not part of a break stands as 'x', since the scan tells only LF and CR
        // apart.
        return u'x';
    };
    std::u16string window;
    window.reserve(static_cast<std::size_t>((location - windowStart) + r + (windowEnd - editEnd)));
    for (std::ptrdiff_t o = windowStart; o < location; ++o) window.push_back(unitAt(o));
    window.append(replacement);
    for (std::ptrdiff_t o = editEnd; o < windowEnd; ++o) window.push_back(unitAt(o));

    std::vector<LineBreak> rescanned = scanLineBreaks(window, windowStart);
    const std::ptrdiff_t delta = r - length;
    // Later breaks are shifted before `erase`, because `erase` invalidates `last`.
    for (auto it = last; it != lineBreaks.end(); ++it) it->location += delta;
    auto at = lineBreaks.erase(first, last);
    lineBreaks.insert(at, rescanned.begin(), rescanned.end());
    utf16Length += delta;
}

}  // namespace lirvex
