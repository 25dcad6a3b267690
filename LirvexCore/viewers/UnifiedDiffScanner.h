#pragma once

// The scanner behind the diff viewer: one pass decides whether a text is a unified diff (plain or
// git's extended form), builds the outline of files and hunks, checks every hunk against the
// counts in its header and records where each hunk lies, so that any part of the text can later
// be coloured without scanning again. A diff whose hunks do not add up is a fallback, never a
// partial outline.

#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/foundation/CancellationError.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

enum class UnifiedDiffFallbackReason { unrecognized, malformed, scanBudgetExceeded };

struct UnifiedDiffRecognition {
    enum class Kind { fallback, empty, recognized };
    Kind kind = Kind::empty;
    // Meaningful for `fallback` only.
    UnifiedDiffFallbackReason reason = UnifiedDiffFallbackReason::unrecognized;

    static UnifiedDiffRecognition fallback(UnifiedDiffFallbackReason reason) { return {Kind::fallback, reason}; }
    static UnifiedDiffRecognition empty() { return {Kind::empty, UnifiedDiffFallbackReason::unrecognized}; }
    static UnifiedDiffRecognition recognized() { return {Kind::recognized, UnifiedDiffFallbackReason::unrecognized}; }

    friend bool operator==(const UnifiedDiffRecognition& a, const UnifiedDiffRecognition& b) {
        return a.kind == b.kind && (a.kind != Kind::fallback || a.reason == b.reason);
    }
};

enum class UnifiedDiffOutlineKind { file, hunk };

struct UnifiedDiffOutlineItem {
    UnifiedDiffOutlineKind kind = UnifiedDiffOutlineKind::file;
    std::string title;
    std::int64_t line = 1;
    std::int64_t utf16Location = 0;
    std::vector<UnifiedDiffOutlineItem> children;

    friend bool operator==(const UnifiedDiffOutlineItem&, const UnifiedDiffOutlineItem&) = default;
};

// The order follows the diff decoration styles, which map onto these by position.
enum class UnifiedDiffStyle { header, hunk, context, addition, deletion, noNewlineMarker };

struct UnifiedDiffStyledRange {
    NSRange range;
    UnifiedDiffStyle style = UnifiedDiffStyle::context;

    friend bool operator==(const UnifiedDiffStyledRange&, const UnifiedDiffStyledRange&) = default;
};

struct UnifiedDiffHunkRegion {
    NSRange headerRange;  // the header line, terminator included
    NSRange bodyRange;    // from the end of the header line to the first line after the hunk

    friend bool operator==(const UnifiedDiffHunkRegion&, const UnifiedDiffHunkRegion&) = default;
};

struct UnifiedDiffScanResult {
    UnifiedDiffRecognition recognition = UnifiedDiffRecognition::empty();
    std::vector<UnifiedDiffOutlineItem> outline;
    bool outlineWasTruncated = false;
    std::int64_t utf16Length = 0;
    std::vector<UnifiedDiffHunkRegion> hunks;

    std::int64_t retainedByteEstimate() const;

    friend bool operator==(const UnifiedDiffScanResult&, const UnifiedDiffScanResult&) = default;
};

// Raised by `styledRanges` for a line longer than the scan allows, which only a text other than
// the scanned one can hold.
class UnifiedDiffInternalError : public std::runtime_error {
public:
    enum class Kind { lineTooLong };
    UnifiedDiffInternalError() : std::runtime_error("diff line longer than the scan allows") {}
    Kind kind() const { return Kind::lineTooLong; }
};

using UnifiedDiffCancellation = std::function<bool()>;

namespace UnifiedDiffScanner {
inline constexpr std::int64_t maximumUTF16Length = 33'554'432;
inline constexpr std::int64_t maximumLineUTF16 = 1'048'576;
inline constexpr std::int64_t maximumScannedLines = 2'000'000;
inline constexpr std::int64_t maximumSemanticRegions = 16'384;
inline constexpr std::int64_t maximumOutlineItems = 4'096;
inline constexpr std::int64_t maximumOutlineTitleUTF16 = 256;
inline constexpr std::int64_t maximumStyledLines = 20'000;
inline constexpr std::int64_t maximumDerivedBytes = 8'388'608;
inline constexpr std::int64_t cancellationStride = 16'384;

// Throws only `CancellationError`; everything else is a fallback in the result.
UnifiedDiffScanResult scan(std::u16string_view text, const UnifiedDiffCancellation& isCancelled);
// The styles of the lines that meet `range`, in text order. Nothing for a scan that was not
// recognized or belongs to a text of another length. Throws `CancellationError` or
// `UnifiedDiffInternalError`.
std::vector<UnifiedDiffStyledRange> styledRanges(NSRange range, std::u16string_view text, const UnifiedDiffScanResult& scan,
                                                 const UnifiedDiffCancellation& isCancelled);
}  // namespace UnifiedDiffScanner

}  // namespace lirvex
