#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Each encoding's IANA charset name, under which ICU also knows it; the raw values of the
// enumeration (see TextEncodingMetadata.h).
inline constexpr std::array<std::pair<TextEncoding, std::string_view>, 14> textEncodingNames{{
    {TextEncoding::utf8, "UTF-8"},
    {TextEncoding::utf16, "UTF-16"},
    {TextEncoding::utf16BigEndian, "UTF-16BE"},
    {TextEncoding::utf16LittleEndian, "UTF-16LE"},
    {TextEncoding::utf32, "UTF-32"},
    {TextEncoding::utf32BigEndian, "UTF-32BE"},
    {TextEncoding::utf32LittleEndian, "UTF-32LE"},
    {TextEncoding::gb18030, "GB18030"},
    {TextEncoding::big5, "Big5"},
    {TextEncoding::shiftJIS, "Shift_JIS"},
    {TextEncoding::eucJP, "EUC-JP"},
    {TextEncoding::eucKR, "EUC-KR"},
    {TextEncoding::windows1252, "windows-1252"},
    {TextEncoding::isoLatin1, "ISO-8859-1"},
}};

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

// Appends one Unicode scalar value in UTF-8; the caller has checked that it is one.
void appendUTF8(std::string& out, char32_t scalar);

}  // namespace TextConversion
}  // namespace lirvex
