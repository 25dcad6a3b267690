#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

// An enumeration whose cases each carry one fixed text specialises this with
//   static constexpr std::array<std::pair<E, std::string_view>, N> cases{...};
// listing every case in declaration order. Stored data and JSON always hold the text, so
// parsing accepts exactly these texts: case-sensitive, untrimmed, nothing else.
template <class E>
struct RawValueTable;

template <class E>
concept HasRawValues = requires { RawValueTable<E>::cases; };

template <HasRawValues E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [c, text] : RawValueTable<E>::cases) {
        if (c == value) return text;
    }
    return {};
}

template <HasRawValues E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [c, raw] : RawValueTable<E>::cases) {
        if (raw == text) return c;
    }
    return std::nullopt;
}

// Every case in declaration order.
template <HasRawValues E>
std::vector<E> allCases() {
    std::vector<E> result;
    result.reserve(RawValueTable<E>::cases.size());
    for (const auto& entry : RawValueTable<E>::cases) result.push_back(entry.first);
    return result;
}

}  // namespace lirvex
