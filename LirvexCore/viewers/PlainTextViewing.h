#pragma once

// What the core contributes to the plain-text and log viewers: their budgets and failure texts, a
// line-start index that is built in one pass and extended cheaply as a log grows, the record that
// identifies one read of a log, and the highlighter of severity words in a visible log range.

#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/foundation/TextEncodingMetadata.h"
#include "LirvexCore/foundation/CancellationError.h"
#include "LirvexCore/viewers/ViewerCaseError.h"
#include "LirvexCore/viewers/ReadOnlyTextDecoration.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

namespace PlainTextBudget {
inline constexpr std::int64_t maximumFileBytes = 33'554'432;
inline constexpr std::int64_t maximumPreparedBytes = 67'108'864;
inline constexpr std::int64_t maximumLineCount = 4'000'000;
inline constexpr std::int64_t maximumSearchMatches = 10'000;
inline constexpr std::int64_t readChunkBytes = 1'048'576;
}  // namespace PlainTextBudget

class PlainTextLoadingError : public std::runtime_error {
public:
    enum class Kind { tooLarge, unreadable, tooManyLines, derivedStateTooLarge, undecodable };

    static PlainTextLoadingError tooLarge(std::int64_t actual);
    static PlainTextLoadingError unreadable(const std::string& message);
    static PlainTextLoadingError tooManyLines();
    static PlainTextLoadingError derivedStateTooLarge();
    static PlainTextLoadingError undecodable();

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }
    std::string userMessage() const { return what(); }

private:
    PlainTextLoadingError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

using PlainTextCancellation = std::function<bool()>;

struct PlainTextLineIndexBuild {
    std::vector<std::int64_t> starts;
    std::int64_t utf16Count = 0;
};

struct PlainTextLineIndexAppend {
    std::u16string text;
    std::vector<std::int64_t> starts;
};

namespace PlainTextLineIndex {
// 0, then one start after every LF, lone CR and CR LF. Throws `PlainTextLoadingError`
// (tooManyLines) or `CancellationError`.
PlainTextLineIndexBuild build(std::u16string_view text, const PlainTextCancellation& isCancelled);
// The text with `chunk` appended and its starts, re-scanning only from the second-to-last line.
PlainTextLineIndexAppend appending(std::u16string_view chunk, std::u16string_view text,
                                   const std::vector<std::int64_t>& lineStarts, const PlainTextCancellation& isCancelled);
}  // namespace PlainTextLineIndex

namespace LogBudget {
inline constexpr std::int64_t maximumFileBytes = 33'554'432;
inline constexpr std::int64_t maximumIncrementBytes = 8'388'608;
inline constexpr std::int64_t maximumHighlightUTF16 = 262'144;
inline constexpr std::int64_t maximumSeverityTokens = 10'000;
}  // namespace LogBudget

struct LogFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const LogFileIdentity&, const LogFileIdentity&) = default;
};

struct LogSourceSnapshot {
    std::optional<LogFileIdentity> identity;
    std::int64_t byteCount = 0;
    std::vector<std::uint8_t> digest;
    TextEncodingMetadata metadata;

    friend bool operator==(const LogSourceSnapshot&, const LogSourceSnapshot&) = default;
};

enum class LogLoadingErrorKind { notRegularFile, changedDuringRead };

class LogLoadingError : public ViewerCaseError<LogLoadingErrorKind> {
public:
    explicit LogLoadingError(Kind kind);
};

struct LogHighlightResult {
    std::vector<ReadOnlyTextDecoration> decorations;
    bool wasTruncated = false;

    friend bool operator==(const LogHighlightResult&, const LogHighlightResult&) = default;
};

namespace LogSeverityHighlighter {
// Colours whole severity words ("error", "WARN", …) in `range`, skipping terminal colour
// sequences. Throws only `CancellationError`.
LogHighlightResult highlight(std::u16string_view text, NSRange range, const PlainTextCancellation& isCancelled);
}  // namespace LogSeverityHighlighter

}  // namespace lirvex
