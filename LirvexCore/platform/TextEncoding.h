#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// The encodings a text file is read in and written back to: the Unicode forms that a byte-order
// mark names, GB 18030, and the encodings the detector may name (see EncodingDetector.h).
enum class TextEncoding {
    utf8,
    // Byte-order neutral: reading takes the order from a leading mark (big-endian without one);
    // writing puts a mark in front and uses this machine's byte order.
    utf16,
    utf16BigEndian,
    utf16LittleEndian,
    utf32,  // byte-order neutral, as utf16
    utf32BigEndian,
    utf32LittleEndian,
    gb18030,
    big5,
    shiftJIS,
    eucJP,
    eucKR,
    windows1252,
    isoLatin1,
};

// The encoding's IANA charset name ("UTF-8", "UTF-16LE", "GB18030", "Shift_JIS", …).
std::string_view rawValue(TextEncoding encoding);
// Case-insensitive on the names rawValue gives; none for any other name.
std::optional<TextEncoding> textEncodingFromRawValue(std::string_view name);

// Conversions that never lose anything: a byte sequence the encoding does not define, or a
// character it cannot hold, makes the whole conversion fail. Texts are UTF-8.
namespace TextConversion {

std::optional<std::string> decode(std::string_view bytes, TextEncoding encoding);
// Fails also when `text` is not well-formed UTF-8.
std::optional<std::string> encode(std::string_view text, TextEncoding encoding);

// True for the byte-order-neutral forms, whose encoded bytes begin with a mark of their own.
bool writesByteOrderMark(TextEncoding encoding);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool isWellFormedUTF8(std::string_view bytes);

}  // namespace TextConversion
}  // namespace lirvex
