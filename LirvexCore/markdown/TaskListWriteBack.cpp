/*
 * Rewrites the single box character of a Markdown task item inside a file. findLine finds the
 * requested line's byte span in the UTF-8 text. rewriteLine checks that line, counted in grapheme
 * characters, for a bullet or numbered marker, a blank gap and a bracketed box.
 * TaskListToggle::toggle splices the rewritten line back between the untouched bytes.
 * TaskListWriteBack::toggle guards this with the file's revision: it rejects a file whose identity
 * or decoded text differs from what the caller expected, and it replaces the file only while its
 * identity is still the one it just read.
 */
#include "LirvexCore/markdown/TaskListWriteBack.h"

#include "LirvexCore/foundation/TextFileReader.h"
#include "LirvexCore/foundation/TextFileWriter.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/foundation/VerifiedAtomicFileWriter.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <exception>
#include <utility>
#include <vector>

namespace lirvex {

namespace {

// Byte offsets of one line in the UTF-8 text. The line break itself never lies inside the span.
struct LineSpan {
    std::size_t start = 0;
    std::size_t end = 0;  // before the line's break
};

// Line feeds and carriage returns are single bytes in UTF-8 and never part of another character,
// so walking bytes finds the same breaks as walking scalars.
std::optional<LineSpan> findLine(std::string_view text, std::int64_t wanted) {
    // Line numbers are 1-based, so zero and negative numbers never match.
    if (wanted < 1) return std::nullopt;
    std::int64_t line = 1;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        if (line == wanted) return LineSpan{start, i};
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        ++line;
        start = i;
    }
    if (line == wanted) return LineSpan{start, text.size()};
    return std::nullopt;
}

// A character counts as a number when its first scalar has a numeric type (digits, but also
// other numerals such as "½" or "Ⅻ").
bool isNumeric(std::u16string_view character) {
    UChar32 scalar;
    std::size_t i = 0;
    // Reads one scalar and joins a surrogate pair if there is one. Callers pass only characters
    // that exist, so the view is never empty.
    U16_NEXT(character.data(), i, character.size(), scalar);
    return u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The line with its box rewritten, or nothing when it is no task line.
std::optional<std::u16string> rewriteLine(std::u16string line, bool checked) {
    const std::vector<std::size_t> bounds = Unicode::graphemeBoundaries(line);
    // Character i spans bounds[i] to bounds[i+1], so n boundaries give n-1 characters. An empty
    // list gives none, which the check below rejects.
    const std::size_t count = bounds.empty() ? 0 : bounds.size() - 1;
    auto character = [&](std::size_t index) {
        return std::u16string_view(line).substr(bounds[index], bounds[index + 1] - bounds[index]);
    };
    auto isBlank = [&](std::size_t index) { return character(index) == u" " || character(index) == u"\t"; };

    std::size_t at = 0;
    while (at < count && isBlank(at)) ++at;
    // A line of nothing but spaces and tabs, or an empty line, is no task line.
    if (at >= count) return std::nullopt;
    const std::u16string_view first = character(at);
    // Any other marker must be one or more numeric characters followed by "." or ")", as in "12) [
    // ] a".
    if (first == u"-" || first == u"*" || first == u"+") {
        ++at;
    } else {
        const std::size_t digits = at;
        while (at < count && isNumeric(character(at))) ++at;
        if (at == digits || at >= count || (character(at) != u"." && character(at) != u")")) return std::nullopt;
        ++at;
    }
    const std::size_t gap = at;
    while (at < count && isBlank(at)) ++at;
    // At least one blank must follow the marker, and three characters must remain for "[", the box
    // and "]". For "- [x]": the gap starts at 1, the box search starts at 2, count is 5, and 2+3 ≤
    // 5 passes.
    if (at == gap || at + 3 > count) return std::nullopt;
    const std::u16string_view box = character(at + 1);
    if (character(at) != u"[" || character(at + 2) != u"]" || (box != u" " && box != u"x" && box != u"X")) {
        return std::nullopt;
    }
    // The box is a space, x or X, each a single UTF-16 unit, so overwriting that one unit leaves
    // every other unit in place.
    line[bounds[at + 1]] = checked ? u'x' : u' ';
    return line;
}

}  // namespace

std::optional<std::string> TaskListToggle::toggle(std::string_view markdown, std::int64_t line, bool checked) {
    const auto span = findLine(markdown, line);
    if (!span) return std::nullopt;
    // Only the line is converted to UTF-16 for the check. The bytes before and after it are copied
    // unchanged, so other lines and their breaks keep their exact bytes.
    const auto rewritten = rewriteLine(Unicode::toUTF16(markdown.substr(span->start, span->end - span->start)), checked);
    if (!rewritten) return std::nullopt;
    std::string result;
    result.reserve(markdown.size());
    result.append(markdown.substr(0, span->start));
    result.append(Unicode::toUTF8(*rewritten));
    result.append(markdown.substr(span->end));
    return result;
}

TaskListWriteBack::Outcome TaskListWriteBack::toggle(const std::filesystem::path& fileAt,
                                                     std::string_view expectedContent,
                                                     const FileRevisionIdentity& expectedRevision,
                                                     std::int64_t line, bool checked) {
    namespace Writer = VerifiedAtomicFileWriter;
    Writer::Revision current;
    try {
        // Opened without following a symbolic link in the file's place.
        current = Writer::readRevision(fileAt);
    } catch (const std::exception& error) {
        return {Outcome::IoError{std::string("读取失败：") + error.what()}};
    }
    // The identity is compared before decoding, so a file changed since the caller's read is a
    // Conflict without further work.
    if (current.identity != expectedRevision) return {Outcome::Conflict{}};

    auto loaded = TextFileReader::readPreservingMetadata(std::string_view(current.data));
    if (!loaded) {
        if (const auto* unreadable = std::get_if<TextFileReader::Unreadable>(&loaded.error())) {
            return {Outcome::IoError{"读取失败：" + unreadable->message}};
        }
        return {Outcome::IoError{"无法识别文件编码"}};
    }
    // A file with the same identity but different text is still a Conflict, so `line` always
    // refers to the text the caller holds.
    if (!Unicode::canonicallyEqual(std::string_view(loaded->text), expectedContent)) return {Outcome::Conflict{}};

    auto toggled = TaskListToggle::toggle(loaded->text, line, checked);
    if (!toggled) return {Outcome::NotATaskLine{}};

    Writer::ReplacementResult result;
    try {
        const std::string bytes = TextFileWriter::encode(*toggled, loaded->metadata);
        // The identity read at the start goes to replace, so a change made between that read and
        // the write raises targetChanged and becomes a Conflict instead of being overwritten.
        result = Writer::replace(bytes, fileAt, current.identity);
    } catch (const Writer::WriteError& error) {
        if (error.kind() == Writer::WriteError::Kind::targetChanged) return {Outcome::Conflict{}};
        return {Outcome::IoError{std::string("写入失败：") + error.what()}};
    } catch (const std::exception& error) {
        return {Outcome::IoError{std::string("写入失败：") + error.what()}};
    }
    // Here the bytes are already written, yet the result is an IoError rather than Written because
    // durability is not shown.
    if (std::holds_alternative<Writer::ReplacementResult::DirectorySyncFailed>(result.durability)) {
        return {Outcome::IoError{"内容已写入，但磁盘目录同步失败；请确认磁盘状态后重试"}};
    }
    // Returns the new text together with the identity that replace reported, so a later toggle can
    // be checked against this revision.
    return {Outcome::Written{std::move(*toggled), result.identity}};
}

}  // namespace lirvex
