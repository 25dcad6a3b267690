#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// A 26-character, time-ordered identifier in Crockford base 32: 48 bits of milliseconds since
// 1970 and 80 random bits. Identifiers taken from one process through `ULID(timestamp)` are
// strictly increasing, also within one millisecond.
class ULID {
public:
    static constexpr std::size_t length = 26;
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

    // The next identifier from the process-wide monotonic source.
    explicit ULID(double timestamp);

    // An identifier whose random part comes from the caller's generator; no monotonic guarantee.
    template <class Generator>
        requires std::invocable<Generator&> && std::convertible_to<std::invoke_result_t<Generator&>, std::uint64_t>
    ULID(double timestamp, Generator& generator) {
        std::uint64_t a = static_cast<std::uint64_t>(generator());
        std::uint64_t b = static_cast<std::uint64_t>(generator());
        string_ = fromParts(timestamp, a, static_cast<std::uint16_t>(b & 0xFFFF));
    }

    // Parses an identifier in either case; none unless it is 26 alphabet characters.
    static std::optional<ULID> parse(std::string_view text);

    const std::string& string() const { return string_; }
    const std::string& description() const { return string_; }

    static std::string base32String(const std::array<std::uint8_t, 16>& bytes);
    static std::uint64_t milliseconds(double timestamp);

    friend bool operator==(const ULID&, const ULID&) = default;
    friend std::strong_ordering operator<=>(const ULID& a, const ULID& b) { return a.string_ <=> b.string_; }

private:
    ULID() = default;
    static std::string fromParts(double timestamp, std::uint64_t high, std::uint16_t low);

    std::string string_;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::ULID> {
    std::size_t operator()(const lirvex::ULID& id) const noexcept { return std::hash<std::string>()(id.string()); }
};
