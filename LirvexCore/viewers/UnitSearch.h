#pragma once

// Private to the viewers: finding the next unit of interest (a delimiter, a quote, a line break,
// a bracket) in UTF-16 text. Ordinary content is most of any file the viewers read, so it is passed
// sixteen units per step where the processor allows, one comparison per wanted unit.

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lirvex::unit_search {

inline constexpr std::int64_t blockUnits = 16;

#if defined(__SSE2__)
// Lanes of 0xFFFF where the unit equals one of `wanted`.
template <typename... Wanted>
inline __m128i laneHits(__m128i units, Wanted... wanted) {
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi16(units, _mm_set1_epi16(static_cast<short>(wanted))))), ...);
    return hits;
}

inline __m128i loadUnits(const char16_t* units) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(units)); }

// One mask bit per unit of two lane-hit vectors (each hit 0xFFFF packs to one 0xFF byte).
inline unsigned blockMask(__m128i lowHits, __m128i highHits) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lowHits, highHits)));
}

// Bit k set when units[k] (k < 16) equals one of `wanted`.
template <typename... Wanted>
inline unsigned blockHits(const char16_t* units, Wanted... wanted) {
    return blockMask(laneHits(loadUnits(units), wanted...), laneHits(loadUnits(units + 8), wanted...));
}
#endif

template <typename... Wanted>
inline bool isOneOf(char16_t unit, Wanted... wanted) {
    return ((unit == static_cast<char16_t>(wanted)) || ...);
}

// The first offset in [from, to) whose unit equals one of `wanted`, or `to`.
template <typename... Wanted>
inline std::int64_t findFirstOf(const char16_t* units, std::int64_t from, std::int64_t to, Wanted... wanted) {
#if defined(__SSE2__)
    for (; from + blockUnits <= to; from += blockUnits) {
        if (const unsigned hits = blockHits(units + from, wanted...)) return from + __builtin_ctz(hits);
    }
#endif
    while (from < to && !isOneOf(units[from], wanted...)) ++from;
    return from;
}

// How many units in [from, to) equal one of `wanted`.
template <typename... Wanted>
inline std::int64_t count(const char16_t* units, std::int64_t from, std::int64_t to, Wanted... wanted) {
    std::int64_t total = 0;
#if defined(__SSE2__)
    // Each hit lane is -1, so subtracting hits counts them per lane; the lanes are summed before
    // they could overflow.
    while (from + 8 <= to) {
        __m128i lanes = _mm_setzero_si128();
        const std::int64_t stop = std::min(to, from + 8 * 32'767);
        for (; from + 8 <= stop; from += 8) lanes = _mm_sub_epi16(lanes, laneHits(loadUnits(units + from), wanted...));
        alignas(16) std::uint16_t sums[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), lanes);
        for (const std::uint16_t sum : sums) total += sum;
    }
#endif
    for (; from < to; ++from) total += isOneOf(units[from], wanted...);
    return total;
}

// The first offset in [from, to) whose unit is below `floor` or equals one of `wanted`, or `to`.
template <typename... Wanted>
inline std::int64_t findBelowOrOneOf(const char16_t* units, std::int64_t from, std::int64_t to, char16_t floor,
                                     Wanted... wanted) {
#if defined(__SSE2__)
    if (floor > 0) {
        // unit < floor exactly when unit saturated-minus (floor - 1) is zero.
        const __m128i ceiling = _mm_set1_epi16(static_cast<short>(floor - 1));
        const __m128i zero = _mm_setzero_si128();
        for (; from + blockUnits <= to; from += blockUnits) {
            const __m128i low = loadUnits(units + from);
            const __m128i high = loadUnits(units + from + 8);
            const unsigned hits =
                blockMask(_mm_or_si128(laneHits(low, wanted...), _mm_cmpeq_epi16(_mm_subs_epu16(low, ceiling), zero)),
                          _mm_or_si128(laneHits(high, wanted...), _mm_cmpeq_epi16(_mm_subs_epu16(high, ceiling), zero)));
            if (hits != 0) return from + __builtin_ctz(hits);
        }
    }
#endif
    while (from < to && units[from] >= floor && !isOneOf(units[from], wanted...)) ++from;
    return from;
}

}  // namespace lirvex::unit_search
