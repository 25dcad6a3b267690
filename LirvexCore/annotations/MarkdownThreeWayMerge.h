#pragma once

#include "LirvexCore/annotations/MarkdownChangeScript.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

// Applies the changes of theirs that do not collide with changes of mine onto mine, line by line,
// and hands the colliding ones back as pending proposals instead of guessing. Texts and ranges
// are in UTF-16 units.
struct MarkdownThreeWayMerge {
    using Range = MarkdownChangeScript::Range;

    // A change of theirs that overlaps a change of mine: the range of mine's replacement in the
    // merged text, and what theirs put in place of the same base lines.
    struct Pending {
        Range mineRange;
        std::u16string theirsText;
        friend bool operator==(const Pending&, const Pending&) = default;
    };

    struct Merged {
        std::u16string text;
        std::vector<Range> appliedTheirs;  // ascending by location
        std::vector<Pending> pending;      // in the order of theirs' changes
        friend bool operator==(const Merged&, const Merged&) = default;
    };
    // Theirs left less than 30 % of a base of at least 500 units untouched.
    struct LowSimilarity {
        friend bool operator==(const LowSimilarity&, const LowSimilarity&) = default;
    };
    struct RefusedEmptyTheirs {
        friend bool operator==(const RefusedEmptyTheirs&, const RefusedEmptyTheirs&) = default;
    };
    // A line difference could not be computed before the deadline or within the depth limit.
    struct BudgetExceeded {
        friend bool operator==(const BudgetExceeded&, const BudgetExceeded&) = default;
    };
    using Outcome = std::variant<Merged, LowSimilarity, RefusedEmptyTheirs, BudgetExceeded>;

    static constexpr std::int64_t similarityGateLength = 500;
    static constexpr double minimumUntouchedShare = 0.3;

    static Outcome merge(std::u16string_view base, std::u16string_view mine, std::u16string_view theirs,
                         const std::optional<Deadline>& deadline = std::nullopt);
};

}  // namespace lirvex
