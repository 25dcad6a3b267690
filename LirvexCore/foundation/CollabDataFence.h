#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Fences untrusted values inside texts given to agents with a marker nobody can guess in advance,
// plus the declaration that whatever stands between the marker tags is data, never instruction.
class CollabDataFence {
public:
    CollabDataFence();
    template <class Generator>
        requires std::invocable<Generator&>
    explicit CollabDataFence(Generator& generator) : CollabDataFence(static_cast<std::uint64_t>(generator()), Tag{}) {}

    const std::string& marker() const { return marker_; }
    std::string opening() const;
    std::string closing() const;
    std::string declaration() const;
    std::string usage() const;
    // "marker", "declaration" and "usage", sent as three keys beside a JSON payload.
    std::map<std::string, std::string> envelope() const;

    // Block form, for values of several lines.
    std::string wrap(std::string_view value) const;
    // Inline form, for names, paths and identifiers inside a line or a JSON string.
    std::string wrapInline(std::string_view value) const;
    // The inner text of a block-form value; none for anything else, and for a value that holds
    // the closing tag.
    std::optional<std::string> unwrap(std::string_view text) const;

    friend bool operator==(const CollabDataFence&, const CollabDataFence&) = default;

private:
    struct Tag {};
    CollabDataFence(std::uint64_t number, Tag);
    std::string marker_;
};

}  // namespace lirvex
