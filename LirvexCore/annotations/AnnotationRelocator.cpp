/*
 * Re-finds a stored text-quote anchor in a changed UTF-16 text and judges it unchanged, relocated
 * or stale. Placement binds one anchor to the current text and a line index. Its plain path tries
 * the stored range, then every literal occurrence of the quote ranked by how well its surroundings
 * match the stored context, then a bridge between the stored prefix's tail and the suffix's head.
 * The script-led path first asks the change script where the range went. Every candidate is cut
 * into a fresh anchor with AnnotationAnchor::make, so prefix, suffix and line are recomputed. plan
 * shares one line index across all anchors of a document.
 */
#include "LirvexCore/annotations/AnnotationRelocator.h"

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/foundation/SourceLineIndex.h"
#include "LirvexCore/foundation/Unicode.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace lirvex {
namespace {

using Range = MarkdownChangeScript::Range;

// The bridge uses at most this many grapheme clusters from the end of the stored prefix and from
// the start of the stored suffix.
constexpr std::size_t bridgeContextCharacters = 16;

// Every position where the needle starts, overlapping occurrences included; literal UTF-16
// comparison. An empty needle occurs nowhere.
std::vector<std::int64_t> occurrences(std::u16string_view text, std::u16string_view needle) {
    std::vector<std::int64_t> positions;
    // An empty needle would match at every position, and a needle longer than the text cannot
    // match, so both return no positions without running the searcher.
    if (needle.empty() || needle.size() > text.size()) return positions;
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    auto from = text.begin();
    while (true) {
        auto found = std::search(from, text.end(), searcher);
        if (found == text.end()) break;
        positions.push_back(found - text.begin());
        // The search advances one unit past each hit rather than by the needle's length, which
        // keeps overlapping hits: "aa" in "aaa" gives 0 and 1.
        from = found + 1;
    }
    return positions;
}

// The extended grapheme clusters of a short text, as views.
std::vector<std::u16string_view> characters(std::u16string_view text) {
    auto boundaries = Unicode::graphemeBoundaries(text);
    std::vector<std::u16string_view> result;
    // Consecutive boundaries are paired, so N+1 boundaries give N clusters.
    for (std::size_t i = 1; i < boundaries.size(); ++i) {
        result.push_back(text.substr(boundaries[i - 1], boundaries[i] - boundaries[i - 1]));
    }
    return result;
}

// How many characters two texts share at their ends (fromEnd) or starts.
std::size_t sharedCharacters(std::u16string_view a, std::u16string_view b, bool fromEnd) {
    // The comparison is per cluster and canonical, so precomposed and decomposed forms of a letter
    // count as one shared character. For ends, both lists are reversed first: "xbc" and "abc"
    // share 2.
    auto x = characters(a), y = characters(b);
    if (fromEnd) {
        std::reverse(x.begin(), x.end());
        std::reverse(y.begin(), y.end());
    }
    std::size_t count = 0;
    while (count < x.size() && count < y.size() && Unicode::canonicallyEqual(x[count], y[count])) ++count;
    return count;
}

// One anchor being placed in the current text.
class Placement {
public:
    Placement(std::u16string_view text, const SourceLineIndex& lineIndex, const AnnotationAnchor& anchor)
        : text_(text), lineIndex_(lineIndex), anchor_(anchor), quote_(Unicode::toUTF16(anchor.quote)) {}

    // The plain procedure: in place, anywhere in the text, then across the surviving context.
    ReanchorOutcome plainly() const {
        // The stored range still holds the quote. settle still reports a relocation if the prefix,
        // suffix or line around it changed.
        if (matchesQuote({anchor_.location, anchor_.length})) return settle(anchor_.location);
        // If the quote occurs nowhere, or no occurrence can be cut into an anchor, the bridge is
        // the last try.
        if (auto best = bestCandidate(occurrences(text_, quote_))) return settle(*best);
        return bridged();
    }

    // Led by a change script: where the script moved the range, or inside what replaced it.
    ReanchorOutcome following(const MarkdownChangeScript& script) const {
        Range stored{anchor_.location, anchor_.length};
        auto translation = script.translate(stored);
        if (const auto* shifted = std::get_if<MarkdownChangeScript::Shifted>(&translation)) {
            // If the shifted range no longer holds the quote, the whole plain procedure runs, not
            // just the bridge.
            if (shifted->range.location >= 0 && matchesQuote(shifted->range)) return settle(shifted->range.location);
            return plainly();
        }
        // Reaching here means the script did not shift the range. The search is then confined to
        // the window that replaced it, and only if that window lies inside the text.
        auto window = script.rewriteWindow(stored);
        if (window && window->location >= 0 && window->end() <= textLength()) {
            auto windowText =
                text_.substr(static_cast<std::size_t>(window->location), static_cast<std::size_t>(window->length));
            std::vector<std::int64_t> inside = occurrences(windowText, quote_);
            // Occurrences are relative to the window slice, so each is moved back into whole-text
            // coordinates.
            for (auto& position : inside) position += window->location;
            if (auto best = bestCandidate(inside)) return settle(*best);
        }
        return bridged();
    }

private:
    std::int64_t textLength() const { return static_cast<std::int64_t>(text_.size()); }

    // A nullopt from make makes settle report stale, and makes bestCandidate skip that position.
    std::optional<AnnotationAnchor> cut(std::int64_t location, std::int64_t length) const {
        return AnnotationAnchor::make(text_, location, length, lineIndex_);
    }

    bool matchesQuote(Range range) const {
        // The length is compared against the room left after location, not location + length
        // against the text size, so huge stored values cannot overflow.
        if (range.location < 0 || range.length < 0 || range.location > textLength() ||
            range.length > textLength() - range.location) {
            return false;
        }
        auto slice = text_.substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length));
        return Unicode::canonicallyEqual(slice, quote_);
    }

    ReanchorOutcome settle(std::int64_t location) const {
        auto fresh = cut(location, anchor_.length);
        if (!fresh) return ReanchorOutcome::stale();
        // Unchanged only when the recut anchor equals the stored one, so nothing is written for
        // it.
        if (*fresh == anchor_) return ReanchorOutcome::unchanged();
        return ReanchorOutcome::relocated(std::move(*fresh));
    }

    // The occurrence whose surroundings share most with the stored context; nearer the stored
    // location on a tie, the earlier one on a full tie.
    std::optional<std::int64_t> bestCandidate(const std::vector<std::int64_t>& positions) const {
        const std::u16string storedPrefix = Unicode::toUTF16(anchor_.prefix);
        const std::u16string storedSuffix = Unicode::toUTF16(anchor_.suffix);
        std::optional<std::int64_t> best;
        std::size_t bestScore = 0;
        std::int64_t bestDistance = 0;
        // Score example: a recut prefix sharing 5 trailing clusters with the stored one, and a
        // suffix sharing 3 leading clusters, scores 8. The comparisons are strict, so an earlier
        // position keeps its place on an equal score and equal distance.
        for (std::int64_t position : positions) {
            auto fresh = cut(position, anchor_.length);
            if (!fresh) continue;
            const std::size_t score = sharedCharacters(Unicode::toUTF16(fresh->prefix), storedPrefix, true) +
                                      sharedCharacters(Unicode::toUTF16(fresh->suffix), storedSuffix, false);
            const std::int64_t distance = std::llabs(position - anchor_.location);
            if (!best || score > bestScore || (score == bestScore && distance < bestDistance)) {
                best = position;
                bestScore = score;
                bestDistance = distance;
            }
        }
        return best;
    }

    // The gap between the last characters of the stored prefix and the first of the stored
    // suffix, where both still stand close enough together.
    ReanchorOutcome bridged() const {
        const std::u16string storedPrefix = Unicode::toUTF16(anchor_.prefix);
        const std::u16string storedSuffix = Unicode::toUTF16(anchor_.suffix);
        auto prefixCharacters = characters(storedPrefix);
        auto suffixCharacters = characters(storedSuffix);
        // Without context on both sides there is nothing to bridge between.
        if (prefixCharacters.empty() || suffixCharacters.empty()) return ReanchorOutcome::stale();
        std::u16string head, tail;
        // The head is the last up to 16 clusters of the prefix. The tail is the first up to 16
        // clusters of the suffix.
        for (std::size_t i = prefixCharacters.size() - std::min(bridgeContextCharacters, prefixCharacters.size());
             i < prefixCharacters.size(); ++i) {
            head += prefixCharacters[i];
        }
        for (std::size_t i = 0; i < std::min(bridgeContextCharacters, suffixCharacters.size()); ++i) {
            tail += suffixCharacters[i];
        }
        // The largest gap allowed between head and tail, in UTF-16 units. A stored length of 10
        // allows up to 104.
        const std::int64_t window = 4 * anchor_.length + 64;
        std::vector<std::int64_t> starts = occurrences(text_, head);
        // Each start is moved past the head, so it marks where the selection itself would begin.
        for (auto& start : starts) start += static_cast<std::int64_t>(head.size());
        const std::vector<std::int64_t> ends = occurrences(text_, tail);
        if (starts.empty() || ends.empty()) return ReanchorOutcome::stale();

        std::optional<std::pair<std::int64_t, std::int64_t>> best;
        for (std::int64_t start : starts) {
            // ends comes out of occurrences in ascending order, so lower_bound finds the first
            // tail at or after this start.
            auto end = std::lower_bound(ends.begin(), ends.end(), start);
            if (end == ends.end() || *end - start > window) continue;
            // The start nearest the stored location wins. Because the comparison is strict, the
            // earlier start wins on a tie.
            if (!best || std::llabs(start - anchor_.location) < std::llabs(best->first - anchor_.location)) {
                best = std::pair(start, *end);
            }
        }
        // A tail directly after the head leaves an empty selection, which counts as stale.
        if (!best || best->second <= best->first) return ReanchorOutcome::stale();
        auto fresh = cut(best->first, best->second - best->first);
        if (!fresh) return ReanchorOutcome::stale();
        // The person's selection stays as it was written; only where it stands is new.
        AnnotationAnchor anchor = anchor_;
        anchor.location = fresh->location;
        anchor.length = fresh->length;
        anchor.prefix = std::move(fresh->prefix);
        anchor.suffix = std::move(fresh->suffix);
        anchor.line = fresh->line;
        return ReanchorOutcome::relocated(std::move(anchor));
    }

    // Only a view and references are held, so a Placement must not outlive the text, index and
    // anchor it was built from. Both callers use it within one call.
    std::u16string_view text_;
    const SourceLineIndex& lineIndex_;
    const AnnotationAnchor& anchor_;
    std::u16string quote_;
};

}  // namespace

namespace AnnotationRelocator {

ReanchorOutcome relocate(const AnnotationAnchor& anchor, std::u16string_view text) {
    // Each call builds its own line index. plan builds one and reuses it for all anchors.
    SourceLineIndex lineIndex(text);
    return Placement(text, lineIndex, anchor).plainly();
}

ReanchorPlan plan(const std::vector<Annotation>& annotations, std::u16string_view text) {
    return plan(annotations, text, std::nullopt);
}

ReanchorPlan plan(const std::vector<Annotation>& annotations, std::u16string_view text,
                  const std::optional<MarkdownChangeScript>& script) {
    ReanchorPlan result;
    SourceLineIndex lineIndex(text);
    for (const Annotation& annotation : annotations) {
        const AnnotationAnchor* anchor = annotation.scope.anchor();
        // Annotations already stale, and those whose scope is not a text anchor, get no verdict
        // and stay out of the plan.
        if (!anchor || annotation.state == AnnotationState::stale) continue;
        Placement placement(text, lineIndex, *anchor);
        // With a script the script-led path is used. Without one the plain path is used.
        ReanchorOutcome outcome = script ? placement.following(*script) : placement.plainly();
        if (const AnnotationAnchor* moved = outcome.relocatedAnchor()) {
            // For a repeated identifier, the last relocation replaces the earlier one.
            result.relocated.insert_or_assign(annotation.id, *moved);
        } else if (std::holds_alternative<ReanchorOutcome::Stale>(outcome.value)) {
            result.stale.push_back(annotation.id);
        }
    }
    return result;
}

}  // namespace AnnotationRelocator

}  // namespace lirvex
