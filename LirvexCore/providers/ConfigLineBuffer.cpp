/*
 * Splits text into lines that each remember their own terminator, so joining them back reproduces
 * valid UTF-8 input byte for byte, including a leading byte-order mark and a missing final break.
 * The constructor picks one newline style for inserted lines: CRLF if any line ended so, LF
 * otherwise. Insert, remove and replace keep the rule that only the last line may lack a
 * terminator, moving that open end when an edit touches it.
 */
#include "LirvexCore/providers/internal/ConfigLineBuffer.h"

namespace lirvex {

namespace {

constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

ConfigLineBuffer::ConfigLineBuffer(std::string_view text) {
    if (text.starts_with(utf8ByteOrderMark)) {
        byteOrderMark = true;
        text.remove_prefix(utf8ByteOrderMark.size());
    }
    bool sawCRLF = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back({lossyUTF8(text.substr(start)), ""});
            break;
        }
        // The feed > start test keeps an empty line from reading the previous line's terminator,
        // or before the text at offset zero.
        const bool crlf = feed > start && text[feed - 1] == '\r';
        sawCRLF = sawCRLF || crlf;
        const std::size_t end = crlf ? feed - 1 : feed;
        lines.push_back({lossyUTF8(text.substr(start, end - start)), std::string(crlf ? "\r\n" : "\n")});
        start = feed + 1;
    }
    newline = sawCRLF ? "\r\n" : "\n";
}

std::string ConfigLineBuffer::text() const {
    std::string joined(byteOrderMark ? utf8ByteOrderMark : std::string_view());
    for (const auto& line : lines) {
        joined += line.text;
        joined += line.terminator;
    }
    return joined;
}

void ConfigLineBuffer::insertLines(const std::vector<std::string>& texts, std::size_t at) {
    if (texts.empty()) return;
    // Example: lines "a" with an open end, insert "b" at 1: "a" gets the newline and "b" takes
    // over the open end, giving "a\nb".
    const bool appendsAfterOpenEnd = at == lines.size() && !lines.empty() && lines.back().terminator.empty();
    std::vector<ConfigLine> added;
    added.reserve(texts.size());
    for (const auto& text : texts) added.push_back({text, newline});
    if (appendsAfterOpenEnd) {
        lines.back().terminator = newline;
        added.back().terminator.clear();
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
}

void ConfigLineBuffer::removeLines(std::size_t lower, std::size_t upper) {
    if (lower >= upper) return;
    // Requires upper to be at most lines.size(); when the removed block held the open end, the new
    // last line loses its break.
    const bool removesOpenEnd = upper == lines.size() && lines.back().terminator.empty();
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(lower), lines.begin() + static_cast<std::ptrdiff_t>(upper));
    if (removesOpenEnd && !lines.empty()) lines.back().terminator.clear();
}

void ConfigLineBuffer::replaceLines(std::size_t lower, std::size_t upper, const std::vector<std::string>& texts) {
    if (lower >= upper) {
        insertLines(texts, lower);
        return;
    }
    if (texts.empty()) {
        // Nothing to put back: a plain removal, so a file without a final line break keeps it so.
        removeLines(lower, upper);
        return;
    }
    const bool replacesOpenEnd = upper == lines.size() && lines.back().terminator.empty();
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(lower), lines.begin() + static_cast<std::ptrdiff_t>(upper));
    std::vector<ConfigLine> added;
    added.reserve(texts.size());
    for (const auto& text : texts) added.push_back({text, newline});
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lower), added.begin(), added.end());
    // When the open end was replaced, the new lines reach the buffer's end and the last of them
    // takes over the missing break.
    if (replacesOpenEnd && lower + texts.size() == lines.size()) lines.back().terminator.clear();
}

}  // namespace lirvex
