#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lirvex {

// Sums over a set of delivered annotation rows: how many, and a digest of each identifier as
// stored, wrapping on overflow. Equal sums say, as far as sums can, that a set read later holds
// the same annotations: a row that joins or leaves the set, or a file replaced by another with
// as many rows, changes them.
struct DeliveredDigest {
    std::int64_t count = 0;
    std::uint64_t idSum = 0;

    void add(std::string_view id) {
        ++count;
        idSum += hash(id);
    }
    DeliveredDigest& operator+=(const DeliveredDigest& other) {
        count += other.count;
        idSum += other.idSum;
        return *this;
    }

    // Eight bytes at a time, each word mixed in by a multiplication: the check of a mark digests
    // every identifier before it, thousands of them.
    static std::uint64_t hash(std::string_view id) {
        std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ id.size();
        auto mix = [&hash](std::uint64_t word) {
            hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
            hash ^= hash >> 31;
        };
        std::size_t at = 0;
        for (; at + 8 <= id.size(); at += 8) {
            std::uint64_t word;
            std::memcpy(&word, id.data() + at, 8);
            mix(word);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, id.data() + at, id.size() - at);
        mix(tail);
        return hash;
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
