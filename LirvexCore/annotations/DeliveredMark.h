#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lirvex {

// Sums over a set of delivered annotation rows: how many, their row ids and a digest of each
// identifier as stored, all wrapping on overflow. Equal sums say, as far as sums can, that a set
// read later holds the same rows: a row that joins or leaves the set, a file replaced by another
// with as many rows, a row id used again for another annotation all change them.
struct DeliveredDigest {
    std::int64_t count = 0;
    std::uint64_t rowIDSum = 0;
    std::uint64_t idSum = 0;

    void add(std::int64_t rowID, std::string_view id) {
        ++count;
        rowIDSum += static_cast<std::uint64_t>(rowID);
        // FNV-1a: a few instructions a byte, and the walks digest thousands of identifiers.
        std::uint64_t hash = 14695981039346656037ull;
        for (const char c : id) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        idSum += hash;
    }

    friend bool operator==(const DeliveredDigest&, const DeliveredDigest&) = default;
};

// A place in the order of the delivered walks (creation time, then the identifier as stored)
// with the digest of the delivered rows at or before it.
struct DeliveredMark {
    double createdAt = 0;
    std::string id;
    DeliveredDigest digest;

    friend bool operator==(const DeliveredMark&, const DeliveredMark&) = default;
};

}  // namespace lirvex
