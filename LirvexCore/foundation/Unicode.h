#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// Conversions between the UTF-8 texts kept at rest and the UTF-16 texts whose code units the
// positions count, plus the canonical-equivalence and grapheme helpers, all on ICU.
namespace Unicode {

// Ill-formed input becomes U+FFFD, as the platform's lossy conversion does.
std::u16string toUTF16(std::string_view utf8);
// The same units written to `out`, which has room for `utf8.size()` of them (a text never has more
// units than bytes); returns how many were written. For callers that own a large buffer already.
std::size_t decodeUTF8(std::string_view utf8, char16_t* out);
// The longest prefix of `utf8` that `toUTF16` decodes to at most `units` units: its length in
// bytes and the units it decodes to (fewer only where the text ends, or a surrogate pair would pass
// `units`).
struct UTF8Prefix {
    std::size_t bytes = 0;
    std::size_t units = 0;
};
UTF8Prefix utf8Prefix(std::string_view utf8, std::size_t units);
std::string toUTF8(std::u16string_view utf16);
// Appends the UTF-8 form of `utf16` to `out`, an unpaired surrogate as U+FFFD (as `toUTF8` does).
void appendUTF8(std::string& out, std::u16string_view utf16);

bool isValidUTF8(std::string_view bytes);

// Canonical composition (NFC).
bool isNFC(std::u16string_view text);
std::u16string nfc(std::u16string_view text);
std::string nfc(std::string_view text);
// Canonical equivalence: equal NFC forms.
bool canonicallyEqual(std::u16string_view a, std::u16string_view b);
bool canonicallyEqual(std::string_view a, std::string_view b);

// Offsets (UTF-16 units) where extended grapheme clusters begin, plus the text's length.
std::vector<std::size_t> graphemeBoundaries(std::u16string_view text);
bool isGraphemeBoundary(std::u16string_view text, std::size_t offset);
// Number of extended grapheme clusters ("characters").
std::size_t characterCount(std::u16string_view text);

// Full Unicode lower-casing, independent of the locale.
std::string lowercased(std::string_view text);

// Orders two UTF-8 texts as their UTF-16 code units would order.
bool lessByUTF16(std::string_view a, std::string_view b);

}  // namespace Unicode
}  // namespace lirvex
