#pragma once

// How the displayed text of a rendered block maps onto its Markdown source: segments of displayed
// text, each with its source range, length, digest and offset mapping. The page carries the same
// length and digest, so a position is mapped only while both sides still describe the same text.

#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/NSRange.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

// One verified pair of corresponding offsets inside a segment.
struct MarkdownDOMProjectionBoundary {
    std::int64_t domUTF16Offset = 0;     // from the start of the displayed text
    std::int64_t sourceUTF16Offset = 0;  // from the start of the segment's source range

    friend bool operator==(const MarkdownDOMProjectionBoundary&, const MarkdownDOMProjectionBoundary&) = default;
};

// Displayed offsets to source offsets: either the same (the texts match unit for unit) or through
// a list of verified boundary pairs, where escapes or character references were resolved.
struct MarkdownDOMProjectionMapping {
    struct Identity {
        friend bool operator==(const Identity&, const Identity&) = default;
    };
    struct VerifiedBoundaries {
        std::vector<MarkdownDOMProjectionBoundary> boundaries;
        friend bool operator==(const VerifiedBoundaries&, const VerifiedBoundaries&) = default;
    };

    std::variant<Identity, VerifiedBoundaries> value;

    static MarkdownDOMProjectionMapping identity() { return {Identity{}}; }
    static MarkdownDOMProjectionMapping verifiedBoundaries(std::vector<MarkdownDOMProjectionBoundary> boundaries) {
        return {VerifiedBoundaries{std::move(boundaries)}};
    }

    bool isIdentity() const { return std::holds_alternative<Identity>(value); }
    // The boundary list; empty for the identity mapping.
    const std::vector<MarkdownDOMProjectionBoundary>& boundaries() const;

    friend bool operator==(const MarkdownDOMProjectionMapping&, const MarkdownDOMProjectionMapping&) = default;
};

struct MarkdownDOMProjectionSegment {
    std::string id;  // "s" and the segment's 0-based index in its block
    NSRange sourceRange;
    std::int64_t domUTF16Length = 0;
    std::uint32_t domDigest = 0;
    MarkdownDOMProjectionMapping mapping;

    // The name of the segment at `index` of its block.
    static std::string identifier(std::size_t index) { return "s" + std::to_string(index); }

    friend bool operator==(const MarkdownDOMProjectionSegment&, const MarkdownDOMProjectionSegment&) = default;
};

struct MarkdownDOMBlockProjection {
    NSRange sourceRange;
    std::int64_t startLine = 1;  // 1-based, never below 1
    std::vector<MarkdownDOMProjectionSegment> segments;
    bool isBlockOnly = false;  // the page maps onto this block only as a whole

    friend bool operator==(const MarkdownDOMBlockProjection&, const MarkdownDOMBlockProjection&) = default;
};

// 32-bit FNV-1a over UTF-16 code units (each unit XORed whole), the digest the page computes too.
namespace MarkdownDOMProjectionDigest {
std::uint32_t text(std::u16string_view text);
// The same digest for a UTF-8 text, taken over its UTF-16 units.
std::uint32_t text(std::string_view utf8);
}  // namespace MarkdownDOMProjectionDigest

}  // namespace lirvex

template <>
struct std::hash<lirvex::MarkdownDOMProjectionBoundary> {
    std::size_t operator()(const lirvex::MarkdownDOMProjectionBoundary& b) const {
        return lirvex::ValueHasher().add(b.domUTF16Offset).add(b.sourceUTF16Offset).value();
    }
};

template <>
struct std::hash<lirvex::MarkdownDOMProjectionMapping> {
    std::size_t operator()(const lirvex::MarkdownDOMProjectionMapping& m) const {
        lirvex::ValueHasher hasher;
        hasher.add(m.value.index());
        if (!m.isIdentity()) hasher.add(m.boundaries());
        return hasher.value();
    }
};

template <>
struct std::hash<lirvex::MarkdownDOMProjectionSegment> {
    std::size_t operator()(const lirvex::MarkdownDOMProjectionSegment& s) const {
        return lirvex::ValueHasher()
            .add(s.id)
            .add(s.sourceRange)
            .add(s.domUTF16Length)
            .add(s.domDigest)
            .add(s.mapping)
            .value();
    }
};

template <>
struct std::hash<lirvex::MarkdownDOMBlockProjection> {
    std::size_t operator()(const lirvex::MarkdownDOMBlockProjection& b) const {
        return lirvex::ValueHasher()
            .add(b.sourceRange)
            .add(b.startLine)
            .add(b.segments)
            .add(b.isBlockOnly)
            .value();
    }
};
