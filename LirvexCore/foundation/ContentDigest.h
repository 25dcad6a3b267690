#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The SHA-256 digest of a text's UTF-8 bytes, compared byte for byte.
struct ContentDigest {
    std::array<std::uint8_t, 32> bytes{};

    explicit ContentDigest(std::string_view text);
    // Stands for a text that could not be hashed (OpenSSL was refused memory): 32 zero bytes, which
    // no text is known to hash to. Only a refused text, which shows nothing, carries it, so two such
    // comparing equal shows nothing wrong, and a text hashed later never equals it.
    static ContentDigest unhashed() { return ContentDigest(); }
    std::size_t byteCount() const { return bytes.size(); }

    friend bool operator==(const ContentDigest&, const ContentDigest&) = default;

private:
    ContentDigest() = default;
};

// One two-digit lower-case hexadecimal text per byte; callers join them without separators.
std::vector<std::string> hexByteStrings(const std::uint8_t* bytes, std::size_t count);
template <class Bytes>
std::vector<std::string> hexByteStrings(const Bytes& bytes) {
    return hexByteStrings(reinterpret_cast<const std::uint8_t*>(std::data(bytes)), std::size(bytes));
}
// The joined form: lower-case hexadecimal digits, two per byte.
std::string hexString(const std::uint8_t* bytes, std::size_t count);
template <class Bytes>
std::string hexString(const Bytes& bytes) {
    return hexString(reinterpret_cast<const std::uint8_t*>(std::data(bytes)), std::size(bytes));
}

}  // namespace lirvex
