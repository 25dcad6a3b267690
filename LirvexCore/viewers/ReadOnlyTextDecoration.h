#pragma once

// The one colouring vocabulary of the read-only text view: every highlighter of the viewers (the
// structured-text lexers, the log severities, the diff lines, the diagnostics of a scan) reports
// decorations, each a UTF-16 range of the text with one style.

#include "LirvexCore/foundation/NSRange.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace lirvex {

// The six diff styles follow the order of the unified-diff line styles, so one maps onto the
// other by position; keep the order.
enum class ReadOnlyTextDecorationStyle {
    key,
    string,
    number,
    keyword,
    comment,
    punctuation,
    tag,
    attribute,
    logTrace,
    logDebug,
    logInfo,
    logWarning,
    logError,
    logFatal,
    diffHeader,
    diffHunk,
    diffContext,
    diffAddition,
    diffDeletion,
    diffNoNewline,
    warning,
    error,
};

inline constexpr std::size_t readOnlyTextDecorationStyleCount = 22;

struct ReadOnlyTextDecoration {
    NSRange range;
    ReadOnlyTextDecorationStyle style = ReadOnlyTextDecorationStyle::key;

    friend bool operator==(const ReadOnlyTextDecoration&, const ReadOnlyTextDecoration&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::ReadOnlyTextDecoration> {
    std::size_t operator()(const lirvex::ReadOnlyTextDecoration& decoration) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(decoration.range.location) * 0x9e3779b97f4a7c15ULL;
        h ^= static_cast<std::uint64_t>(decoration.range.length) + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(decoration.style) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};
