/*
 * Turns a Markdown file into a complete HTML page for the preview, or into an error page that
 * carries one fixed message. `document` checks the file's size before reading, then decodes the
 * file and renders it within a budget. Every failure maps to a `PreviewError` and goes through
 * `errorDocument`, so the caller always gets a page. `page` wraps any body in the same head, the
 * default theme CSS, the closing markup and the tail.
 */
#include "LirvexQuickLook/QuickLookPreviewHTML.h"

#include "LirvexCore/markdown/MarkdownRenderer.h"

#include "LirvexCore/foundation/TextFileReader.h"
#include "LirvexCore/page/PageAssets.h"
#include "LirvexCore/page/ThemeCSS.h"

#include <system_error>

namespace lirvex::QuickLookPreviewHTML {

namespace {

// Sizes the buffer for all five parts up front, so the appends need no further allocation.
std::string page(std::string_view body) {
    const std::string& css = ThemeCSS::defaultCSS();
    std::string out;
    out.reserve(pageHead().size() + css.size() + pageClosing().size() + body.size() + pageTail().size());
    out.append(pageHead()).append(css).append(pageClosing()).append(body).append(pageTail());
    return out;
}

// Ampersands first, so the entities made after them are not escaped again.
std::string escapeText(std::string_view text) {
    std::string out;
    // Quotes are left as they are; the escaped text is used only between tags.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string_view errorDescription(PreviewError error) {
    switch (error) {
        case PreviewError::unreadable: return "无法读取 Markdown 文件。";
        case PreviewError::tooLarge: return "文件超过 1 MiB，Quick Look 未渲染全文。";
        case PreviewError::undecodable: return "无法识别文件编码。";
        case PreviewError::parseTooLarge: return "文件解析所需内存过大，Quick Look 未渲染全文。";
    }
    // Reached only for a value outside the listed cases.
    return "无法读取 Markdown 文件。";
}

std::string_view pageHead() { return PageAssets::text("quicklook-head.html"); }
std::string_view pageClosing() { return "\n</style></head><body><main id=\"lirvex-content\">"; }
std::string_view pageTail() { return "</main></body></html>"; }

std::string errorDocument(PreviewError error) {
    return page("<p>" + escapeText(errorDescription(error)) + "</p>");
}

std::string document(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return errorDocument(PreviewError::unreadable);
    // The size is checked before reading, so a file over the limit is never read.
    if (size > sizeLimit) return errorDocument(PreviewError::tooLarge);
    auto read = TextFileReader::read(file);
    if (!read) {
        // Any read failure other than an undecodable text becomes the unreadable page.
        const bool undecodable = std::holds_alternative<TextFileReader::Undecodable>(read.error());
        return errorDocument(undecodable ? PreviewError::undecodable : PreviewError::unreadable);
    }
    auto html = MarkdownRenderer().renderWithinBudget(read->text);
    // A render that returns no HTML becomes the `parseTooLarge` page.
    if (!html) return errorDocument(PreviewError::parseTooLarge);
    return page(*html);
}

}  // namespace lirvex::QuickLookPreviewHTML
