/*
 * Converts between UTF-8 text and each TextEncoding without losing anything: a byte sequence or
 * character that does not map makes the result std::nullopt. The UTF-16 and UTF-32 forms are
 * handled here directly, with readUnit and appendUnit applying the byte order and neutralOrder
 * reading a leading mark. Every other encoding goes through an ICU converter opened with stop
 * callbacks and no fallbacks. Text passes through UTF-16 code units on the way, and convertAll
 * grows the output buffer as needed. Windows-1252 gets an extra check on both sides for its five
 * undefined bytes, and decode and encode choose the path with a switch on the encoding.
 */
#include "LirvexCore/platform/TextEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace lirvex {

namespace {

// The ICU converter's name; the table's texts are literals, so they end in a NUL.
const char* converterName(TextEncoding encoding) {
    // Linear search over the table; the first entry for the encoding wins.
    for (const auto& [candidate, name] : textEncodingNames) {
        if (candidate == encoding) return name.data();
    }
    // Reached only for an encoding that has no entry in textEncodingNames.
    return "UTF-8";
}

// ---- The Unicode forms, converted here directly: exact, and far faster than a generic converter.

enum class Order { big, little };

// The neutral forms are written in this order, so the mark they begin with tells a reader which
// order follows.
constexpr Order nativeOrder = std::endian::native == std::endian::little ? Order::little : Order::big;

// Assembles `width` bytes into one unit; the caller guarantees they are readable. From bytes 0x12
// 0x34 with width 2, big order gives 0x1234 and little gives 0x3412.
std::uint32_t readUnit(const unsigned char* p, int width, Order order) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        int shift = order == Order::big ? 8 * (width - 1 - i) : 8 * i;
        value |= static_cast<std::uint32_t>(p[i]) << shift;
    }
    return value;
}

// The inverse of readUnit: 0xFEFF with width 2 in little order appends FF FE.
void appendUnit(std::string& out, std::uint32_t value, int width, Order order) {
    for (int i = 0; i < width; ++i) {
        int shift = order == Order::big ? 8 * (width - 1 - i) : 8 * i;
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::optional<std::string> decodeUTF16(std::string_view bytes, Order order) {
    // An odd byte count means a truncated last unit, so the whole input fails.
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t count = bytes.size() / 2;
    std::string out;
    // A 2-byte unit becomes at most 3 UTF-8 bytes, and a surrogate pair's 4 bytes become 4, so 1.5
    // times the input always suffices.
    out.reserve(bytes.size() + bytes.size() / 2);
    for (std::size_t i = 0; i < count; ++i) {
        UChar32 c = static_cast<UChar32>(readUnit(p + 2 * i, 2, order));
        // A lead surrogate needs a trail right after it. D83D DE00 combines to U+1F600, which
        // consumes both units.
        if (U16_IS_LEAD(c)) {
            if (i + 1 == count) return std::nullopt;
            auto trail = static_cast<UChar32>(readUnit(p + 2 * (i + 1), 2, order));
            if (!U16_IS_TRAIL(trail)) return std::nullopt;
            c = U16_GET_SUPPLEMENTARY(c, trail);
            ++i;
        } else if (U16_IS_TRAIL(c)) {
            return std::nullopt;
        }
        TextConversion::appendUTF8(out, static_cast<char32_t>(c));
    }
    return out;
}

std::optional<std::string> decodeUTF32(std::string_view bytes, Order order) {
    // A length that is not a multiple of four leaves a truncated unit.
    if (bytes.size() % 4 != 0) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    // Each 4-byte unit yields at most 4 UTF-8 bytes.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t c = readUnit(p + i, 4, order);
        // Values above U+10FFFF and surrogate values are not scalars, so one of them fails the
        // whole input.
        if (c > 0x10FFFF || U_IS_SURROGATE(c)) return std::nullopt;
        TextConversion::appendUTF8(out, static_cast<char32_t>(c));
    }
    return out;
}

// Walks well-formed UTF-8, calling `emit` with each code point; false on an ill-formed sequence.
template <class Emit>
bool forEachCodePoint(std::string_view text, Emit&& emit) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT advances i past one sequence and sets c negative for an overlong, surrogate,
        // out-of-range or truncated one.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
        emit(c);
    }
    return true;
}

std::optional<std::string> encodeUTF16(std::string_view text, Order order, bool mark) {
    std::string out;
    out.reserve(text.size() * 2 + 2);
    // The mark is written in the chosen order, so for little order the output starts FF FE.
    if (mark) appendUnit(out, 0xFEFF, 2, order);
    bool ok = forEachCodePoint(text, [&](UChar32 c) {
        if (U_IS_BMP(c)) {
            appendUnit(out, static_cast<std::uint32_t>(c), 2, order);
        } else {
            // A character above U+FFFF becomes a surrogate pair, lead first, in both byte orders.
            appendUnit(out, U16_LEAD(c), 2, order);
            appendUnit(out, U16_TRAIL(c), 2, order);
        }
    });
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> encodeUTF32(std::string_view text, Order order, bool mark) {
    std::string out;
    out.reserve(text.size() * 4 + 4);
    if (mark) appendUnit(out, 0xFEFF, 4, order);
    // forEachCodePoint has already excluded surrogates and values above U+10FFFF, so every code
    // point is written as one unit.
    bool ok = forEachCodePoint(text, [&](UChar32 c) { appendUnit(out, static_cast<std::uint32_t>(c), 4, order); });
    if (!ok) return std::nullopt;
    return out;
}

// A leading mark of a byte-order-neutral form, or big-endian without one.
std::pair<Order, std::size_t> neutralOrder(std::string_view bytes, std::string_view bigMark,
                                          std::string_view littleMark) {
    // The big-endian mark is checked first; the marks of one form never prefix each other.
    if (bytes.starts_with(bigMark)) return {Order::big, bigMark.size()};
    if (bytes.starts_with(littleMark)) return {Order::little, littleMark.size()};
    // With no mark nothing is skipped, so the first bytes are decoded as text.
    return {Order::big, 0};
}

// ---- The other encodings, through ICU's converters with every substitution turned off.

struct CloseConverter {
    // Used as the deleter, so the converter is closed on every return path.
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, CloseConverter>;

Converter openStrictConverter(TextEncoding encoding) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(converterName(encoding), &status));
    if (U_FAILURE(status) || !converter) return nullptr;
    // Stop callbacks turn an illegal or unmappable sequence into a failure status instead of a
    // substitution character.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // Turns off fallback mappings, so no character is replaced by a near equivalent.
    ucnv_setFallback(converter.get(), false);
    // The setters report their errors through `status`, and they are checked here once.
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

// Runs one ICU streaming conversion over the whole input, growing the output as needed.
template <class Out, class In, class Step>
std::optional<Out> convertAll(const In* source, std::size_t count, std::size_t estimate, Step&& step) {
    Out out;
    // A size of at least 16 ensures that doubling always adds room.
    out.resize(estimate < 16 ? 16 : estimate);
    const In* position = source;
    const In* limit = source + count;
    auto* target = out.data();
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        // `flush` is true in both steps, so the converter ends the input and reports a truncated
        // trailing sequence as an error.
        step(&target, out.data() + out.size(), &position, limit, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // The offset is saved before resizing, because resize may move the buffer; conversion
            // then resumes at that offset. For example, with 16 units full the buffer grows to 32
            // and the target returns to unit 16.
            auto used = static_cast<std::size_t>(target - out.data());
            out.resize(out.size() * 2);
            target = out.data() + used;
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        break;
    }
    // Trims the unused tail.
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

std::optional<std::string> decodeWithICU(std::string_view bytes, TextEncoding encoding) {
    Converter converter = openStrictConverter(encoding);
    if (!converter) return std::nullopt;
    auto units = convertAll<std::u16string>(
        bytes.data(), bytes.size(), bytes.size() + 1,
        [&](char16_t** target, char16_t* limit, const char** source, const char* sourceLimit, UErrorCode* status) {
            ucnv_toUnicode(converter.get(), target, limit, source, sourceLimit, nullptr, true, status);
        });
    if (!units) return std::nullopt;
    std::string out;
    out.reserve(units->size() * 2);
    const std::u16string& u = *units;
    for (std::size_t i = 0; i < u.size();) {
        UChar32 c;
        // U16_NEXT pairs surrogates; an unpaired one comes back as its own value and is rejected.
        U16_NEXT(u.data(), i, u.size(), c);
        if (U_IS_SURROGATE(c)) return std::nullopt;
        TextConversion::appendUTF8(out, static_cast<char32_t>(c));
    }
    return out;
}

std::optional<std::string> encodeWithICU(std::string_view text, TextEncoding encoding) {
    Converter converter = openStrictConverter(encoding);
    if (!converter) return std::nullopt;
    std::u16string units;
    units.reserve(text.size());
    // Builds UTF-16 input for ICU and fails on ill-formed UTF-8.
    bool ok = forEachCodePoint(text, [&](UChar32 c) {
        if (U_IS_BMP(c)) {
            units.push_back(static_cast<char16_t>(c));
        } else {
            units.push_back(static_cast<char16_t>(U16_LEAD(c)));
            units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    });
    if (!ok) return std::nullopt;
    // At most maxBytes bytes per unit, plus one, as a first estimate; convertAll grows it if that
    // falls short.
    const auto maxBytes = static_cast<std::size_t>(ucnv_getMaxCharSize(converter.get()));
    return convertAll<std::string>(
        units.data(), units.size(), units.size() * maxBytes + 1,
        [&](char** target, char* limit, const char16_t** source, const char16_t* sourceLimit, UErrorCode* status) {
            ucnv_fromUnicode(converter.get(), target, limit, source, sourceLimit, nullptr, true, status);
        });
}

// Windows-1252 leaves five bytes undefined. ICU's table passes them through as the C1 controls of
// the same numbers, which would let any bytes at all pass for Windows-1252 text and turn stray C1
// controls into bytes no other program reads alike; here they fail both ways instead.
bool holdsUndefinedWindows1252Byte(std::string_view bytes) {
    // Checks for the bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D; the explicit length keeps the view to
    // exactly those five.
    return bytes.find_first_of(std::string_view("\x81\x8D\x8F\x90\x9D", 5)) != std::string_view::npos;
}

constexpr std::string_view utf16BigMark("\xFE\xFF", 2);
constexpr std::string_view utf16LittleMark("\xFF\xFE", 2);
// The explicit lengths are needed because the UTF-32 marks contain NUL bytes, which would cut the
// length of a plain literal short.
constexpr std::string_view utf32BigMark("\x00\x00\xFE\xFF", 4);
constexpr std::string_view utf32LittleMark("\xFF\xFE\x00\x00", 4);

}  // namespace

namespace TextConversion {

bool isWellFormedUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int64_t>(bytes.size());
    int64_t i = 0;
    while (i < length) {
        // Runs of ASCII, the common case, are checked eight bytes at a time.
        while (i + 8 <= length) {
            std::uint64_t word;
            std::memcpy(&word, s + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        // The word loop may have consumed the rest of the input.
        if (i >= length) break;
        UChar32 c;
        // Checks one non-ASCII sequence, then returns to the word loop.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool writesByteOrderMark(TextEncoding encoding) {
    return encoding == TextEncoding::utf16 || encoding == TextEncoding::utf32;
}

std::optional<std::string> decode(std::string_view bytes, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::utf8:
            if (!isWellFormedUTF8(bytes)) return std::nullopt;
            // Well-formed UTF-8 is already the text form and is returned unchanged.
            return std::string(bytes);
        case TextEncoding::utf16: {
            // Bytes FF FE 41 00 give little order, skip 2, and decode to "A".
            auto [order, skip] = neutralOrder(bytes, utf16BigMark, utf16LittleMark);
            return decodeUTF16(bytes.substr(skip), order);
        }
        case TextEncoding::utf16BigEndian: return decodeUTF16(bytes, Order::big);
        case TextEncoding::utf16LittleEndian: return decodeUTF16(bytes, Order::little);
        case TextEncoding::utf32: {
            auto [order, skip] = neutralOrder(bytes, utf32BigMark, utf32LittleMark);
            return decodeUTF32(bytes.substr(skip), order);
        }
        case TextEncoding::utf32BigEndian: return decodeUTF32(bytes, Order::big);
        case TextEncoding::utf32LittleEndian: return decodeUTF32(bytes, Order::little);
        case TextEncoding::windows1252:
            // ICU would pass these bytes through, so they are rejected before conversion.
            if (holdsUndefinedWindows1252Byte(bytes)) return std::nullopt;
            return decodeWithICU(bytes, encoding);
        // GB 18030, Big5, Shift_JIS, EUC-JP, EUC-KR and ISO-8859-1 go through ICU.
        default: return decodeWithICU(bytes, encoding);
    }
}

std::optional<std::string> encode(std::string_view text, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::utf8:
            if (!isWellFormedUTF8(text)) return std::nullopt;
            return std::string(text);
        // Matches writesByteOrderMark: only the neutral forms get a mark.
        case TextEncoding::utf16: return encodeUTF16(text, nativeOrder, true);
        case TextEncoding::utf16BigEndian: return encodeUTF16(text, Order::big, false);
        case TextEncoding::utf16LittleEndian: return encodeUTF16(text, Order::little, false);
        case TextEncoding::utf32: return encodeUTF32(text, nativeOrder, true);
        case TextEncoding::utf32BigEndian: return encodeUTF32(text, Order::big, false);
        case TextEncoding::utf32LittleEndian: return encodeUTF32(text, Order::little, false);
        case TextEncoding::windows1252: {
            // One byte per character, so an undefined byte out means a C1 control in.
            auto bytes = encodeWithICU(text, encoding);
            // Rejects the result rather than the input, because a C1 control in the text only
            // shows up as one of these bytes after encoding.
            if (bytes && holdsUndefinedWindows1252Byte(*bytes)) return std::nullopt;
            return bytes;
        }
        default: return encodeWithICU(text, encoding);
    }
}

void appendUTF8(std::string& out, char32_t scalar) {
    char buffer[4];
    int32_t length = 0;
    // U8_APPEND_UNSAFE writes 1 to 4 bytes without range checks, which is why the value must
    // already be a scalar; the 4-byte buffer fits any scalar.
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), length, static_cast<UChar32>(scalar));
    out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace TextConversion
}  // namespace lirvex
