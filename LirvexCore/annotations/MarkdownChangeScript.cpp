#include "LirvexCore/annotations/MarkdownChangeScript.h"

#include "LirvexCore/foundation/Unicode.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

namespace lirvex {
namespace {

using Range = MarkdownChangeScript::Range;

struct Line {
    // The line's text in canonical composition, terminator included; lines are equal when these
    // are. Points into the source text when it is already composed.
    std::u16string_view key;
    std::uint64_t hash = 0;
    std::int64_t utf16Offset = 0;
    std::int64_t utf16Length = 0;
    // Equal lines of both texts share one number.
    std::uint32_t id = 0;

    std::int64_t end() const { return utf16Offset + utf16Length; }
    bool operator==(const Line& other) const { return id == other.id; }
};

struct Match {
    std::size_t old;
    std::size_t next;  // index of the new line
};

// Mixes one 64-bit word into a line's running hash (a multiply-rotate step: cheap, and spreads
// every input bit; equal hashes are always confirmed by comparing the keys).
inline std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
    return (hash << 31) | (hash >> 33);
}

inline std::uint64_t finish(std::uint64_t hash, std::size_t length) {
    hash ^= length;
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9ull;
    return hash ^ (hash >> 32);
}

std::uint64_t hashUnits(std::u16string_view units) {
    std::uint64_t hash = 0;
    std::size_t i = 0;
    for (; i + 4 <= units.size(); i += 4) {
        std::uint64_t word;
        std::memcpy(&word, units.data() + i, sizeof word);
        hash = mix(hash, word);
    }
    for (; i < units.size(); ++i) hash = mix(hash, units[i]);
    return finish(hash, units.size());
}

// Every 16-bit lane of the word that equals the line feed has its top bit set in the result.
inline std::uint64_t lineFeedLanes(std::uint64_t word) {
    constexpr std::uint64_t feeds = 0x000A000A000A000Aull, ones = 0x0001000100010001ull, tops = 0x8000800080008000ull;
    const std::uint64_t x = word ^ feeds;
    return (x - ones) & ~x & tops;
}

// The lines of a text; a line ends after each line feed (a carriage return followed by a line
// feed ends one too, a lone carriage return does not). Composed keys that differ from the source
// live in `storage`, whose elements never move. One pass over the units finds the line feed,
// hashes the line and notes whether any unit could take part in composition.
std::vector<Line> splitLines(std::u16string_view text, std::deque<std::u16string>& storage) {
    std::vector<Line> lines;
    lines.reserve(text.size() / 40 + 1);
    const char16_t* units = text.data();
    const std::size_t size = text.size();
    std::size_t start = 0;
    while (start < size) {
        std::uint64_t hash = 0;
        std::uint64_t highBits = 0;  // the units' bits above the Latin range, ORed together
        std::size_t i = start;
        std::size_t end = size;
        for (; i + 4 <= size; i += 4) {
            std::uint64_t word;
            std::memcpy(&word, units + i, sizeof word);
            if (lineFeedLanes(word) != 0) break;
            highBits |= word;
            hash = mix(hash, word);
        }
        const std::size_t wordsHashed = i;
        for (; i < size; ++i) {
            highBits |= units[i];
            if (units[i] == u'\n') {
                end = i + 1;
                break;
            }
        }
        // Below U+0300 nothing decomposes or composes with its neighbour; a unit above U+00FF
        // sends the line to the exact test.
        std::u16string_view slice = text.substr(start, end - start);
        Line line;
        line.key = slice;
        if ((highBits & 0xFF00FF00FF00FF00ull) != 0 &&
            std::any_of(slice.begin(), slice.end(), [](char16_t unit) { return unit >= 0x300; }) &&
            !Unicode::isNFC(slice)) {
            line.key = storage.emplace_back(Unicode::nfc(slice));
            line.hash = hashUnits(line.key);
        } else {
            // Finish exactly as hashUnits would over the same units: the rest of the whole words,
            // then the last units one by one.
            std::size_t k = wordsHashed;
            for (; k + 4 <= end; k += 4) {
                std::uint64_t word;
                std::memcpy(&word, units + k, sizeof word);
                hash = mix(hash, word);
            }
            for (; k < end; ++k) hash = mix(hash, units[k]);
            line.hash = finish(hash, end - start);
        }
        line.utf16Offset = static_cast<std::int64_t>(start);
        line.utf16Length = static_cast<std::int64_t>(end - start);
        lines.push_back(line);
        start = end;
    }
    return lines;
}

// Numbers the distinct lines of both texts (an open-addressing table over the precomputed
// hashes); returns how many there are. A slot is eight bytes, the upper half of the line's hash
// beside the line's place, so probing stays in one small array and the lines themselves are read
// only when the halves agree.
std::uint32_t numberLines(std::vector<Line>& oldLines, std::vector<Line>& newLines) {
    const std::size_t total = oldLines.size() + newLines.size();
    std::size_t capacity = 16;
    while (capacity < total + total / 2) capacity *= 2;
    constexpr std::uint64_t empty = ~std::uint64_t{0};
    std::vector<std::uint64_t> slots(capacity, empty);
    auto lineAt = [&](std::uint32_t place) -> Line& {
        return place < oldLines.size() ? oldLines[place] : newLines[place - oldLines.size()];
    };
    std::uint32_t count = 0;
    std::uint32_t place = 0;
    for (auto* lines : {&oldLines, &newLines}) {
        for (Line& line : *lines) {
            const std::uint64_t tag = line.hash & 0xFFFFFFFF00000000ull;
            std::size_t slot = line.hash & (capacity - 1);
            for (;; slot = (slot + 1) & (capacity - 1)) {
                const std::uint64_t entry = slots[slot];
                if (entry == empty) {
                    line.id = count++;
                    slots[slot] = tag | place;
                    break;
                }
                if ((entry & 0xFFFFFFFF00000000ull) == tag) {
                    const Line& other = lineAt(static_cast<std::uint32_t>(entry));
                    if (other.hash == line.hash && other.key == line.key) {
                        line.id = other.id;
                        break;
                    }
                }
            }
            ++place;
        }
    }
    return count;
}

// A half-open run of lines of one side.
struct Slice {
    std::size_t begin;
    std::size_t end;
    bool empty() const { return begin >= end; }
};

class LineMatcher {
public:
    LineMatcher(const std::vector<Line>& oldLines, const std::vector<Line>& newLines, std::uint32_t distinctLines,
                const std::optional<Deadline>& deadline)
        : old_(oldLines), new_(newLines), deadline_(deadline), counts_(distinctLines) {}

    std::vector<Match> matches;

    bool match(Slice a, Slice b, int depth) {
        if (depth >= MarkdownChangeScript::maximumDepth) return false;
        if (deadline_ && deadline_->hasPassed()) return false;

        while (!a.empty() && !b.empty() && old_[a.begin] == new_[b.begin]) {
            matches.push_back({a.begin++, b.begin++});
        }
        if (a.empty() || b.empty()) return true;
        while (!a.empty() && !b.empty() && old_[a.end - 1] == new_[b.end - 1]) {
            matches.push_back({--a.end, --b.end});
            if (a.empty() || b.empty()) return true;
        }

        std::vector<Match> pairs = uniquePairs(a, b);
        if (pairs.empty()) return true;
        std::vector<Match> chain = longestIncreasingRun(pairs);

        Slice restA = a, restB = b;
        for (const Match& pair : chain) {
            if (!match({restA.begin, pair.old}, {restB.begin, pair.next}, depth + 1)) return false;
            matches.push_back(pair);
            restA.begin = pair.old + 1;
            restB.begin = pair.next + 1;
        }
        return match(restA, restB, depth + 1);
    }

private:
    struct Occurrences {
        std::uint32_t inOld = 0;
        std::uint32_t inNew = 0;
        std::size_t newIndex = 0;
    };

    // The (old, new) pairs of lines that occur exactly once in each slice, in old order. The
    // counters of the lines touched are cleared again before returning.
    std::vector<Match> uniquePairs(Slice a, Slice b) {
        for (std::size_t i = a.begin; i < a.end; ++i) ++counts_[old_[i].id].inOld;
        for (std::size_t j = b.begin; j < b.end; ++j) {
            auto& entry = counts_[new_[j].id];
            ++entry.inNew;
            entry.newIndex = j;
        }
        std::vector<Match> pairs;
        for (std::size_t i = a.begin; i < a.end; ++i) {
            const auto& entry = counts_[old_[i].id];
            if (entry.inOld == 1 && entry.inNew == 1) pairs.push_back({i, entry.newIndex});
        }
        for (std::size_t i = a.begin; i < a.end; ++i) counts_[old_[i].id] = {};
        for (std::size_t j = b.begin; j < b.end; ++j) counts_[new_[j].id] = {};
        return pairs;
    }

    // Patience piles: the longest subsequence of pairs whose new indices increase.
    static std::vector<Match> longestIncreasingRun(const std::vector<Match>& pairs) {
        std::vector<std::size_t> tops;  // index into pairs of each pile's top
        std::vector<std::ptrdiff_t> predecessor(pairs.size(), -1);
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            auto pile = std::lower_bound(tops.begin(), tops.end(), pairs[k].next,
                                         [&](std::size_t top, std::size_t value) { return pairs[top].next < value; });
            if (pile != tops.begin()) predecessor[k] = static_cast<std::ptrdiff_t>(*(pile - 1));
            if (pile == tops.end()) {
                tops.push_back(k);
            } else {
                *pile = k;
            }
        }
        std::vector<Match> chain;
        for (auto k = static_cast<std::ptrdiff_t>(tops.back()); k >= 0; k = predecessor[static_cast<std::size_t>(k)]) {
            chain.push_back(pairs[static_cast<std::size_t>(k)]);
        }
        std::reverse(chain.begin(), chain.end());
        return chain;
    }

    const std::vector<Line>& old_;
    const std::vector<Line>& new_;
    const std::optional<Deadline>& deadline_;
    std::vector<Occurrences> counts_;  // by line number
};

// The UTF-16 span of the middle lines a … b−1 (indices relative to the middle starting at `first`
// with `count` lines). An empty middle sits where it would start.
Range span(const std::vector<Line>& lines, std::size_t first, std::size_t count, std::size_t a, std::size_t b) {
    if (count == 0) {
        std::int64_t at = first == 0 ? 0 : lines[first - 1].end();
        return {at, 0};
    }
    std::int64_t start = a >= count ? lines[first + count - 1].end() : lines[first + a].utf16Offset;
    std::int64_t end = b > a ? lines[first + std::min(b, count) - 1].end() : start;
    return {start, std::max<std::int64_t>(end - start, 0)};
}

}  // namespace

std::optional<MarkdownChangeScript> MarkdownChangeScript::compute(std::u16string_view oldText,
                                                                  std::u16string_view newText,
                                                                  const std::optional<Deadline>& deadline) {
    if (oldText == newText) return MarkdownChangeScript{};
    std::deque<std::u16string> storage;
    std::vector<Line> oldLines = splitLines(oldText, storage);
    std::vector<Line> newLines = splitLines(newText, storage);
    const std::uint32_t distinctLines = numberLines(oldLines, newLines);
    // Composition never reaches across a line feed, so the texts are canonically equivalent
    // exactly when their lines are, one by one.
    if (oldLines == newLines) return MarkdownChangeScript{};

    std::size_t leading = 0;
    while (leading < oldLines.size() && leading < newLines.size() && oldLines[leading] == newLines[leading]) ++leading;
    std::size_t trailing = 0;
    while (trailing < oldLines.size() - leading && trailing < newLines.size() - leading &&
           oldLines[oldLines.size() - 1 - trailing] == newLines[newLines.size() - 1 - trailing]) {
        ++trailing;
    }
    const std::size_t oldCount = oldLines.size() - leading - trailing;
    const std::size_t newCount = newLines.size() - leading - trailing;

    LineMatcher matcher(oldLines, newLines, distinctLines, deadline);
    if (!matcher.match({leading, leading + oldCount}, {leading, leading + newCount}, 0)) return std::nullopt;
    std::vector<Match>& matches = matcher.matches;
    std::sort(matches.begin(), matches.end(), [](const Match& x, const Match& y) { return x.old < y.old; });

    MarkdownChangeScript script;
    auto emit = [&](std::size_t m, std::size_t i, std::size_t n, std::size_t j) {
        script.edits.push_back({span(oldLines, leading, oldCount, m, i), span(newLines, leading, newCount, n, j)});
    };
    std::size_t m = 0, n = 0;
    for (const Match& match : matches) {
        const std::size_t i = match.old - leading, j = match.next - leading;
        if (m < i || n < j) emit(m, i, n, j);
        m = i + 1;
        n = j + 1;
    }
    if (m < oldCount || n < newCount) emit(m, oldCount, n, newCount);
    return script;
}

MarkdownChangeScript::RangeTranslation MarkdownChangeScript::translate(Range range) const {
    std::int64_t shift = 0;
    for (const Edit& edit : edits) {
        if (range.location >= edit.oldRange.end()) {
            shift += edit.newRange.length - edit.oldRange.length;
            continue;
        }
        if (edit.oldRange.location < range.end()) return Rewritten{};
        break;
    }
    return Shifted{{range.location + shift, range.length}};
}

std::optional<MarkdownChangeScript::Range> MarkdownChangeScript::rewriteWindow(Range range) const {
    std::optional<std::int64_t> low, high;
    for (const Edit& edit : edits) {
        if (edit.oldRange.end() <= range.location) continue;
        if (edit.oldRange.location >= range.end()) break;
        low = std::min(low.value_or(edit.newRange.location), edit.newRange.location);
        high = std::max(high.value_or(edit.newRange.end()), edit.newRange.end());
    }
    if (!low) return std::nullopt;
    return Range{*low, *high - *low};
}

std::int64_t MarkdownChangeScript::translateOffset(std::int64_t offset) const {
    std::int64_t shift = 0;
    for (const Edit& edit : edits) {
        if (offset < edit.oldRange.end()) {
            if (edit.oldRange.location >= offset) break;
            return edit.oldRange.location + shift;
        }
        if (edit.oldRange.length == 0 && edit.oldRange.location == offset) break;
        shift += edit.newRange.length - edit.oldRange.length;
    }
    return offset + shift;
}

}  // namespace lirvex
