#pragma once

// The preview page: the file's Markdown rendered and styled with the default theme, under a fixed
// head whose content-security policy admits no script, font, frame or remote resource. Files that
// are too large, unreadable or undecodable, and files whose parse would need more memory than it
// may hold, get a one-sentence page in the same dress.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lirvex {

namespace QuickLookPreviewHTML {

// `parseTooLarge`: the renderer refused the file, its parse having passed what it may hold
// (MarkdownReferenceBudget): a text that makes the parser build far more than it holds, whatever
// it does it with (rows padded to a wide header, markers on every byte, link references copied
// into their uses), or a process that may hold little. The page names none of these, only what
// they share, so that it never blames a cause the text does not have.
enum class PreviewError : std::uint8_t { unreadable, tooLarge, undecodable, parseTooLarge };

// The sentence the error page shows.
std::string_view errorDescription(PreviewError error);

// A file of exactly this many bytes is still rendered.
constexpr std::uintmax_t sizeLimit = 1048576;

// The complete page for the file; never fails.
std::string document(const std::filesystem::path& file);
std::string errorDocument(PreviewError error);

// The fixed head (598 bytes), the closing after the theme CSS and the tail after the body.
std::string_view pageHead();
std::string_view pageClosing();
std::string_view pageTail();

}  // namespace QuickLookPreviewHTML

}  // namespace lirvex
