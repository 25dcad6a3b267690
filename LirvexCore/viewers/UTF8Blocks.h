#pragma once

// Private to the viewers (and their tests): UTF-8 text read in place, 64 bytes at a time, as the
// delimited-text parser needs it. Each block yields bit masks of the ASCII bytes the parser stops
// at (quote, delimiter, line feed, carriage return) and of the bytes that tell how many UTF-16
// units the block stands for; the block is checked for well-formedness on the way, so that
// counting by masks is exact. Blocks are read in order; a text found ill-formed is reported, and
// the caller reads it again as UTF-16 decoded by the library's rules.

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lirvex::utf8_blocks {

inline constexpr std::int64_t blockBytes = 64;

// Which of the parser's ASCII bytes end a run.
enum Stop : unsigned { stopQuote = 1, stopDelimiter = 2, stopLineFeed = 4, stopCarriageReturn = 8 };

struct Masks {
    std::uint64_t quote = 0;
    std::uint64_t delimiter = 0;
    std::uint64_t lineFeed = 0;
    std::uint64_t carriageReturn = 0;
    std::uint64_t continuation = 0;  // 0x80–0xBF: no unit of their own
    std::uint64_t fourByteLead = 0;  // a surrogate pair: two units

    template <unsigned Stops>
    std::uint64_t stops() const {
        return ((Stops & stopQuote) ? quote : 0) | ((Stops & stopDelimiter) ? delimiter : 0) |
               ((Stops & stopLineFeed) ? lineFeed : 0) | ((Stops & stopCarriageReturn) ? carriageReturn : 0);
    }
};

// Without a processor-specific build the compiler's popcount is a library call; this is inline.
inline int popcount(std::uint64_t bits) {
    bits -= (bits >> 1) & 0x5555555555555555ULL;
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((bits * 0x0101010101010101ULL) >> 56);
}

// UTF-16 units of the `count` bytes in `bits`: one per byte that starts a sequence, two for a
// surrogate pair.
inline std::int64_t unitsIn(std::uint64_t bits, std::int64_t count, std::uint64_t continuation, std::uint64_t fourByteLead) {
    std::int64_t units = count;
    if (continuation & bits) units -= popcount(continuation & bits);
    if (fourByteLead & bits) units += popcount(fourByteLead & bits);
    return units;
}

// Bits [from, to) of a block, 0 <= from <= to <= 64.
inline std::uint64_t bitRange(std::int64_t from, std::int64_t to) {
    const std::uint64_t upTo = to >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
    return upTo & ~((std::uint64_t{1} << from) - 1);
}

// A run of text: where it ends and how many UTF-16 units lie in it.
struct Run {
    std::int64_t end = 0;
    std::int64_t units = 0;
};

class Scanner {
public:
    Scanner(const char* text, std::int64_t size, char delimiter) : text_(text), size_(size), delimiter_(delimiter) {}

    // False once a block read so far was ill-formed; runs are then meaningless.
    bool wellFormed() const { return wellFormed_; }

    // From `from` up to the first byte in [from, to) that is one of `Stops`, or to `to`. Inline
    // always: it is called once per field.
    template <unsigned Stops>
    [[gnu::always_inline]] Run runTo(std::int64_t from, std::int64_t to) {
        Run run{from, 0};
        while (run.end < to) {
            const std::int64_t block = run.end / blockBytes;
            const Masks& m = masks(block);
            const std::int64_t base = block * blockBytes;
            const std::int64_t first = run.end - base;
            const std::int64_t last = std::min(to - base, blockBytes);
            const std::uint64_t range = bitRange(first, last);
            const std::uint64_t hits = m.stops<Stops>() & range;
            const std::int64_t stop = hits ? __builtin_ctzll(hits) : last;
            run.units += unitsIn(range & bitRange(0, stop), stop - first, m.continuation, m.fourByteLead);
            run.end = base + stop;
            if (hits) return run;
        }
        return run;
    }

    // From `from` over as many UTF-16 units as there are up to `units`, stopping before a
    // sequence that would pass it (and never inside one): for cutting a text at a UTF-16 offset.
    Run advance(std::int64_t from, std::int64_t units) {
        Run run{from, 0};
        while (run.end < size_) {
            const std::int64_t block = run.end / blockBytes;
            const Masks& m = masks(block);
            if (!wellFormed_) return run;
            const std::int64_t base = block * blockBytes;
            const std::int64_t blockEnd = std::min(size_ - base, blockBytes);
            const std::uint64_t range = bitRange(run.end - base, blockEnd);
            const std::int64_t inBlock = unitsIn(range, blockEnd - (run.end - base), m.continuation, m.fourByteLead);
            if (run.units + inBlock < units) {
                run.units += inBlock;
                run.end = base + blockEnd;
                continue;
            }
            // Byte by byte within the block: each byte that starts a sequence adds its units.
            for (std::int64_t k = run.end - base; k < blockEnd; ++k) {
                const std::uint64_t bit = std::uint64_t{1} << k;
                if (m.continuation & bit) continue;
                const int step = (m.fourByteLead & bit) ? 2 : 1;
                if (run.units + step > units) {
                    run.end = base + k;
                    return run;
                }
                run.units += step;
            }
            run.end = base + blockEnd;
        }
        return run;
    }

    // The masks of block `block`, read in order: the block last asked for or a later one. Bytes
    // past the end of the text read as NUL.
    const Masks& masks(std::int64_t block) {
        if (block >= checked_) readUpTo(block);
        return current_;
    }

private:

    void readUpTo(std::int64_t block) {
        for (; wellFormed_ && checked_ <= block; ++checked_) read(checked_, current_);
    }

    void read(std::int64_t block, Masks& m) {
        const std::int64_t base = block * blockBytes;
        const char* bytes = text_ + base;
        alignas(16) char padded[blockBytes];
        if (base + blockBytes > size_) {
            // The last, partial block reads as followed by NUL bytes, which stop nothing and leave
            // a sequence cut short by the end of the text ill-formed.
            std::memset(padded, 0, sizeof padded);
            std::memcpy(padded, bytes, static_cast<std::size_t>(size_ - base));
            bytes = padded;
        }
        m = Masks{};
#if defined(__SSE2__)
        __m128i v[4];
        for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
        const auto mask = [&](auto&& test) {
            std::uint64_t bits = 0;
            for (int k = 0; k < 4; ++k) {
                bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(test(v[k])))) << (16 * k);
            }
            return bits;
        };
        const auto equal = [](char c) { return [c](__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }; };
        // Bytes compared as signed values: 0x80 is -128, 0xC0 is -64, 0xE0 is -32, 0xF0 is -16.
        const auto above = [](int value) { return [value](__m128i x) { return _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(value))); }; };
        m.quote = mask(equal('"'));
        m.delimiter = mask(equal(delimiter_));
        m.lineFeed = mask(equal('\n'));
        m.carriageReturn = mask(equal('\r'));
        const std::uint64_t nonASCII = mask([](__m128i x) { return x; });
        if (nonASCII == 0 && pending_ == 0) return;
        m.continuation = mask([](__m128i x) { return _mm_cmplt_epi8(x, _mm_set1_epi8(-64)); });  // 0x80–0xBF
        const std::uint64_t lead = nonASCII & ~m.continuation;
        const std::uint64_t fromE0 = mask(above(-33)) & nonASCII;  // 0xE0–0xFF: three bytes or more
        const std::uint64_t fromF0 = mask(above(-17)) & nonASCII;  // 0xF0–0xFF: four bytes
        m.fourByteLead = fromF0;
        // The continuation bytes the leads require: one after every lead, a second after a lead of
        // three or four bytes, a third after one of four.
        const std::uint64_t required = (lead << 1) | (fromE0 << 2) | (fromF0 << 3) | pending_;
        // Bytes that never occur (0xC0, 0xC1, 0xF5–0xFF) and leads that restrict the byte after
        // them (0xE0, 0xED, 0xF0, 0xF4) are rare: one test of all four vectors for either.
        __m128i never = _mm_setzero_si128();
        __m128i restricting = _mm_setzero_si128();
        for (const __m128i& x : v) {
            never = _mm_or_si128(never, _mm_or_si128(_mm_or_si128(equal(static_cast<char>(0xC0))(x), equal(static_cast<char>(0xC1))(x)),
                                                     _mm_and_si128(above(-12)(x), _mm_cmplt_epi8(x, _mm_setzero_si128()))));
            restricting = _mm_or_si128(restricting, _mm_or_si128(_mm_or_si128(equal(static_cast<char>(0xE0))(x), equal(static_cast<char>(0xED))(x)),
                                                                 _mm_or_si128(equal(static_cast<char>(0xF0))(x), equal(static_cast<char>(0xF4))(x))));
        }
        std::uint64_t forbidden = 0;
        std::uint64_t e0 = 0, ed = 0, f0 = 0, f4 = 0;
        if (_mm_movemask_epi8(restricting) != 0 || (restrictE0_ | restrictED_ | restrictF0_ | restrictF4_) != 0) {
            // The second bytes that would make an overlong form, a surrogate or a code point past
            // U+10FFFF.
            const std::uint64_t below90 = mask([](__m128i x) { return _mm_cmplt_epi8(x, _mm_set1_epi8(-112)); });  // 0x80–0x8F
            const std::uint64_t belowA0 = mask([](__m128i x) { return _mm_cmplt_epi8(x, _mm_set1_epi8(-96)); });   // 0x80–0x9F
            e0 = mask(equal(static_cast<char>(0xE0)));
            ed = mask(equal(static_cast<char>(0xED)));
            f0 = mask(equal(static_cast<char>(0xF0)));
            f4 = mask(equal(static_cast<char>(0xF4)));
            forbidden = ((e0 << 1 | restrictE0_) & belowA0) | ((ed << 1 | restrictED_) & m.continuation & ~belowA0) |
                        ((f0 << 1 | restrictF0_) & below90) | ((f4 << 1 | restrictF4_) & m.continuation & ~below90);
        }
        if (required != m.continuation || _mm_movemask_epi8(never) != 0 || forbidden != 0) wellFormed_ = false;
        pending_ = (lead >> 63) | (fromE0 >> 62) | (fromF0 >> 61);
        restrictE0_ = e0 >> 63;
        restrictED_ = ed >> 63;
        restrictF0_ = f0 >> 63;
        restrictF4_ = f4 >> 63;
        // A sequence still open at the end of the text is cut short.
        if (base + blockBytes >= size_ && pending_ != 0) wellFormed_ = false;
#else
        std::uint64_t nonASCII = 0;
        for (int k = 0; k < blockBytes; ++k) {
            const auto c = static_cast<unsigned char>(bytes[k]);
            const std::uint64_t bit = std::uint64_t{1} << k;
            if (c == '"') m.quote |= bit;
            if (c == static_cast<unsigned char>(delimiter_)) m.delimiter |= bit;
            if (c == '\n') m.lineFeed |= bit;
            if (c == '\r') m.carriageReturn |= bit;
            if (c >= 0x80) nonASCII |= bit;
        }
        // Without vector instructions any non-ASCII text is read as UTF-16.
        if (nonASCII != 0) wellFormed_ = false;
#endif
    }

    const char* text_;
    std::int64_t size_;
    char delimiter_;
    bool wellFormed_ = true;
    std::int64_t checked_ = 0;  // blocks read so far
    Masks current_;
    // Carried from the block before: continuation bytes still required at bit 0, 1 and 2, and
    // second bytes restricted by a lead in its last byte.
    std::uint64_t pending_ = 0;
    std::uint64_t restrictE0_ = 0;
    std::uint64_t restrictED_ = 0;
    std::uint64_t restrictF0_ = 0;
    std::uint64_t restrictF4_ = 0;
};

}  // namespace lirvex::utf8_blocks
