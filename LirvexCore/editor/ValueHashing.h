#pragma once

// Member-by-member hashing for the editor's plain values: fields are fed in declaration order, a
// range as its location then its length, an optional as a presence flag then the value, an array
// as its count then its elements, a text as its canonical (NFC) form so that texts that compare
// equal also hash equal.

#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/foundation/Unicode.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace lirvex {

class ValueHasher {
public:
    template <class T>
    ValueHasher& add(const T& value) {
        if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            mix(static_cast<std::uint64_t>(value));
        } else {
            mix(static_cast<std::uint64_t>(std::hash<T>{}(value)));
        }
        return *this;
    }

    ValueHasher& add(const NSRange& range) { return add(range.location).add(range.length); }

    ValueHasher& add(const std::string& text) {
        mix(std::hash<std::string>{}(Unicode::nfc(std::string_view(text))));
        return *this;
    }

    template <class T>
    ValueHasher& add(const std::optional<T>& value) {
        add(value.has_value());
        if (value) add(*value);
        return *this;
    }

    template <class T>
    ValueHasher& add(const std::vector<T>& values) {
        add(values.size());
        for (const auto& value : values) add(value);
        return *this;
    }

    std::size_t value() const { return static_cast<std::size_t>(state); }

private:
    // 64-bit mixing in the style of boost's hash_combine, widened.
    void mix(std::uint64_t word) { state ^= word + 0x9e3779b97f4a7c15ULL + (state << 6) + (state >> 2); }

    std::uint64_t state = 0xcbf29ce484222325ULL;
};

}  // namespace lirvex

namespace lirvex {

// Texts inside the editor's values compare by canonical equivalence.
inline bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && !Unicode::canonicallyEqual(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace lirvex
