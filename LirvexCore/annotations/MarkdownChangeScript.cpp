#include "LirvexCore/annotations/MarkdownChangeScript.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/HugePages.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

namespace lirvex {
namespace {

using Range = MarkdownChangeScript::Range;

// The lines of one text: where each starts, and its number (equal lines of both texts share one).
// Twelve bytes a line, so that a text of a million lines stays in few pages.
struct Lines {
    std::vector<std::int64_t> starts;  // one more than there are lines: the last is the text's length
    std::vector<std::uint32_t> ids;

    std::size_t size() const { return ids.size(); }
    std::int64_t start(std::size_t line) const { return starts[line]; }
    std::int64_t end(std::size_t line) const { return starts[line + 1]; }
};

constexpr std::uint32_t noLine = ~std::uint32_t{0};

// Room for `count` elements of a vector about to be filled, on huge pages where the system offers
// them: a million-line text fills tens of MiB here.
template <typename T>
void reserveFresh(std::vector<T>& vector, std::size_t count) {
    vector.reserve(count);
    HugePages::advise(vector.data(), count * sizeof(T));
}

template <typename T>
void assignFresh(std::vector<T>& vector, std::size_t count, const T& value) {
    reserveFresh(vector, count);
    vector.assign(count, value);
}

struct Match {
    std::uint32_t old;
    std::uint32_t next;  // index of the new line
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

// Numbers distinct lines (keys) in the order they are first seen: an open-addressing table whose
// eight-byte slots hold the upper half of the key's hash beside its number, so probing stays in
// one small array and a key is compared only when the halves agree. Lookups go through a short
// queue: each key's slot is fetched from memory while the next lines are split, and probed only
// when the queue is full, so the misses of many lookups overlap instead of following each other.
class LineNumbering {
public:
    explicit LineNumbering(std::size_t expectedKeys) {
        std::size_t capacity = 16;
        while (capacity < expectedKeys + expectedKeys / 2) capacity *= 2;
        assignFresh(slots_, capacity, empty);
        mask_ = capacity - 1;
        reserveFresh(keys_, expectedKeys);
    }

    // The key's number is written to `ids[line]` at the latest when `drain` is called; `ids` must
    // stay the same vector (it may grow) until then.
    void add(std::u16string_view key, std::uint64_t hash, std::vector<std::uint32_t>& ids, std::size_t line) {
        if (pendingCount_ == queueLength) {
            resolve(pending_[pendingHead_]);
            pendingHead_ = (pendingHead_ + 1) % queueLength;
            --pendingCount_;
        }
        __builtin_prefetch(&slots_[hash & mask_]);
        pending_[(pendingHead_ + pendingCount_) % queueLength] = {key, hash, &ids, line};
        ++pendingCount_;
    }

    void drain() {
        for (; pendingCount_ > 0; --pendingCount_) {
            resolve(pending_[pendingHead_]);
            pendingHead_ = (pendingHead_ + 1) % queueLength;
        }
    }

    std::uint32_t count() const { return static_cast<std::uint32_t>(keys_.size()); }

private:
    struct Key {
        std::u16string_view text;
        std::uint64_t hash;
    };
    struct Pending {
        std::u16string_view text;
        std::uint64_t hash;
        std::vector<std::uint32_t>* ids;
        std::size_t line;
    };
    static constexpr std::uint64_t empty = ~std::uint64_t{0};
    static constexpr std::uint64_t tagBits = 0xFFFFFFFF00000000ull;
    static constexpr std::size_t queueLength = 16;

    void resolve(const Pending& line) {
        const std::uint64_t tag = line.hash & tagBits;
        for (std::size_t slot = line.hash & mask_;; slot = (slot + 1) & mask_) {
            const std::uint64_t entry = slots_[slot];
            if (entry == empty) {
                const auto number = static_cast<std::uint32_t>(keys_.size());
                keys_.push_back({line.text, line.hash});
                slots_[slot] = tag | number;
                (*line.ids)[line.line] = number;
                if (keys_.size() * 3 > slots_.size() * 2) grow();
                return;
            }
            if ((entry & tagBits) == tag) {
                const Key& other = keys_[static_cast<std::uint32_t>(entry)];
                if (other.hash == line.hash && other.text == line.text) {
                    (*line.ids)[line.line] = static_cast<std::uint32_t>(entry);
                    return;
                }
            }
        }
    }

    void grow() {
        std::vector<std::uint64_t> larger;
        assignFresh(larger, slots_.size() * 2, empty);
        slots_ = std::move(larger);
        mask_ = slots_.size() - 1;
        for (std::uint32_t number = 0; number < keys_.size(); ++number) {
            std::size_t slot = keys_[number].hash & mask_;
            while (slots_[slot] != empty) slot = (slot + 1) & mask_;
            slots_[slot] = (keys_[number].hash & tagBits) | number;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    std::vector<Key> keys_;  // by number
    Pending pending_[queueLength];
    std::size_t pendingHead_ = 0;
    std::size_t pendingCount_ = 0;
};

// Splits a text into lines and numbers them; a line ends after each line feed (a carriage return
// followed by a line feed ends one too, a lone carriage return does not). Lines are equal when
// their canonical compositions are; composed keys that differ from the source live in `storage`,
// whose elements never move. One pass over the units finds the line feed, hashes the line and
// notes whether any unit could take part in composition.
Lines splitLines(std::u16string_view text, LineNumbering& numbering, std::deque<std::u16string>& storage) {
    Lines lines;
    reserveFresh(lines.starts, text.size() / 40 + 2);
    reserveFresh(lines.ids, text.size() / 40 + 1);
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
        // Below U+0300 nothing decomposes or composes with its neighbour, nor does a unified CJK
        // ideograph; a unit above U+00FF sends the line to a closer look, any other unit to the
        // exact test.
        std::u16string_view key = text.substr(start, end - start);
        if ((highBits & 0xFF00FF00FF00FF00ull) != 0 &&
            std::any_of(key.begin(), key.end(),
                        [](char16_t unit) { return unit >= 0x300 && (unit < 0x4E00 || unit > 0x9FFF); }) &&
            !Unicode::isNFC(key)) {
            key = storage.emplace_back(Unicode::nfc(key));
            hash = hashUnits(key);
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
            hash = finish(hash, end - start);
        }
        lines.starts.push_back(static_cast<std::int64_t>(start));
        lines.ids.push_back(0);
        numbering.add(key, hash, lines.ids, lines.ids.size() - 1);
        start = end;
    }
    lines.starts.push_back(static_cast<std::int64_t>(size));
    numbering.drain();
    return lines;
}

// A half-open run of lines of one side.
struct Slice {
    std::size_t begin;
    std::size_t end;
    bool empty() const { return begin >= end; }
};

class LineMatcher {
public:
    // Matches are recorded for the old lines from `first` on, `count` of them.
    LineMatcher(const Lines& oldLines, const Lines& newLines, std::uint32_t distinctLines, std::size_t first,
                std::size_t count, const std::optional<Deadline>& deadline)
        : old_(oldLines.ids), new_(newLines.ids), deadline_(deadline), first_(first) {
        assignFresh(counts_, distinctLines, Occurrences{});
        assignFresh(partners_, count, noLine);
    }

    // For each old line of the run, the new line it was matched with, or `noLine`.
    const std::vector<std::uint32_t>& partners() const { return partners_; }

    bool match(Slice a, Slice b, int depth) {
        if (depth >= MarkdownChangeScript::maximumDepth) return false;
        // Deeper levels look at the clock only where they have real work to do.
        if (depth == 0 && deadlinePassed()) return false;

        while (!a.empty() && !b.empty() && old_[a.begin] == new_[b.begin]) pair(a.begin++, b.begin++);
        if (a.empty() || b.empty()) return true;
        while (!a.empty() && !b.empty() && old_[a.end - 1] == new_[b.end - 1]) {
            pair(--a.end, --b.end);
            if (a.empty() || b.empty()) return true;
        }
        if (depth > 0 && deadlinePassed()) return false;

        std::vector<Match> pairs = uniquePairs(a, b);
        if (pairs.empty()) return true;
        std::vector<Match> chain = longestIncreasingRun(pairs);
        pairs = {};

        Slice restA = a, restB = b;
        for (const Match& anchor : chain) {
            if (!match({restA.begin, anchor.old}, {restB.begin, anchor.next}, depth + 1)) return false;
            pair(anchor.old, anchor.next);
            restA.begin = anchor.old + 1;
            restB.begin = anchor.next + 1;
        }
        return match(restA, restB, depth + 1);
    }

private:
    // How often a line occurs in each slice, counted up to two (only "once" matters).
    struct Occurrences {
        std::uint32_t newIndex = 0;
        std::uint16_t inOld = 0;
        std::uint16_t inNew = 0;
    };

    bool deadlinePassed() const { return deadline_ && deadline_->hasPassed(); }

    void pair(std::size_t old, std::size_t next) { partners_[old - first_] = static_cast<std::uint32_t>(next); }

    // The (old, new) pairs of lines that occur exactly once in each slice, in old order. The
    // counters of the lines touched are cleared again before returning.
    std::vector<Match> uniquePairs(Slice a, Slice b) {
        for (std::size_t i = a.begin; i < a.end; ++i) {
            auto& entry = counts_[old_[i]];
            entry.inOld += entry.inOld < 2;
        }
        for (std::size_t j = b.begin; j < b.end; ++j) {
            auto& entry = counts_[new_[j]];
            entry.inNew += entry.inNew < 2;
            entry.newIndex = static_cast<std::uint32_t>(j);
        }
        std::vector<Match> pairs;
        reserveFresh(pairs, std::min(a.end - a.begin, b.end - b.begin));
        for (std::size_t i = a.begin; i < a.end; ++i) {
            const auto& entry = counts_[old_[i]];
            if (entry.inOld == 1 && entry.inNew == 1) pairs.push_back({static_cast<std::uint32_t>(i), entry.newIndex});
        }
        for (std::size_t i = a.begin; i < a.end; ++i) counts_[old_[i]] = {};
        for (std::size_t j = b.begin; j < b.end; ++j) counts_[new_[j]] = {};
        return pairs;
    }

    // Patience piles: the longest subsequence of pairs whose new indices increase. Pairs mostly
    // arrive in increasing order already, so a pair that goes on a new pile skips the search.
    static std::vector<Match> longestIncreasingRun(const std::vector<Match>& pairs) {
        std::vector<std::uint32_t> tops;  // index into pairs of each pile's top
        reserveFresh(tops, pairs.size());
        std::vector<std::uint32_t> predecessor;
        assignFresh(predecessor, pairs.size(), noLine);
        for (std::uint32_t k = 0; k < pairs.size(); ++k) {
            const std::uint32_t value = pairs[k].next;
            if (tops.empty() || pairs[tops.back()].next < value) {
                if (!tops.empty()) predecessor[k] = tops.back();
                tops.push_back(k);
                continue;
            }
            auto pile = std::lower_bound(tops.begin(), tops.end(), value,
                                         [&](std::uint32_t top, std::uint32_t v) { return pairs[top].next < v; });
            if (pile != tops.begin()) predecessor[k] = *(pile - 1);
            *pile = k;
        }
        std::vector<Match> chain;
        reserveFresh(chain, tops.size());
        for (std::uint32_t k = tops.back(); k != noLine; k = predecessor[k]) chain.push_back(pairs[k]);
        std::reverse(chain.begin(), chain.end());
        return chain;
    }

    const std::vector<std::uint32_t>& old_;
    const std::vector<std::uint32_t>& new_;
    const std::optional<Deadline>& deadline_;
    std::vector<Occurrences> counts_;  // by line number
    std::size_t first_;
    std::vector<std::uint32_t> partners_;
};

// The UTF-16 span of the middle lines a … b−1 (indices relative to the middle starting at `first`
// with `count` lines). An empty middle sits where it would start.
Range span(const Lines& lines, std::size_t first, std::size_t count, std::size_t a, std::size_t b) {
    if (count == 0) {
        std::int64_t at = first == 0 ? 0 : lines.end(first - 1);
        return {at, 0};
    }
    std::int64_t start = a >= count ? lines.end(first + count - 1) : lines.start(first + a);
    std::int64_t end = b > a ? lines.end(first + std::min(b, count) - 1) : start;
    return {start, std::max<std::int64_t>(end - start, 0)};
}

}  // namespace

std::optional<MarkdownChangeScript> MarkdownChangeScript::compute(std::u16string_view oldText,
                                                                  std::u16string_view newText,
                                                                  const std::optional<Deadline>& deadline) {
    if (oldText == newText) return MarkdownChangeScript{};
    std::deque<std::u16string> storage;
    // Most lines of the new text are lines of the old one, so the old text's size estimates how
    // many distinct lines there are; the table grows past it when needed.
    LineNumbering numbering(oldText.size() / 32);
    const Lines oldLines = splitLines(oldText, numbering, storage);
    const Lines newLines = splitLines(newText, numbering, storage);
    // Composition never reaches across a line feed, so the texts are canonically equivalent
    // exactly when their lines are, one by one.
    if (oldLines.ids == newLines.ids) return MarkdownChangeScript{};

    const std::vector<std::uint32_t>& oldIds = oldLines.ids;
    const std::vector<std::uint32_t>& newIds = newLines.ids;
    std::size_t leading = 0;
    while (leading < oldIds.size() && leading < newIds.size() && oldIds[leading] == newIds[leading]) ++leading;
    std::size_t trailing = 0;
    while (trailing < oldIds.size() - leading && trailing < newIds.size() - leading &&
           oldIds[oldIds.size() - 1 - trailing] == newIds[newIds.size() - 1 - trailing]) {
        ++trailing;
    }
    const std::size_t oldCount = oldIds.size() - leading - trailing;
    const std::size_t newCount = newIds.size() - leading - trailing;

    LineMatcher matcher(oldLines, newLines, numbering.count(), leading, oldCount, deadline);
    if (!matcher.match({leading, leading + oldCount}, {leading, leading + newCount}, 0)) return std::nullopt;

    MarkdownChangeScript script;
    auto emit = [&](std::size_t m, std::size_t i, std::size_t n, std::size_t j) {
        script.edits.push_back({span(oldLines, leading, oldCount, m, i), span(newLines, leading, newCount, n, j)});
    };
    std::size_t m = 0, n = 0;
    const std::vector<std::uint32_t>& partners = matcher.partners();
    for (std::size_t i = 0; i < oldCount; ++i) {
        if (partners[i] == noLine) continue;
        const std::size_t j = partners[i] - leading;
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
