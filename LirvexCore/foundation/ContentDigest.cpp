/*
 * Hashes text into a ContentDigest with SHA256, and turns byte arrays into lower-case hexadecimal,
 * either as one two-digit string per byte or as one joined string.
 */
#include "LirvexCore/foundation/ContentDigest.h"

#include "LirvexCore/platform/SHA256.h"

namespace lirvex {

ContentDigest::ContentDigest(std::string_view text) : bytes(SHA256::hash(text)) {}

std::vector<std::string> hexByteStrings(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<std::string> pieces;
    pieces.reserve(count);
    // The high nibble picks the first digit and the low nibble the second, so byte 0xA7 gives
    // "a7".
    for (std::size_t i = 0; i < count; ++i) pieces.push_back({digits[bytes[i] >> 4], digits[bytes[i] & 0xF]});
    return pieces;
}

std::string hexString(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xF]);
    }
    return text;
}

}  // namespace lirvex
