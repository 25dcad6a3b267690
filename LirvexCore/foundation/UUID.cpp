/*
 * Makes random version-4 UUID text and checks or normalizes UUID text into the upper-case
 * 8-4-4-4-12 form. `random` fills sixteen bytes from SecureRandom and formats them as hex.
 * `canonical` and `isCanonical` share a compile-time digit table and the fixed dash positions 8,
 * 13, 18 and 23.
 */
#include "LirvexCore/foundation/UUID.h"

#include "LirvexCore/platform/SecureRandom.h"

#include <array>
#include <cstdint>

namespace lirvex {

std::string UUID::random() {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::uint8_t bytes[16];
    SecureRandom::fill(bytes, sizeof bytes);
    // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
    // (the variant), which leaves 122 random bits.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which lands them at text positions 8, 13, 18 and
        // 23, where isDashPlace expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0xF]);
    }
    return text;
}

namespace {

// Each byte's upper-case hexadecimal digit, or 0 for a byte that is none. Stores hand over
// thousands of identifiers at a time, so a digit costs one look-up.
constexpr auto upperDigits = [] {
    std::array<char, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<char>(c - 'a' + 'A');
    return table;
}();

constexpr bool isDashPlace(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<std::string> UUID::canonical(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(36, '-');
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        if (isDashPlace(i)) {
            if (c != '-') return std::nullopt;
            continue;
        }
        // Lower-case digits map to upper case, so any mix of cases is accepted and normalized.
        // Every other byte maps to 0 and rejects the text.
        const char digit = upperDigits[static_cast<unsigned char>(c)];
        if (digit == 0) return std::nullopt;
        out[i] = digit;
    }
    return out;
}

bool UUID::isCanonical(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        // A character passes only when the table maps it to itself, which rejects lower-case a–f.
        if (isDashPlace(i) ? c != '-' : upperDigits[static_cast<unsigned char>(c)] != c) return false;
    }
    return true;
}

}  // namespace lirvex
