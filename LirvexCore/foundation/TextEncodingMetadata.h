#pragma once

#include "LirvexCore/foundation/RawValue.h"
#include "LirvexCore/platform/TextEncoding.h"

#include <string_view>

namespace lirvex {

// rawValue(TextEncoding) / fromRawValue<TextEncoding>: the IANA charset names.
template <>
struct RawValueTable<TextEncoding> {
    static constexpr auto cases = textEncodingNames;
};

// How a text file's bytes were encoded, carried beside its text so that saving keeps the
// encoding and the byte-order mark.
struct TextEncodingMetadata {
    enum class ByteOrderMark { none, utf8, utf16LittleEndian, utf16BigEndian, utf32LittleEndian, utf32BigEndian };
    // The line break that occurs most often; `none` when the text holds no line break.
    enum class NewlineStyle { lf, crlf, cr, none };

    TextEncoding encoding = TextEncoding::utf8;
    ByteOrderMark byteOrderMark = ByteOrderMark::none;
    NewlineStyle dominantNewline = NewlineStyle::none;

    // The mark's bytes; empty for `none`.
    static constexpr std::string_view bytes(ByteOrderMark mark) {
        switch (mark) {
            case ByteOrderMark::none: return {};
            case ByteOrderMark::utf8: return {"\xEF\xBB\xBF", 3};
            case ByteOrderMark::utf16LittleEndian: return {"\xFF\xFE", 2};
            case ByteOrderMark::utf16BigEndian: return {"\xFE\xFF", 2};
            case ByteOrderMark::utf32LittleEndian: return {"\xFF\xFE\x00\x00", 4};
            case ByteOrderMark::utf32BigEndian: return {"\x00\x00\xFE\xFF", 4};
        }
        return {};
    }

    friend bool operator==(const TextEncodingMetadata&, const TextEncodingMetadata&) = default;
};

}  // namespace lirvex
