#pragma once

// What every structured-text scan shares: the profiles, the budgets, the result with its outline
// and diagnostics, outline drafting and tree building, positions, the loading error and the
// cancellation convention. The per-format scans and the scan entry build on it, and so do the
// other viewers that outline or diagnose a text.

#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/foundation/RawValue.h"
#include "LirvexCore/foundation/CancellationError.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

enum class StructuredTextProfile { json, jsonLines, yaml, toml, xml };

template <>
struct RawValueTable<StructuredTextProfile> {
    static constexpr std::array<std::pair<StructuredTextProfile, std::string_view>, 5> cases{{
        {StructuredTextProfile::json, "JSON"},
        {StructuredTextProfile::jsonLines, "JSON Lines"},
        {StructuredTextProfile::yaml, "YAML"},
        {StructuredTextProfile::toml, "TOML"},
        {StructuredTextProfile::xml, "XML"},
    }};
};

// Whether a zero-byte file of the profile is an acceptable document; the scan never asks.
constexpr bool allowsEmptyFile(StructuredTextProfile profile) {
    return profile != StructuredTextProfile::json && profile != StructuredTextProfile::xml;
}

namespace StructuredTextBudget {
inline constexpr std::int64_t maximumFileBytes = 33'554'432;
inline constexpr std::int64_t maximumPreparedBytes = 75'497'472;
inline constexpr std::int64_t maximumAdditionalDerivedBytes = 8'388'608;
inline constexpr std::int64_t maximumNestingDepth = 256;
inline constexpr std::int64_t maximumOutlineItems = 4'096;
inline constexpr std::int64_t maximumDiagnostics = 256;
inline constexpr std::int64_t maximumOutlineTitleUTF16 = 256;
inline constexpr std::int64_t maximumHighlightUTF16 = 262'144;
inline constexpr std::int64_t maximumHighlightTokens = 10'000;
inline constexpr std::int64_t cancellationStride = 16'384;
}  // namespace StructuredTextBudget

enum class StructuredTextDiagnosticSeverity { warning, error };

struct StructuredTextDiagnostic {
    StructuredTextDiagnosticSeverity severity = StructuredTextDiagnosticSeverity::error;
    NSRange range;
    std::int64_t line = 1;
    std::int64_t column = 1;
    std::string message;

    friend bool operator==(const StructuredTextDiagnostic&, const StructuredTextDiagnostic&) = default;
};

struct StructuredTextOutlineItem {
    std::int64_t id = 0;
    std::string title;
    std::int64_t line = 1;
    std::int64_t utf16Location = 0;
    std::vector<StructuredTextOutlineItem> children;

    friend bool operator==(const StructuredTextOutlineItem&, const StructuredTextOutlineItem&) = default;
};

struct StructuredTextScanResult {
    std::vector<StructuredTextOutlineItem> outline;
    std::vector<StructuredTextDiagnostic> diagnostics;
    bool outlineWasTruncated = false;
    bool diagnosticsWereTruncated = false;

    // What the result keeps alive, by the same rough measure for every viewer: two bytes per
    // UTF-16 unit of each title and message plus a fixed 128 per entry.
    std::int64_t retainedByteEstimate() const;

    friend bool operator==(const StructuredTextScanResult&, const StructuredTextScanResult&) = default;
};

struct StructuredTextOutlineDraft {
    std::int64_t id = 0;
    std::string title;
    std::int64_t line = 1;
    std::int64_t utf16Location = 0;
    std::optional<std::int64_t> parent;

    friend bool operator==(const StructuredTextOutlineDraft&, const StructuredTextOutlineDraft&) = default;
};

struct StructuredTextOutlineBuilder {
    std::vector<StructuredTextOutlineDraft> drafts;
    bool wasTruncated = false;

    // Appends a draft with the normalised title and gives its id, or drops it (and flags the
    // builder) once the outline budget is spent.
    std::optional<std::int64_t> draft(std::u16string_view title, std::int64_t line, std::int64_t utf16Location,
                                      std::optional<std::int64_t> parent);
    std::vector<StructuredTextOutlineItem> buildTree() const;

    // A title cut to the budget with "…" appended; an empty one reads "（空键）".
    static std::string normalisedTitle(std::u16string_view title);
};

// The diagnostics of one scan under their budget.
struct StructuredTextDiagnosticLog {
    std::vector<StructuredTextDiagnostic> diagnostics;
    bool wasTruncated = false;

    void record(StructuredTextDiagnosticSeverity severity, NSRange range, std::string message,
                const std::vector<std::int64_t>& lineStarts);
};

// Raised by the caller of a scan (empty file, unsupported profile, derived state too large) and by
// the scan itself when the text is over its budget.
class StructuredTextLoadingError : public std::runtime_error {
public:
    enum class Kind { emptyInvalid, unsupportedProfile, scanBudgetExceeded, derivedStateTooLarge };

    static StructuredTextLoadingError emptyInvalid(StructuredTextProfile profile);
    static StructuredTextLoadingError unsupportedProfile();
    static StructuredTextLoadingError scanBudgetExceeded();
    static StructuredTextLoadingError derivedStateTooLarge();

    Kind kind() const { return kind_; }
    // The profile of `emptyInvalid`.
    std::optional<StructuredTextProfile> profile() const { return profile_; }
    std::string errorDescription() const { return what(); }
    std::string userMessage() const { return what(); }

    friend bool operator==(const StructuredTextLoadingError& a, const StructuredTextLoadingError& b) {
        return a.kind_ == b.kind_ && a.profile_ == b.profile_;
    }

private:
    StructuredTextLoadingError(Kind kind, std::optional<StructuredTextProfile> profile, const std::string& message)
        : std::runtime_error(message), kind_(kind), profile_(profile) {}

    Kind kind_;
    std::optional<StructuredTextProfile> profile_;
};

namespace StructuredTextLocation {
// 1-based line and column (in UTF-16 units) of an offset; `lineStarts` holds at least one entry.
std::pair<std::int64_t, std::int64_t> lineAndColumn(std::int64_t offset, const std::vector<std::int64_t>& lineStarts);
// The content of line `index` (from 0, clamped to the lines there are), without its line break.
NSRange lineRange(std::int64_t index, std::u16string_view text, const std::vector<std::int64_t>& lineStarts);
// The line-start index the scans take: 0, then the offset after every LF, lone CR and CR LF.
std::vector<std::int64_t> lineStarts(std::u16string_view text);
}  // namespace StructuredTextLocation

// The caller's "should I stop?" question, asked every `cancellationStride` positions.
using StructuredTextCancellation = std::function<bool()>;

}  // namespace lirvex

template <>
struct std::hash<lirvex::StructuredTextProfile> {
    std::size_t operator()(lirvex::StructuredTextProfile profile) const noexcept {
        return static_cast<std::size_t>(profile);
    }
};
