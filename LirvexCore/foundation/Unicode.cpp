#include "LirvexCore/foundation/Unicode.h"

#include "LirvexCore/platform/HugePages.h"
#include "LirvexCore/platform/TextEncoding.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace lirvex::Unicode {

namespace {

// Decodes the next piece of s[i, size) into `target` and moves `i` past it: a block of sixteen
// ASCII bytes, a run of up to five well-formed three-byte sequences (most CJK text), or one
// sequence of any kind, an ill-formed one as U+FFFD by ICU's rule of maximal subparts. Writes at
// most sixteen units, and never more units than it consumes bytes; returns how many. Without
// `Write` nothing is written and only the units are counted.
template <bool Write>
inline std::size_t decodeStep(const uint8_t* s, std::size_t& i, std::size_t size, char16_t* target) {
    if (s[i] < 0x80 && i + 16 <= size) {
#if defined(__SSE2__)
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        if (_mm_movemask_epi8(bytes) == 0) {
            if constexpr (Write) {
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(target), _mm_unpacklo_epi8(bytes, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 8), _mm_unpackhi_epi8(bytes, zero));
            }
            i += 16;
            return 16;
        }
#else
        std::uint64_t words[2];
        std::memcpy(words, s + i, sizeof words);
        if (((words[0] | words[1]) & 0x8080808080808080ull) == 0) {
            if constexpr (Write) {
                for (int k = 0; k < 16; ++k) target[k] = static_cast<char16_t>(s[i + static_cast<std::size_t>(k)]);
            }
            i += 16;
            return 16;
        }
#endif
    }
    if (s[i] < 0x80) {
        if constexpr (Write) *target = static_cast<char16_t>(s[i]);
        ++i;
        return 1;
    }
    std::size_t written = 0;
    while (written < 5 && i + 3 <= size && (s[i] & 0xF0) == 0xE0) {
        const std::uint32_t b1 = s[i + 1];
        const std::uint32_t b2 = s[i + 2];
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) break;
        const std::uint32_t c = ((s[i] & 0x0Fu) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        // Overlong forms and surrogates are ill-formed: left to the general rule below.
        if (c < 0x800 || (c >= 0xD800 && c < 0xE000)) break;
        if constexpr (Write) target[written] = static_cast<char16_t>(c);
        ++written;
        i += 3;
    }
    if (written > 0) return written;
    UChar32 c;
    // ICU's macro counts in int32_t; a text over 2 GiB is converted in that window per step.
    const std::size_t window = std::min<std::size_t>(size - i, 0x7FFFFFF0);
    int32_t offset = 0;
    U8_NEXT_OR_FFFD(s + i, offset, static_cast<int32_t>(window), c);
    i += static_cast<std::size_t>(offset);
    if (U_IS_BMP(c)) {
        if constexpr (Write) *target = static_cast<char16_t>(c);
        return 1;
    }
    if constexpr (Write) {
        target[0] = static_cast<char16_t>(U16_LEAD(c));
        target[1] = static_cast<char16_t>(U16_TRAIL(c));
    }
    return 2;
}

}  // namespace

std::u16string toUTF16(std::string_view utf8) {
    // Units are made in a small buffer and appended to a string reserved for the worst case (one
    // unit per byte): the string's memory is written once, never zero-filled first, and pages the
    // text does not need are never touched.
    std::u16string out;
    out.reserve(utf8.size());
    HugePages::advise(out.data(), utf8.size() * sizeof(char16_t));
    constexpr std::size_t bufferUnits = 4096;
    char16_t buffer[bufferUnits];
    std::size_t used = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const std::size_t size = utf8.size();
    std::size_t i = 0;
    while (i < size) {
        // Room for the largest step is left before each one.
        if (used > bufferUnits - 16) {
            out.append(buffer, used);
            used = 0;
        }
        used += decodeStep<true>(s, i, size, buffer + used);
    }
    out.append(buffer, used);
    return out;
}

std::size_t decodeUTF8(std::string_view utf8, char16_t* out) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const std::size_t size = utf8.size();
    std::size_t i = 0;
    std::size_t used = 0;
    while (i < size) used += decodeStep<true>(s, i, size, out + used);
    return used;
}

UTF8Prefix utf8Prefix(std::string_view utf8, std::size_t units) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const std::size_t size = utf8.size();
    std::size_t i = 0;
    std::size_t counted = 0;
    // Whole steps while even the largest (sixteen units) stays within the count; then runs of
    // ASCII byte by byte and the rest one sequence at a time (a window of four bytes holds exactly
    // one sequence, whatever it is).
    while (i < size && counted + 16 <= units) counted += decodeStep<false>(s, i, size, nullptr);
    while (i < size && counted < units) {
        if (s[i] < 0x80) {
            const std::size_t run = std::min(units - counted, size - i);
            std::size_t k = 0;
            while (k < run && s[i + k] < 0x80) ++k;
            i += k;
            counted += k;
            continue;
        }
        std::size_t next = i;
        const std::size_t step = decodeStep<false>(s, next, std::min(size, i + 4), nullptr);
        if (counted + step > units) break;
        counted += step;
        i = next;
    }
    return {i, counted};
}

void appendUTF8(std::string& out, std::u16string_view utf16) {
    // Bytes are made in a small buffer and appended in pieces, so the string is never zero-filled
    // first; runs of ASCII are narrowed eight units at a time.
    constexpr std::size_t bufferBytes = 1024;
    char buffer[bufferBytes];
    std::size_t used = 0;
    const char16_t* s = utf16.data();
    const std::size_t size = utf16.size();
    std::size_t i = 0;
    while (i < size) {
        // Room for a whole ASCII block or a four-byte sequence is left before each step.
        if (used + 8 > bufferBytes) {
            out.append(buffer, used);
            used = 0;
        }
#if defined(__SSE2__)
        if (s[i] < 0x80 && i + 8 <= size) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i high = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(buffer + used), _mm_packus_epi16(units, units));
                used += 8;
                i += 8;
                continue;
            }
        }
#endif
        const char32_t unit = s[i++];
        if (unit >= 0x800 && (unit < 0xD800 || unit >= 0xE000)) {
            // Most non-ASCII text (CJK above all) is made of these.
            buffer[used++] = static_cast<char>(0xE0 | (unit >> 12));
            buffer[used++] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            buffer[used++] = static_cast<char>(0x80 | (unit & 0x3F));
            continue;
        }
        char32_t c = unit;
        if (unit >= 0xD800 && unit < 0xE000) {
            // A lead followed by a trail is one code point; any other surrogate is U+FFFD.
            if (unit < 0xDC00 && i < size && s[i] >= 0xDC00 && s[i] < 0xE000) {
                c = 0x10000 + ((unit - 0xD800) << 10) + (s[i++] - 0xDC00);
            } else {
                c = 0xFFFD;
            }
        }
        if (c < 0x80) {
            buffer[used++] = static_cast<char>(c);
        } else if (c < 0x800) {
            buffer[used++] = static_cast<char>(0xC0 | (c >> 6));
            buffer[used++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            buffer[used++] = static_cast<char>(0xE0 | (c >> 12));
            buffer[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buffer[used++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            buffer[used++] = static_cast<char>(0xF0 | (c >> 18));
            buffer[used++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buffer[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buffer[used++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.append(buffer, used);
}

std::string toUTF8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size() * 3 / 2 + 1);
    appendUTF8(out, utf16);
    return out;
}

bool isValidUTF8(std::string_view bytes) { return TextConversion::isWellFormedUTF8(bytes); }

namespace {

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) throw std::runtime_error("ICU NFC normalizer unavailable");
    return *normalizer;
}

icu::UnicodeString alias(std::u16string_view text) {
    return icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()));
}

std::u16string fromICU(const icu::UnicodeString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.getBuffer()), static_cast<std::size_t>(text.length()));
}

}  // namespace

bool isNFC(std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    bool normalized = nfcNormalizer().isNormalized(alias(text), status);
    return U_SUCCESS(status) && normalized;
}

std::u16string nfc(std::u16string_view text) {
    const auto& normalizer = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString source = alias(text);
    if (normalizer.isNormalized(source, status) && U_SUCCESS(status)) return std::u16string(text);
    status = U_ZERO_ERROR;
    icu::UnicodeString result = normalizer.normalize(source, status);
    if (U_FAILURE(status)) return std::u16string(text);
    return fromICU(result);
}

std::string nfc(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::string(text);
    return toUTF8(nfc(std::u16string_view(toUTF16(text))));
}

bool canonicallyEqual(std::u16string_view a, std::u16string_view b) {
    if (a == b) return true;
    return nfc(a) == nfc(b);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return nfc(a) == nfc(b);
}

namespace {

bool isPrintableASCII(char16_t unit) { return unit >= 0x20 && unit < 0x7F; }

// The grapheme-cluster break class of a code point; printable ASCII answers without a lookup.
int32_t breakClass(UChar32 c) {
    if (c >= 0x20 && c < 0x7F) return U_GCB_OTHER;
    return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
}

bool isControlClass(int32_t kind) { return kind == U_GCB_CONTROL || kind == U_GCB_CR || kind == U_GCB_LF; }

// Decides the common cases from the two code points around the offset alone: a control on either
// side always breaks (except CR LF), and two code points of class Other never join. Anything else
// (extenders, joiners, regional indicators, Hangul, lone surrogates) needs the full rules.
std::optional<bool> localBoundary(std::u16string_view text, std::size_t offset) {
    const char16_t before = text[offset - 1], after = text[offset];
    if (U16_IS_LEAD(before) && U16_IS_TRAIL(after)) return false;
    if (before == u'\r' && after == u'\n') return false;
    if (isPrintableASCII(before) && isPrintableASCII(after)) return true;
    UChar32 previous = before;
    if (U16_IS_TRAIL(before) && offset >= 2 && U16_IS_LEAD(text[offset - 2])) {
        previous = U16_GET_SUPPLEMENTARY(text[offset - 2], before);
    }
    UChar32 next = after;
    if (U16_IS_LEAD(after) && offset + 1 < text.size() && U16_IS_TRAIL(text[offset + 1])) {
        next = U16_GET_SUPPLEMENTARY(after, text[offset + 1]);
    }
    if (U_IS_SURROGATE(previous) || U_IS_SURROGATE(next)) return std::nullopt;
    const int32_t p = breakClass(previous), n = breakClass(next);
    if (isControlClass(p) || isControlClass(n)) return true;
    if (p == U_GCB_OTHER && n == U_GCB_OTHER) return true;
    return std::nullopt;
}

}  // namespace

std::vector<std::size_t> graphemeBoundaries(std::u16string_view text) {
    std::vector<std::size_t> result;
    if (std::all_of(text.begin(), text.end(), isPrintableASCII)) {
        for (std::size_t i = 0; i <= text.size(); ++i) result.push_back(i);
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        for (std::size_t i = 0; i <= text.size(); ++i) result.push_back(i);
        return result;
    }
    icu::UnicodeString source = alias(text);
    it->setText(source);
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) {
        result.push_back(static_cast<std::size_t>(p));
    }
    return result;
}

bool isGraphemeBoundary(std::u16string_view text, std::size_t offset) {
    if (offset == 0 || offset == text.size()) return true;
    if (offset > text.size()) return false;
    if (auto local = localBoundary(text, offset)) return *local;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return !U16_IS_TRAIL(text[offset]) || !U16_IS_LEAD(text[offset - 1]);
    icu::UnicodeString source = alias(text);
    it->setText(source);
    return it->isBoundary(static_cast<int32_t>(offset));
}

std::size_t characterCount(std::u16string_view text) {
    auto boundaries = graphemeBoundaries(text);
    return boundaries.empty() ? 0 : boundaries.size() - 1;
}

bool lessByUTF16(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code point order; it differs from UTF-16 order only where a
    // supplementary character (4-byte sequence, lead byte F0–F4) meets U+E000–U+FFFF
    // (lead byte EE or EF): surrogates sort before those in UTF-16.
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        bool xHigh = x >= 0xEE && x <= 0xEF, yHigh = y >= 0xEE && y <= 0xEF;
        bool xSupp = x >= 0xF0, ySupp = y >= 0xF0;
        if (xHigh && ySupp) return false;
        if (xSupp && yHigh) return true;
        return x < y;
    }
    return a.size() < b.size();
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace lirvex::Unicode
