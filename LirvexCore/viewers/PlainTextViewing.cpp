/*
 * Builds and extends the line-start index of decoded UTF-16 text, highlights log severity words in
 * a visible range, and produces the loading-error texts. `build` counts the line breaks in one
 * pass while checking the line budget, then writes the starts into a vector of exactly that size.
 * `appending` rescans only from the second-to-last start, so a CR and LF split across two chunks
 * are joined again. Each walk polls a cancellation predicate at a power-of-two stride and throws
 * `CancellationError` when it returns true.
 */
#include "LirvexCore/viewers/PlainTextViewing.h"

#include <algorithm>

namespace lirvex {

namespace {

// A power of two, so `o & (stride - 1)` is a cheap modulo; `build` polls at offsets 0, 65536,
// 131072 and so on.
constexpr std::int64_t lineIndexPollStride = 65'536;
// Also a power of two, so `highlight` can round its start up to the next multiple with a mask.
constexpr std::int64_t highlightPollStride = 16'384;

void pollText(const PlainTextCancellation& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

// Throws before pushing once the vector already holds the line budget, so the merged list of
// `appending` never exceeds it.
void appendStart(std::vector<std::int64_t>& starts, std::int64_t start) {
    if (static_cast<std::int64_t>(starts.size()) >= PlainTextBudget::maximumLineCount) {
        throw PlainTextLoadingError::tooManyLines();
    }
    starts.push_back(start);
}

// Every unit at or above 0x80 counts as part of a word, so a severity name glued to a non-ASCII
// letter is not a whole word.
bool isWordUnit(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
           unit == u'_' || unit >= 0x80;
}

std::optional<ReadOnlyTextDecorationStyle> severity(std::u16string_view word) {
    // Four to seven units covers every name checked below; the buffer of eight leaves room for the
    // longest.
    if (word.size() < 4 || word.size() > 7) return std::nullopt;
    char lower[8] = {};
    for (std::size_t k = 0; k < word.size(); ++k) {
        const char16_t unit = word[k];
        if (unit >= 0x80) return std::nullopt;
        // ASCII upper case is folded by adding 32, so "WARNING" becomes "warning" and maps to
        // `logWarning`.
        lower[k] = static_cast<char>(unit >= u'A' && unit <= u'Z' ? unit + 32 : unit);
    }
    const std::string_view w(lower, word.size());
    using Style = ReadOnlyTextDecorationStyle;
    if (w == "trace") return Style::logTrace;
    if (w == "debug") return Style::logDebug;
    if (w == "info") return Style::logInfo;
    if (w == "warn" || w == "warning") return Style::logWarning;
    if (w == "error") return Style::logError;
    if (w == "fatal") return Style::logFatal;
    return std::nullopt;
}

}  // namespace

PlainTextLoadingError PlainTextLoadingError::tooLarge(std::int64_t actual) {
    // The size is reported in whole MiB, rounded down: 40,000,000 bytes gives 38.
    return {Kind::tooLarge, "文本文件超过 32 MiB 阅读上限（当前约 " + std::to_string(actual / 1'048'576) + " MiB）"};
}
PlainTextLoadingError PlainTextLoadingError::unreadable(const std::string& message) {
    return {Kind::unreadable, "无法读取文本文件：" + message};
}
PlainTextLoadingError PlainTextLoadingError::tooManyLines() { return {Kind::tooManyLines, "文本行数超过 4,000,000 行阅读上限"}; }
PlainTextLoadingError PlainTextLoadingError::derivedStateTooLarge() {
    return {Kind::derivedStateTooLarge, "文本展开后的内存需求超过 64 MiB 阅读上限"};
}
PlainTextLoadingError PlainTextLoadingError::undecodable() {
    return {Kind::undecodable, "无法识别文本编码；当前支持 UTF-8、UTF-16 BOM 与安全检测到的本地编码"};
}

LogLoadingError::LogLoadingError(Kind kind)
    : ViewerCaseError(kind, kind == Kind::notRegularFile ? "日志路径不是普通文件" : "日志读取期间仍在变化，请稍后重试") {}

PlainTextLineIndexBuild PlainTextLineIndex::build(std::u16string_view text, const PlainTextCancellation& isCancelled) {
    const auto n = static_cast<std::int64_t>(text.size());
    const char16_t* units = text.data();
    // First count the starts, asking the predicate as the walk goes and stopping at the line
    // budget the moment it is passed; then write them into a list of exactly that size.
    std::int64_t count = 1;
    for (std::int64_t o = 0; o < n; ++o) {
        if ((o & (lineIndexPollStride - 1)) == 0) pollText(isCancelled);
        const char16_t unit = units[o];
        // A CR always ends a line, and an LF ends one only when no CR precedes it, so CR LF counts
        // once. For "a\r\nb\rc" the count is 3.
        if (unit == u'\n' ? (o == 0 || units[o - 1] != u'\r') : unit == u'\r') {
            if (++count > PlainTextBudget::maximumLineCount) throw PlainTextLoadingError::tooManyLines();
        }
    }
    PlainTextLineIndexBuild result;
    // This pass needs no budget check, because the count is already bounded.
    result.starts.resize(static_cast<std::size_t>(count));
    std::int64_t* starts = result.starts.data();
    std::int64_t written = 1;
    starts[0] = 0;
    for (std::int64_t o = 0; o < n; ++o) {
        const char16_t unit = units[o];
        if (unit == u'\r') {
            // After CR LF the next line starts past the LF; after a lone CR it starts one past the
            // CR. "a\r\nb\rc" yields 0, 3, 5.
            starts[written++] = (o + 1 < n && units[o + 1] == u'\n') ? o + 2 : o + 1;
        } else if (unit == u'\n' && (o == 0 || units[o - 1] != u'\r')) {
            starts[written++] = o + 1;
        }
    }
    result.utf16Count = n;
    return result;
}

PlainTextLineIndexAppend PlainTextLineIndex::appending(std::u16string_view chunk, std::u16string_view text,
                                                       const std::vector<std::int64_t>& lineStarts,
                                                       const PlainTextCancellation& isCancelled) {
    // An empty chunk returns copies of the inputs unchanged.
    if (chunk.empty()) return {std::u16string(text), lineStarts};
    pollText(isCancelled);
    // An empty list is treated as the single start 0.
    const std::vector<std::int64_t> listed = lineStarts.empty() ? std::vector<std::int64_t>{0} : lineStarts;
    // The rescan starts at the second-to-last start, or at 0 when there is one start. Text "a\r"
    // with starts {0,2} plus chunk "\nb" rescans "a\r\nb" from 0 and gives {0,3}, dropping the
    // start at 2.
    const std::size_t k = listed.size() < 2 ? 0 : listed.size() - 2;
    const std::int64_t base = listed[k];
    const std::size_t from = static_cast<std::size_t>(std::clamp<std::int64_t>(base, 0, static_cast<std::int64_t>(text.size())));
    std::u16string tail(text.substr(from));
    tail += chunk;
    const PlainTextLineIndexBuild rebuilt = build(tail, isCancelled);
    PlainTextLineIndexAppend result;
    result.starts.reserve(k + rebuilt.starts.size());
    // Starts before `k` are kept as they were; the tail's starts are shifted by `base`, and
    // `appendStart` enforces the budget on the whole list.
    result.starts.assign(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(k));
    for (const std::int64_t start : rebuilt.starts) appendStart(result.starts, base + start);
    result.text.reserve(text.size() + chunk.size());
    result.text.append(text);
    result.text.append(chunk);
    return result;
}

LogHighlightResult LogSeverityHighlighter::highlight(std::u16string_view text, NSRange range,
                                                     const PlainTextCancellation& isCancelled) {
    LogHighlightResult result;
    const auto length = static_cast<std::int64_t>(text.size());
    // Both ends are clamped into the text; a range lying wholly outside it returns an empty,
    // untruncated result.
    const std::int64_t start = std::clamp<std::int64_t>(range.location, 0, length);
    const std::int64_t end = std::clamp<std::int64_t>(range.upperBound(), start, length);
    if (range.location > length || range.upperBound() < 0) return result;
    // A range over the budget gets no decorations, only the truncation flag.
    if (end - start > LogBudget::maximumHighlightUTF16) {
        result.wasTruncated = true;
        return result;
    }
    const char16_t* units = text.data();
    // This is the first stride multiple at or after `start`, for example 20000 to 32768.
    // `pollThrough` asks once per multiple passed, as stepping unit by unit would.
    std::int64_t nextPoll = (start + highlightPollStride - 1) & ~(highlightPollStride - 1);
    const auto pollThrough = [&](std::int64_t position) {
        while (nextPoll <= position) {
            pollText(isCancelled);
            nextPoll += highlightPollStride;
        }
    };
    std::int64_t p = start;
    while (p < end) {
        pollThrough(p);
        const char16_t unit = units[p];
        if (unit == 0x1B) {
            // ESC '[' begins a CSI sequence, skipped through its final byte '@'..'~' or to the
            // range end; a lone ESC skips only itself.
            if (p + 1 < end && units[p + 1] == u'[') {
                p += 2;
                while (p < end) {
                    pollThrough(p);
                    const char16_t c = units[p++];
                    if (c >= 64 && c <= 126) break;
                }
            } else {
                ++p;
            }
            continue;
        }
        if (!isWordUnit(unit)) {
            ++p;
            continue;
        }
        std::int64_t wordEnd = p + 1;
        while (wordEnd < end && isWordUnit(units[wordEnd])) {
            pollThrough(wordEnd);
            ++wordEnd;
        }
        // A word that continues before the range start or past `end` in the full text is a
        // fragment, so a range boundary inside "errors" never yields "error".
        const bool cutAtStart = p == start && p > 0 && isWordUnit(units[p - 1]);
        const bool cutAtEnd = wordEnd < length && isWordUnit(units[wordEnd]);
        if (!cutAtStart && !cutAtEnd) {
            if (const auto style = severity(text.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(wordEnd - p)))) {
                // At most 10,000 tokens are kept; finding one more stops the walk and sets the
                // flag.
                if (static_cast<std::int64_t>(result.decorations.size()) >= LogBudget::maximumSeverityTokens) {
                    result.wasTruncated = true;
                    return result;
                }
                result.decorations.push_back({{p, wordEnd - p}, *style});
            }
        }
        p = wordEnd;
    }
    return result;
}

}  // namespace lirvex
