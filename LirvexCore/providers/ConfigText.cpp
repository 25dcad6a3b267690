/*
 * Provides the UTF-8 helpers the line editors count with: lossy repair of invalid bytes,
 * conversion between UTF-8 and scalar arrays through ICU's U8_NEXT, and two whitespace tests, a
 * narrow one (tab and Zs) for trimming and a broad one for unquoted values.
 */
#include "LirvexCore/providers/ConfigText.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/TextEncoding.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lirvex {

std::string lossyUTF8(std::string_view bytes) {
    // Valid input is returned unchanged, skipping both conversions.
    if (Unicode::isValidUTF8(bytes)) return std::string(bytes);
    return Unicode::toUTF8(Unicode::toUTF16(bytes));
}

namespace ConfigText {

namespace {

// The scalar starting at byte `i` (advanced past it); U+FFFD for an invalid sequence.
char32_t nextScalar(std::string_view text, int32_t& i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    UChar32 c;
    U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace

std::u32string toScalars(std::string_view utf8) {
    std::u32string scalars;
    // One scalar per byte is an upper bound, since every scalar takes at least one byte.
    scalars.reserve(utf8.size());
    int32_t i = 0;
    while (i < static_cast<int32_t>(utf8.size())) scalars.push_back(nextScalar(utf8, i));
    return scalars;
}

std::string fromScalars(std::u32string_view scalars) {
    std::string out;
    // One byte per scalar is a lower bound for the encoded length.
    out.reserve(scalars.size());
    for (char32_t c : scalars) TextConversion::appendUTF8(out, c);
    return out;
}

bool isWhitespace(char32_t scalar) {
    return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

bool isUnicodeSpace(char32_t scalar) {
    const auto c = static_cast<UChar32>(scalar);
    return u_isUWhiteSpace(c) || u_charType(c) == U_SPACE_SEPARATOR || scalar == U'\uFEFF';
}

std::string_view trimmedWhitespace(std::string_view text) {
    int32_t start = 0;
    const auto size = static_cast<int32_t>(text.size());
    while (start < size) {
        int32_t next = start;
        if (!isWhitespace(nextScalar(text, next))) break;
        start = next;
    }
    int32_t end = size;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // U8_PREV steps back one scalar without crossing start, so the leading whitespace already
        // skipped is never revisited; an invalid sequence stops the trim.
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), start, previous, c);
        if (c < 0 || !isWhitespace(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace ConfigText
}  // namespace lirvex
