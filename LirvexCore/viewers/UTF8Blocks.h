#pragma once

// Private to the viewers (and their tests): UTF-8 text read in place, 64 bytes at a time, as the
// delimited-text parser needs it. Each block yields bit masks of the ASCII bytes the parser stops
// at (quote, delimiter, line feed, carriage return) and of the bytes that tell how many UTF-16
// units the block stands for; the block is checked for well-formedness on the way, so that
// counting by masks is exact. Blocks are read in order; a text found ill-formed is reported, and
// the caller reads it again as UTF-16 decoded by the library's rules. Bytes are sorted with AVX2
// where the processor has it (chosen at run time; only those functions are compiled for it), with
// SSE2 on other x86-64 processors, and one by one elsewhere.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lirvex::utf8_blocks {

inline constexpr std::int64_t blockBytes = 64;
inline constexpr std::int64_t prefetchDistance = 1024;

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

// Code compiled for processors that count bits in one instruction (with [[gnu::target("popcnt")]])
// counts with `countBits<true>`; elsewhere the compiler's own count would be a library call.
template <bool Instruction>
[[gnu::always_inline]] inline int countBits(std::uint64_t bits) {
    if constexpr (Instruction) {
        return __builtin_popcountll(bits);
    } else {
        return popcount(bits);
    }
}

inline bool hasPopcountInstruction() {
#if defined(__x86_64__)
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    return popcnt;
#else
    return false;
#endif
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
    if (from >= 64) return 0;
    const std::uint64_t upTo = to >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
    return upTo & ~((std::uint64_t{1} << from) - 1);
}

// A block's bytes sorted into the classes the scanner works from, one bit per byte. The classes
// past the ASCII ones are filled only for a block with non-ASCII bytes or a sequence carried into
// it (`continuing`), and the bytes that restrict the byte after them only where one occurs or is
// carried in (`restricted`).
struct ByteClasses {
    std::uint64_t quote = 0;
    std::uint64_t delimiter = 0;
    std::uint64_t lineFeed = 0;
    std::uint64_t carriageReturn = 0;
    std::uint64_t nonASCII = 0;
    std::uint64_t continuation = 0;  // 0x80–0xBF
    std::uint64_t fromE0 = 0;        // 0xE0–0xFF: a lead of three bytes or more
    std::uint64_t fromF0 = 0;        // 0xF0–0xFF: a lead of four
    bool neverOccurring = false;     // 0xC0, 0xC1 or 0xF5–0xFF somewhere
    bool restricting = false;        // the masks below are filled
    std::uint64_t e0 = 0, ed = 0, f0 = 0, f4 = 0;
    std::uint64_t below90 = 0;  // 0x80–0x8F
    std::uint64_t belowA0 = 0;  // 0x80–0x9F
};

// Bytes compared as signed values: 0x80 is -128, 0x90 is -112, 0xA0 is -96, 0xC0 is -64, 0xE0 is
// -32, 0xF0 is -16, 0xF5 is -11.

// Any processor: byte by byte.
inline ByteClasses classifyBytes(const char* bytes, char delimiter, bool continuing, bool restricted) {
    ByteClasses c;
    for (int k = 0; k < blockBytes; ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        const std::uint64_t bit = std::uint64_t{1} << k;
        if (b == '"') c.quote |= bit;
        if (b == static_cast<unsigned char>(delimiter)) c.delimiter |= bit;
        if (b == '\n') c.lineFeed |= bit;
        if (b == '\r') c.carriageReturn |= bit;
        if (b >= 0x80) c.nonASCII |= bit;
    }
    if (c.nonASCII == 0 && !continuing) return c;
    bool restricting = restricted;
    for (int k = 0; k < blockBytes; ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        const std::uint64_t bit = std::uint64_t{1} << k;
        if (b >= 0x80 && b < 0xC0) c.continuation |= bit;
        if (b >= 0xE0) c.fromE0 |= bit;
        if (b >= 0xF0) c.fromF0 |= bit;
        if (b == 0xC0 || b == 0xC1 || b >= 0xF5) c.neverOccurring = true;
        if (b == 0xE0 || b == 0xED || b == 0xF0 || b == 0xF4) restricting = true;
    }
    if (!restricting) return c;
    c.restricting = true;
    for (int k = 0; k < blockBytes; ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        const std::uint64_t bit = std::uint64_t{1} << k;
        if (b == 0xE0) c.e0 |= bit;
        if (b == 0xED) c.ed |= bit;
        if (b == 0xF0) c.f0 |= bit;
        if (b == 0xF4) c.f4 |= bit;
        if (b >= 0x80 && b < 0x90) c.below90 |= bit;
        if (b >= 0x80 && b < 0xA0) c.belowA0 |= bit;
    }
    return c;
}

#if defined(__x86_64__)

// Every x86-64 processor: four 16-byte vectors.
inline ByteClasses classifySSE2(const char* bytes, char delimiter, bool continuing, bool restricted) {
    __m128i v[4];
    for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
    const auto mask = [&](auto&& test) {
        std::uint64_t bits = 0;
        for (int k = 0; k < 4; ++k) {
            bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(test(v[k])))) << (16 * k);
        }
        return bits;
    };
    const auto equal = [](char b) { return [b](__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(b)); }; };
    const auto above = [](int value) { return [value](__m128i x) { return _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(value))); }; };
    const auto below = [](int value) { return [value](__m128i x) { return _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(value))); }; };
    ByteClasses c;
    c.quote = mask(equal('"'));
    c.delimiter = mask(equal(delimiter));
    c.lineFeed = mask(equal('\n'));
    c.carriageReturn = mask(equal('\r'));
    c.nonASCII = mask([](__m128i x) { return x; });
    if (c.nonASCII == 0 && !continuing) return c;
    c.continuation = mask(below(-64));
    c.fromE0 = mask(above(-33)) & c.nonASCII;
    c.fromF0 = mask(above(-17)) & c.nonASCII;
    // Bytes that never occur and leads that restrict the byte after them are rare: one test of all
    // four vectors for either.
    __m128i never = _mm_setzero_si128();
    __m128i restricting = _mm_setzero_si128();
    for (const __m128i& x : v) {
        never = _mm_or_si128(never, _mm_or_si128(_mm_or_si128(equal(static_cast<char>(0xC0))(x), equal(static_cast<char>(0xC1))(x)),
                                                 _mm_and_si128(above(-12)(x), below(0)(x))));
        restricting = _mm_or_si128(restricting, _mm_or_si128(_mm_or_si128(equal(static_cast<char>(0xE0))(x), equal(static_cast<char>(0xED))(x)),
                                                             _mm_or_si128(equal(static_cast<char>(0xF0))(x), equal(static_cast<char>(0xF4))(x))));
    }
    c.neverOccurring = _mm_movemask_epi8(never) != 0;
    if (_mm_movemask_epi8(restricting) == 0 && !restricted) return c;
    c.restricting = true;
    c.e0 = mask(equal(static_cast<char>(0xE0)));
    c.ed = mask(equal(static_cast<char>(0xED)));
    c.f0 = mask(equal(static_cast<char>(0xF0)));
    c.f4 = mask(equal(static_cast<char>(0xF4)));
    c.below90 = mask(below(-112));
    c.belowA0 = mask(below(-96));
    return c;
}

// Processors with AVX2: two 32-byte vectors. Compiled for AVX2 function by function, so the rest
// of the library still runs anywhere; the scanner picks it only where the processor has it.
// (Lambdas would not inherit the target, hence the small named helpers.)
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t bitsOf(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t equalBits(__m256i low, __m256i high, char b) {
    const __m256i value = _mm256_set1_epi8(b);
    return bitsOf(_mm256_cmpeq_epi8(low, value), _mm256_cmpeq_epi8(high, value));
}
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t aboveBits(__m256i low, __m256i high, int bound) {
    const __m256i value = _mm256_set1_epi8(static_cast<char>(bound));
    return bitsOf(_mm256_cmpgt_epi8(low, value), _mm256_cmpgt_epi8(high, value));
}
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t belowBits(__m256i low, __m256i high, int bound) {
    const __m256i value = _mm256_set1_epi8(static_cast<char>(bound));
    return bitsOf(_mm256_cmpgt_epi8(value, low), _mm256_cmpgt_epi8(value, high));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i equalAny(__m256i x, char a, char b, char c, char d) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(a)), _mm256_cmpeq_epi8(x, _mm256_set1_epi8(b))),
                           _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(c)), _mm256_cmpeq_epi8(x, _mm256_set1_epi8(d))));
}

// 0xC0 and 0xC1 (0xC0 once the last bit is cleared), or 0xF5–0xFF (above -12 and below 0).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i neverOccurring(__m256i x) {
    const __m256i c0OrC1 = _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xFE))), _mm256_set1_epi8(static_cast<char>(0xC0)));
    return _mm256_or_si256(c0OrC1, _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8(-12)), _mm256_cmpgt_epi8(_mm256_setzero_si256(), x)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline ByteClasses classifyAVX2(const char* bytes, char delimiter, bool continuing, bool restricted) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
    ByteClasses c;
    c.quote = equalBits(low, high, '"');
    c.delimiter = equalBits(low, high, delimiter);
    c.lineFeed = equalBits(low, high, '\n');
    c.carriageReturn = equalBits(low, high, '\r');
    c.nonASCII = bitsOf(low, high);
    if (c.nonASCII == 0 && !continuing) return c;
    c.continuation = belowBits(low, high, -64);
    c.fromE0 = aboveBits(low, high, -33) & c.nonASCII;
    c.fromF0 = aboveBits(low, high, -17) & c.nonASCII;
    const __m256i never = _mm256_or_si256(neverOccurring(low), neverOccurring(high));
    c.neverOccurring = !_mm256_testz_si256(never, never);
    const char e0 = static_cast<char>(0xE0), ed = static_cast<char>(0xED), f0 = static_cast<char>(0xF0), f4 = static_cast<char>(0xF4);
    const __m256i restricting = _mm256_or_si256(equalAny(low, e0, ed, f0, f4), equalAny(high, e0, ed, f0, f4));
    if (_mm256_testz_si256(restricting, restricting) && !restricted) return c;
    c.restricting = true;
    c.e0 = equalBits(low, high, e0);
    c.ed = equalBits(low, high, ed);
    c.f0 = equalBits(low, high, f0);
    c.f4 = equalBits(low, high, f4);
    c.below90 = belowBits(low, high, -112);
    c.belowA0 = belowBits(low, high, -96);
    return c;
}

#endif

// Which vector instructions the scanner classifies bytes with (`sse2` stands for bytes one by one
// on processors other than x86-64).
enum class Instructions { sse2, avx2 };

// Set, the scanners made without a choice of their own use SSE2 even where the processor has
// AVX2: tests read their texts along both paths, and the parser's other paths follow the scanner's.
inline std::atomic<bool>& sse2Chosen() {
    static std::atomic<bool> chosen{false};
    return chosen;
}

// AVX2 where the processor has it.
inline Instructions bestInstructions() {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && !sse2Chosen().load(std::memory_order_relaxed) ? Instructions::avx2 : Instructions::sse2;
#else
    return Instructions::sse2;
#endif
}

// A run of text: where it ends and how many UTF-16 units lie in it.
struct Run {
    std::int64_t end = 0;
    std::int64_t units = 0;
};

class Scanner {
public:
    Scanner(const char* text, std::int64_t size, char delimiter, Instructions instructions = bestInstructions())
        : text_(text), size_(size), delimiter_(delimiter), instructions_(instructions) {}

    Instructions instructions() const { return instructions_; }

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

#if defined(__x86_64__)
    // The same, for code compiled for AVX2 on a scanner made for it: the bytes are classified in
    // the caller's own code, without a call per block. Callers have it inlined by flattening (an
    // always-inline function for AVX2 cannot sit in the templates they share with other paths).
    [[gnu::target("avx2,popcnt")]] inline const Masks& masksAVX2(std::int64_t block) {
        while (block >= checked_ && wellFormed_) {
            const std::int64_t base = checked_ * blockBytes;
            const char* bytes = text_ + base;
            if (base + prefetchDistance < size_) __builtin_prefetch(bytes + prefetchDistance);
            if (base + blockBytes >= size_) [[unlikely]] {
                read(checked_, current_);
            } else {
                take(classifyAVX2(bytes, delimiter_, pending_ != 0, restricted_ != 0), false, current_);
            }
            ++checked_;
        }
        return current_;
    }
#endif

private:

    void readUpTo(std::int64_t block) {
        for (; wellFormed_ && checked_ <= block; ++checked_) read(checked_, current_);
    }

    void read(std::int64_t block, Masks& m) {
        const std::int64_t base = block * blockBytes;
        const char* bytes = text_ + base;
        // Blocks are read in order through texts far larger than the caches: asking for the bytes
        // a few blocks ahead keeps the reads from waiting on memory.
        if (base + prefetchDistance < size_) __builtin_prefetch(bytes + prefetchDistance);
        alignas(32) char padded[blockBytes];
        const bool last = base + blockBytes >= size_;
        if (base + blockBytes > size_) {
            // The last, partial block reads as followed by NUL bytes, which stop nothing and leave
            // a sequence cut short by the end of the text ill-formed.
            std::memset(padded, 0, sizeof padded);
            std::memcpy(padded, bytes, static_cast<std::size_t>(size_ - base));
            bytes = padded;
        }
#if defined(__x86_64__)
        if (instructions_ == Instructions::avx2) {
            readAVX2(bytes, last, m);
        } else {
            take(classifySSE2(bytes, delimiter_, pending_ != 0, restricted_ != 0), last, m);
        }
#else
        take(classifyBytes(bytes, delimiter_, pending_ != 0, restricted_ != 0), last, m);
#endif
    }

#if defined(__x86_64__)
    // Compiled for AVX2 whole, so that the classes stay in registers on their way to `take`.
    [[gnu::target("avx2")]] void readAVX2(const char* bytes, bool last, Masks& m) {
        take(classifyAVX2(bytes, delimiter_, pending_ != 0, restricted_ != 0), last, m);
    }
#endif

    // The block's masks from its byte classes, checking its well-formedness and carrying what the
    // next block must check.
    [[gnu::always_inline]] void take(const ByteClasses& c, bool last, Masks& m) {
        m.quote = c.quote;
        m.delimiter = c.delimiter;
        m.lineFeed = c.lineFeed;
        m.carriageReturn = c.carriageReturn;
        m.continuation = c.continuation;
        m.fourByteLead = c.fromF0;
        if (c.nonASCII == 0 && pending_ == 0) return;
        const std::uint64_t lead = c.nonASCII & ~c.continuation;
        // The continuation bytes the leads require: one after every lead, a second after a lead of
        // three or four bytes, a third after one of four.
        const std::uint64_t required = (lead << 1) | (c.fromE0 << 2) | (c.fromF0 << 3) | pending_;
        if (required != c.continuation || c.neverOccurring) wellFormed_ = false;
        pending_ = (lead >> 63) | (c.fromE0 >> 62) | (c.fromF0 >> 61);
        if (c.restricting) {
            // The second bytes that would make an overlong form, a surrogate or a code point past
            // U+10FFFF.
            const std::uint64_t forbidden = ((c.e0 << 1 | (restricted_ & 1)) & c.belowA0) |
                                            ((c.ed << 1 | (restricted_ >> 1 & 1)) & c.continuation & ~c.belowA0) |
                                            ((c.f0 << 1 | (restricted_ >> 2 & 1)) & c.below90) |
                                            ((c.f4 << 1 | (restricted_ >> 3 & 1)) & c.continuation & ~c.below90);
            if (forbidden != 0) wellFormed_ = false;
            restricted_ = (c.e0 >> 63) | (c.ed >> 63) << 1 | (c.f0 >> 63) << 2 | (c.f4 >> 63) << 3;
        }
        // A sequence still open at the end of the text is cut short.
        if (last && pending_ != 0) wellFormed_ = false;
    }

    const char* text_;
    std::int64_t size_;
    char delimiter_;
    Instructions instructions_;
    bool wellFormed_ = true;
    std::int64_t checked_ = 0;  // blocks read so far
    Masks current_;
    // Carried from the block before: continuation bytes still required at bit 0, 1 and 2, and
    // whether its last byte was 0xE0, 0xED, 0xF0 or 0xF4 (bits 0 to 3), which restrict the byte
    // after them.
    std::uint64_t pending_ = 0;
    std::uint64_t restricted_ = 0;
};

}  // namespace lirvex::utf8_blocks
