#pragma once

// The reading pipeline's wording: reading and decoding a Markdown file in one call, the
// user-facing failure texts, and the window of source lines shown around a line.

#include "LirvexCore/foundation/Result.h"
#include "LirvexCore/foundation/TextFileReader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lirvex {

// Why a Markdown file could not be read as text.
struct MarkdownReadingLoadError {
    // Reading failed; `message` is the system's description of the error.
    struct Unreadable {
        std::string message;
        friend bool operator==(const Unreadable&, const Unreadable&) = default;
    };
    // No decoder accepted the bytes.
    struct Undecodable {
        friend bool operator==(const Undecodable&, const Undecodable&) = default;
    };

    std::variant<Unreadable, Undecodable> value;

    MarkdownReadingLoadError(Unreadable unreadable) : value(std::move(unreadable)) {}
    MarkdownReadingLoadError(Undecodable undecodable) : value(undecodable) {}
    explicit MarkdownReadingLoadError(const TextFileReader::ReadError& error);

    // Reads the whole file with a plain read (links are followed, no file revision is taken) and
    // decodes it. Failures come back as values; no dialect repair is applied.
    static Result<std::string, MarkdownReadingLoadError> readText(const std::filesystem::path& file);

    std::string userMessage() const;

    friend bool operator==(const MarkdownReadingLoadError&, const MarkdownReadingLoadError&) = default;
};

// The user-facing failure texts of the reading pipeline; `detail` is inserted as given.
namespace MarkdownReadingFailureMessage {

inline constexpr std::string_view staleFirstBatch = "渲染失败：准备结果身份已过期";
inline constexpr std::string_view tailBlockCountMismatch = "渲染失败：全文块数与首屏计划不一致";
inline constexpr std::string_view taskCanvasRecovery = "任务已写入磁盘，但阅读画布恢复失败";
inline constexpr std::string_view outOfOrderDOMBatch = "原生侧拒绝了乱序 DOM 批次";

std::string firstBatchInjection(std::string_view detail);
std::string tailInjection(std::string_view detail);
std::string tailEncoding(std::string_view detail);
std::string tailPreparation(std::string_view detail);
std::string open(std::string_view detail);
std::string update(std::string_view detail);
std::string refresh(std::string_view detail);
std::string canvasRecovery(std::string_view detail);

}  // namespace MarkdownReadingFailureMessage

namespace MarkdownReadingContextSnippet {

struct Slice {
    std::string text;                  // the window's lines joined by "\n"
    std::optional<std::int64_t> start;  // first line of the window, from 1
    std::optional<std::int64_t> end;    // last line of the window

    friend bool operator==(const Slice&, const Slice&) = default;
};

// About `maximumLines` lines of `markdown` (UTF-8) around `centreLine` (from 1; absent or below 1
// means the first line), starting half the window above the centre. Every line feed, vertical
// tab, form feed, carriage return, U+0085, U+2028 and U+2029 ends a line of its own, so CR LF
// counts as two breaks. With `maximumLines` 0 (or less) the text is empty and `end` is `start` − 1.
Slice viewportSlice(std::string_view markdown, std::optional<std::int64_t> centreLine, std::int64_t maximumLines);

}  // namespace MarkdownReadingContextSnippet

}  // namespace lirvex
