/*
 * Merges the edits theirs made to base into mine. Theirs' edits that fall cleanly in mine are
 * applied, and the ones that collide with mine's edits come back as pending. Both texts are diffed
 * against base first, and a large, heavily rewritten theirs is refused before any work. Each of
 * theirs' edits is translated into mine's coordinates. A shifted edit becomes a Replacement, and a
 * rewritten one becomes a Pending over the span of mine's colliding edits. The replacements are
 * spliced into mine from the end backwards, and the `movement` of earlier splices then moves every
 * reported range into merged-text coordinates.
 */
#include "LirvexCore/annotations/MarkdownThreeWayMerge.h"

#include "LirvexCore/foundation/Unicode.h"

#include <algorithm>

namespace lirvex {
namespace {

using Range = MarkdownThreeWayMerge::Range;

// Text of theirs spliced over a range of mine; ranges are UTF-16 units.
struct Replacement {
    Range range;  // in mine
    std::u16string text;

    // Signed change in length the splice causes, e.g. range length 3 with a 5-unit text gives +2.
    std::int64_t growth() const { return static_cast<std::int64_t>(text.size()) - range.length; }
};

// The smallest range covering mine's replacements of every edit of mine that collides with the
// base range (a, b) of a change of theirs.
std::optional<Range> collisionWindow(const MarkdownChangeScript& mine, Range theirs) {
    // a and b are the location and length of theirs' change in base.
    const std::int64_t a = theirs.location, b = theirs.length;
    std::optional<std::int64_t> low, high;
    for (const auto& edit : mine.edits) {
        const std::int64_t g = edit.oldRange.location, h = edit.oldRange.length;
        bool collides = false;
        // Both ranges are non-empty, so this is a strict overlap test: mine at (5, 3) and theirs
        // at (8, 2) only touch, since max(5, 8) = 8 is not below min(10, 8) = 8.
        if (h > 0 && b > 0) {
            collides = std::max(g, a) < std::min(a + b, g + h);
        } else if (h > 0) {
            // Theirs is a pure insertion: it collides only strictly inside mine's replaced range,
            // not at either edge.
            collides = g < a && a < g + h;
        } else {
            // Mine is a pure insertion: it collides only strictly inside theirs' range, so two
            // insertions at the same point never collide here.
            collides = a < g && g < a + b;
        }
        if (!collides) continue;
        // The window is the union of the colliding edits' ranges in mine.
        low = std::min(low.value_or(edit.newRange.location), edit.newRange.location);
        high = std::max(high.value_or(edit.newRange.end()), edit.newRange.end());
    }
    // No edit of mine collided.
    if (!low) return std::nullopt;
    return Range{*low, *high - *low};
}

// How far the replacements that start before a location of mine move it in the merged text.
std::int64_t movement(const std::vector<Replacement>& replacements, std::int64_t location) {
    // Only replacements starting strictly before `location` count, so a replacement never moves
    // itself or another at the same point.
    std::int64_t shift = 0;
    for (const auto& replacement : replacements) {
        if (replacement.range.location < location) shift += replacement.growth();
    }
    return shift;
}

}  // namespace

MarkdownThreeWayMerge::Outcome MarkdownThreeWayMerge::merge(std::u16string_view base, std::u16string_view mine,
                                                            std::u16string_view theirs,
                                                            const std::optional<Deadline>& deadline) {
    // An empty theirs is refused while mine has content; when both are empty, the equality check
    // below merges them.
    if (theirs.empty() && !mine.empty()) return RefusedEmptyTheirs{};
    // Identical results need no diff: mine is returned with nothing applied and nothing pending.
    if (Unicode::canonicallyEqual(mine, theirs)) return Merged{std::u16string(mine), {}, {}};

    // Either diff running out of budget ends the merge; theirs is diffed only after mine
    // succeeded.
    auto mineScript = MarkdownChangeScript::compute(base, mine, deadline);
    if (!mineScript) return BudgetExceeded{};
    auto theirsScript = MarkdownChangeScript::compute(base, theirs, deadline);
    if (!theirsScript) return BudgetExceeded{};

    const auto baseLength = static_cast<std::int64_t>(base.size());
    // The gate applies only to bases of at least similarityGateLength units. For example, base
    // 1000 with 750 units replaced by theirs leaves 0.25 untouched, which is below 0.3, so the
    // result is LowSimilarity.
    if (baseLength >= similarityGateLength) {
        std::int64_t replaced = 0;
        for (const auto& edit : theirsScript->edits) replaced += edit.oldRange.length;
        const double untouched = static_cast<double>(baseLength - replaced) / static_cast<double>(baseLength);
        if (untouched < minimumUntouchedShare) return LowSimilarity{};
    }

    std::vector<Replacement> replacements;
    std::vector<Pending> pending;
    for (const auto& edit : theirsScript->edits) {
        // The text theirs put in place of the base range.
        std::u16string text(theirs.substr(static_cast<std::size_t>(edit.newRange.location),
                                          static_cast<std::size_t>(edit.newRange.length)));
        // Shifted means the base range maps cleanly into mine; any other answer means mine changed
        // it.
        auto translation = mineScript->translate(edit.oldRange);
        if (const auto* shifted = std::get_if<MarkdownChangeScript::Shifted>(&translation)) {
            // Changes of theirs that land on the same point of mine become one text, in order.
            auto same = std::find_if(replacements.begin(), replacements.end(), [&](const Replacement& kept) {
                return kept.range.location == shifted->range.location;
            });
            if (same == replacements.end()) {
                replacements.push_back({shifted->range, std::move(text)});
            } else {
                // Merged entries keep the longer range and concatenate texts in theirs' order, so
                // no two replacements share a location.
                same->range.length = std::max(same->range.length, shifted->range.length);
                same->text += text;
            }
        } else {
            // A rewritten range always overlaps at least one edit of mine; the fallback only
            // guards against an inconsistent script.
            Range window = collisionWindow(*mineScript, edit.oldRange)
                               .value_or(Range{mineScript->translateOffset(edit.oldRange.location), 0});
            // The pending proposal keeps the window in mine's coordinates until the shift below.
            pending.push_back({window, std::move(text)});
        }
    }

    // Splicing from the highest location down keeps the locations of the splices still to come
    // valid; locations are unique after merging, so the order is total.
    std::vector<Replacement> descending = replacements;
    std::sort(descending.begin(), descending.end(),
              [](const Replacement& x, const Replacement& y) { return x.range.location > y.range.location; });
    std::u16string merged(mine);
    const auto mineLength = static_cast<std::int64_t>(merged.size());
    for (const auto& replacement : descending) {
        // Clamping keeps the splice inside mine's original length.
        const std::int64_t location = std::clamp<std::int64_t>(replacement.range.location, 0, mineLength);
        const std::int64_t length = std::clamp<std::int64_t>(replacement.range.length, 0, mineLength - location);
        merged.replace(static_cast<std::size_t>(location), static_cast<std::size_t>(length), replacement.text);
    }

    std::vector<Range> applied;
    applied.reserve(replacements.size());
    for (const auto& replacement : replacements) {
        // Applied ranges are in merged coordinates. For example, a replacement at 2 growing by 3
        // moves a replacement at 10 to 13, and each applied range's length is its text size.
        applied.push_back({replacement.range.location + movement(replacements, replacement.range.location),
                           static_cast<std::int64_t>(replacement.text.size())});
    }
    std::sort(applied.begin(), applied.end(), [](const Range& x, const Range& y) { return x.location < y.location; });
    // Pending windows shift by the splices before them; their lengths stay as measured in mine.
    for (auto& entry : pending) entry.mineRange.location += movement(replacements, entry.mineRange.location);

    return Merged{std::move(merged), std::move(applied), std::move(pending)};
}

}  // namespace lirvex
