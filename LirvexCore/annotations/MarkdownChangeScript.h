#pragma once

#include "LirvexCore/foundation/Clock.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

// The line-level difference between an old and a new text, as replaced runs of whole lines in
// UTF-16 units, with the mappings of old ranges and offsets into the new text. Computed by a
// patience-style matching of lines that are unique on both sides, under an optional deadline and
// a recursion limit; past either there is no script and the caller takes its own way.
struct MarkdownChangeScript {
    struct Range {
        std::int64_t location = 0;
        std::int64_t length = 0;

        std::int64_t end() const { return location + length; }
        friend bool operator==(const Range&, const Range&) = default;
    };

    // One replaced run of whole lines; either side may be empty.
    struct Edit {
        Range oldRange;
        Range newRange;

        std::int64_t newLength() const { return newRange.length; }
        friend bool operator==(const Edit&, const Edit&) = default;
    };

    // Where a range of the old text went: moved untouched, or overlapping an edit.
    struct Shifted {
        Range range;
        friend bool operator==(const Shifted&, const Shifted&) = default;
    };
    struct Rewritten {
        friend bool operator==(const Rewritten&, const Rewritten&) = default;
    };
    using RangeTranslation = std::variant<Shifted, Rewritten>;

    // Matching that nests this deep gives up.
    static constexpr int maximumDepth = 64;

    // Ascending, non-overlapping; empty when the texts are equal.
    std::vector<Edit> edits;

    // None when the deadline passed or the matching nested too deep.
    static std::optional<MarkdownChangeScript> compute(std::u16string_view oldText, std::u16string_view newText,
                                                       const std::optional<Deadline>& deadline = std::nullopt);

    RangeTranslation translate(Range range) const;
    // The region of the new text that replaced whatever the range overlapped; none when it
    // overlaps no edit.
    std::optional<Range> rewriteWindow(Range range) const;
    // An offset strictly inside a replaced run goes to the start of its replacement; an insertion
    // exactly at the offset leaves it before the inserted text.
    std::int64_t translateOffset(std::int64_t offset) const;

    friend bool operator==(const MarkdownChangeScript&, const MarkdownChangeScript&) = default;
};

}  // namespace lirvex
