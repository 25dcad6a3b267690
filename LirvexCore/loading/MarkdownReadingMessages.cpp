/*
 * Supplies the reading pipeline's wording and source windows. It reads and decodes a file, turning
 * reader errors into load errors that carry a user message, and joins fixed failure texts around a
 * caller's detail. It also cuts a window of source lines around a centre line, splitting on every
 * Unicode line break as a separate break.
 */
#include "LirvexCore/loading/MarkdownReadingMessages.h"

#include <algorithm>
#include <vector>

namespace lirvex {

// MARK: - Load error

MarkdownReadingLoadError::MarkdownReadingLoadError(const TextFileReader::ReadError& error)
    : value(std::holds_alternative<TextFileReader::Unreadable>(error)
                ? decltype(value)(Unreadable{std::get<TextFileReader::Unreadable>(error).message})
                : decltype(value)(Undecodable{})) {}

Result<std::string, MarkdownReadingLoadError> MarkdownReadingLoadError::readText(const std::filesystem::path& file) {
    auto loaded = TextFileReader::readPreservingMetadata(file);
    // Any reader error is turned into a load error value; nothing throws from here on failure.
    if (!loaded) return failure(MarkdownReadingLoadError(loaded.error()));
    // The decoded text is moved out of the result rather than copied.
    return std::move(loaded.value().text);
}

std::string MarkdownReadingLoadError::userMessage() const {
    // The system's message is appended to the unreadable prefix; every other case, meaning
    // undecodable bytes, gets one fixed text.
    if (const auto* unreadable = std::get_if<Unreadable>(&value)) return "无法读取文件：" + unreadable->message;
    return "无法识别文件编码（已尝试 BOM / UTF-8 / 字节检测 / GB18030）";
}

// MARK: - Failure texts

namespace MarkdownReadingFailureMessage {
namespace {

std::string joined(std::string_view head, std::string_view detail, std::string_view tail = {}) {
    // The text is sized once for all three parts, so appending never reallocates.
    std::string text;
    text.reserve(head.size() + detail.size() + tail.size());
    text.append(head).append(detail).append(tail);
    return text;
}

}  // namespace

std::string firstBatchInjection(std::string_view detail) { return joined("渲染失败：内容注入未完成（", detail, "）"); }
std::string tailInjection(std::string_view detail) { return joined("渲染失败：后续正文注入未完成（", detail, "）"); }
std::string tailEncoding(std::string_view detail) { return joined("渲染失败：后续正文无法编码（", detail, "）"); }
std::string tailPreparation(std::string_view detail) { return joined("全文准备失败：", detail); }
std::string open(std::string_view detail) { return joined("无法打开文档：", detail); }
std::string update(std::string_view detail) { return joined("更新失败：", detail); }
std::string refresh(std::string_view detail) { return joined("无法刷新文档：", detail); }
std::string canvasRecovery(std::string_view detail) { return joined("阅读画布恢复失败：", detail); }

}  // namespace MarkdownReadingFailureMessage

// MARK: - Context window

namespace MarkdownReadingContextSnippet {
namespace {

// The lines of a UTF-8 text; each newline character ends one line, so there is always one more
// line than there are newline characters.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    // Pushes the line that ends at `i`, then steps past the separator, whose length is 1 to 3
    // bytes.
    auto cut = [&](std::size_t separatorLength) {
        lines.push_back(text.substr(start, i - start));
        i += separatorLength;
        start = i;
    };
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // Past the end it returns 0, so a multi-byte separator cut short at the end of the text is
        // not read out of bounds and does not end a line.
        auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            cut(1);
        } else if (c == 0xC2 && next(1) == 0x85) {
            cut(2);  // U+0085 NEXT LINE
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            cut(3);  // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
        } else {
            ++i;
        }
    }
    // The final segment is always pushed. Text ending in a break therefore gives a trailing empty
    // line ("a\n" gives "a" and ""), and empty text gives one empty line.
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

Slice viewportSlice(std::string_view markdown, std::optional<std::int64_t> centreLine, std::int64_t maximumLines) {
    // A negative window is read as an empty one rather than as a fault of the caller.
    maximumLines = std::max<std::int64_t>(maximumLines, 0);
    auto lines = splitLines(markdown);
    auto lineCount = static_cast<std::int64_t>(lines.size());
    std::int64_t half = maximumLines < 2 ? 1 : maximumLines / 2;
    // `lineCount` is at least 1, so the centre always lies within the text.
    std::int64_t centre = !centreLine || *centreLine < 1 ? 1 : std::min(*centreLine, lineCount);
    std::int64_t start = std::max<std::int64_t>(centre - half, 1);
    // Near the end, the window shrinks instead of moving up. For example, centre 100 of 100 lines
    // with a window of 10 gives start 95 and end 100, which is six lines.
    std::int64_t end = std::min(start + maximumLines - 1, lineCount);
    std::string text;
    for (auto line = start; line <= end; ++line) {
        if (line > start) text.push_back('\n');
        // Indexing is in range because `start` is at least 1 and `end` is at most `lineCount`.
        text.append(lines[static_cast<std::size_t>(line - 1)]);
    }
    return {std::move(text), start, end};
}

}  // namespace MarkdownReadingContextSnippet

}  // namespace lirvex
