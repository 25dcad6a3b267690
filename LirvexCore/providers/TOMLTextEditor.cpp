/*
 * Reads and rewrites TOML text line by line, so that writing or removing an entry touches only
 * that entry's lines, plus at most one separating blank line. scan() walks the lines once and
 * records each [table] or [[array]] header and each key = value assignment, with the lines its
 * value spans; it parses no values. tableRegion and sentinelBlocks turn a scan into the line
 * region of a plain table or of a marked block. The Cursor parses values only when they are read
 * or compared. Each public operation rescans first, so no stored position goes stale, and a
 * malformed or conflicting layout throws ConfigEditorError instead of being edited.
 */
#include "LirvexCore/providers/internal/TOMLTextEditor.h"

#include "LirvexCore/platform/TextEncoding.h"
#include "LirvexCore/providers/ConfigNumberText.h"
#include "LirvexCore/providers/ConfigText.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace lirvex {

namespace {

using Kind = ConfigEditorError::Kind;
using Path = std::vector<std::string>;

std::string lineLabel(std::size_t line) { return "第 " + std::to_string(line + 1) + " 行"; }

// The characters of a bare TOML key: ASCII letters, digits, underscore and hyphen. Any other
// character forces the key into quotes.
bool isBareKeyScalar(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-';
}

bool isSpaceOrTab(char32_t c) { return c == U' ' || c == U'\t'; }

// Counts the consecutive marks starting at `from`. This gives 0 when `from` is at the end or holds
// another character, so "'''x" from 0 with mark ' gives 3.
std::size_t runLength(const std::u32string& scalars, std::size_t from, char32_t mark) {
    std::size_t end = from;
    while (end < scalars.size() && scalars[end] == mark) ++end;
    return end - from;
}

// Follows strings and brackets (not values) to find where an assignment's value ends.
struct ValueExtent {
    // Which kind of string, if any, the scan is inside; it carries over between calls so that a
    // value spanning several lines can be fed one line at a time.
    enum class State { plain, basic, literal, multilineBasic, multilineLiteral };
    State state = State::plain;
    // The number of brackets and braces opened outside strings and not yet closed; while it is not
    // zero the value goes on to the next line, as in `args = [` followed by element lines.
    long depth = 0;

    void run(const std::u32string& s, std::size_t from) {
        std::size_t k = from;
        while (k < s.size()) {
            const char32_t c = s[k];
            // Inside a string: its quote ends a one-line string, three or more end a multi-line one.
            auto closeString = [&](char32_t quote, bool singleLine) {
                // A one-line string closes on its single quote. A multi-line string needs a run of
                // at least three quotes, and the whole run is used up, so `a""""` ends the string
                // with one quote as content.
                const std::size_t run = c != quote ? 0 : singleLine ? 1 : runLength(s, k, c);
                if ((singleLine && run == 1) || run >= 3) {
                    state = State::plain;
                    k += run;
                } else {
                    ++k;
                }
            };
            switch (state) {
                case State::plain:
                    // Three quotes open a multi-line string and are skipped together; a single
                    // quote opens a one-line string.
                    if (c == U'"' || c == U'\'') {
                        const bool multi = runLength(s, k, c) >= 3;
                        state = c == U'"' ? (multi ? State::multilineBasic : State::basic)
                                          : (multi ? State::multilineLiteral : State::literal);
                        k += multi ? 3 : 1;
                        continue;
                    }
                    if (c == U'#') return;  // the rest of the line is a comment
                    if (c == U'[' || c == U'{') ++depth;
                    if (c == U']' || c == U'}') --depth;
                    ++k;
                    break;
                case State::basic:
                case State::multilineBasic:
                    // A backslash skips itself and the next scalar, so an escaped quote such as \"
                    // never closes a basic string; literal strings have no escapes.
                    if (c == U'\\') {
                        k += 2;
                        continue;
                    }
                    closeString(U'"', state == State::basic);
                    break;
                case State::literal:
                case State::multilineLiteral:
                    closeString(U'\'', state == State::literal);
                    break;
            }
        }
    }

    // True when the line ended inside a one-line string; TOML does not let such a string go on, so
    // scan() reports it as unclosed.
    bool singleLineStringOpen() const { return state == State::basic || state == State::literal; }
    // A value continues onto the next line while a multi-line string is open or the bracket depth
    // is not zero.
    bool continues() const { return state == State::multilineBasic || state == State::multilineLiteral || depth != 0; }
};

// Places a value under a dotted key; `prefix` goes before every reason ("第 N 行" or nothing).
void placeMember(ConfigValue::Members& members, const Path& path, std::size_t from, ConfigValue value,
                 const std::string& location, const std::string& prefix) {
    // Walks the dotted key one component at a time, from position `from`. A path past its end
    // places nothing.
    if (from >= path.size()) return;
    const std::string& key = path[from];
    ConfigMember* existing = nullptr;
    for (auto& member : members) {
        if (configTextEqual(member.key, key)) {
            existing = &member;
            break;
        }
    }
    // At the last component a key that already exists is a duplicate, even if it was created
    // earlier as a table. So `a.b = 1` after `a.b.c = 2` throws.
    if (from + 1 == path.size()) {
        if (existing) throw ConfigEditorError(Kind::unrecognized, location, prefix + "的 " + key + " 键重复");
        members.push_back({key, std::move(value)});
        return;
    }
    // A missing intermediate key becomes a new object holding the rest of the path. Example:
    // placing a.b.c = 1 into empty members gives {a: {b: {c: 1}}}.
    if (!existing) {
        ConfigValue::Members inner;
        placeMember(inner, path, from + 1, std::move(value), location, prefix);
        members.push_back({key, ConfigValue::object(std::move(inner))});
        return;
    }
    // An intermediate key that already exists must hold an object. If it holds a scalar, the same
    // name is being used as both value and table, and this throws.
    ConfigValue::Members* inner = existing->value.members();
    if (!inner) throw ConfigEditorError(Kind::unrecognized, location, prefix + "的 " + key + " 既是值又是表");
    placeMember(*inner, path, from + 1, std::move(value), location, prefix);
}

// Words are checked on the raw token before anything else: true, false, and the inf and nan forms
// with or without a sign. Any sign on nan gives the same quiet NaN.
ConfigValue scalarValue(std::string_view token, std::size_t line, const std::string& location) {
    if (token == "true") return true;
    if (token == "false") return false;
    if (token == "inf" || token == "+inf") return std::numeric_limits<double>::infinity();
    if (token == "-inf") return -std::numeric_limits<double>::infinity();
    if (token == "nan" || token == "+nan" || token == "-nan") return std::numeric_limits<double>::quiet_NaN();
    auto fail = [&](const std::string& piece) {
        return ConfigEditorError(Kind::unrecognized, location, lineLabel(line) + piece);
    };
    // Underscores are dropped before numbers are read, so "1_000" is read as 1000 and "0xff_ff" as
    // 0xffff.
    std::string digits;
    for (char c : token) {
        if (c != '_') digits.push_back(c);
    }
    struct Prefix {
        const char* text;
        int base;
    };
    // A 0x, 0o or 0b prefix selects base 16, 8 or 2. Example: "0xFF" leaves "FF", whose digits 15
    // and 15 are both below 16, so the result is 255. A bare "0x" leaves nothing and fails.
    for (const Prefix prefix : {Prefix{"0x", 16}, Prefix{"0o", 8}, Prefix{"0b", 2}}) {
        if (digits.rfind(prefix.text, 0) != 0) continue;
        const std::string rest = digits.substr(2);
        bool valid = !rest.empty();
        for (char c : rest) {
            int digit = (c >= '0' && c <= '9') ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : 99;
            // Each character must be a digit of the chosen base; letters beyond f, and other
            // characters, map to 99 and fail any base.
            valid = valid && digit < prefix.base;
        }
        std::int64_t value = 0;
        if (valid) {
            // from_chars reports a value too large for std::int64_t as an error, so an overflowing
            // literal fails here instead of wrapping.
            auto result = std::from_chars(rest.data(), rest.data() + rest.size(), value, prefix.base);
            valid = result.ec == std::errc() && result.ptr == rest.data() + rest.size();
        }
        if (!valid) throw fail("的数字 " + std::string(token) + " 读不出来");
        return value;
    }
    // A dot or exponent marks a float, read by ConfigNumberText::parseDouble. A prefixed token
    // never reaches this check, so "0x1e" stays hexadecimal.
    if (digits.find_first_of(".eE") != std::string::npos) {
        auto value = ConfigNumberText::parseDouble(digits);
        if (!value) throw fail("的值 " + std::string(token) + " 认不出");
        return *value;
    }
    // What is left must be an optionally signed run of decimal digits. Anything else, a date
    // included, fails with the date-time note.
    std::string_view unsigned_part = digits;
    if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) unsigned_part.remove_prefix(1);
    bool valid = !unsigned_part.empty();
    for (char c : unsigned_part) valid = valid && c >= '0' && c <= '9';
    std::int64_t value = 0;
    if (valid) {
        // from_chars does not accept a leading '+', so it is skipped; "+42" is read from "42",
        // while "-42" keeps its sign.
        const char* begin = digits.data() + (digits.front() == '+' ? 1 : 0);
        auto result = std::from_chars(begin, digits.data() + digits.size(), value);
        valid = result.ec == std::errc() && result.ptr == digits.data() + digits.size();
    }
    if (!valid) throw fail("的值 " + std::string(token) + " 认不出（日期时间暂不支持）");
    return value;
}

// An empty key has to be written as "" because a bare key cannot be empty. needsQuoting alone
// would pass it bare, since it finds no bad character.
std::string renderKey(const std::string& key) {
    return !key.empty() && !TOMLTextEditor::needsQuoting(key) ? key : TOMLTextEditor::quoted(key);
}

// A line is a comment when its first non-blank character is '#'.
bool isComment(std::string_view text) {
    std::string_view trimmed = ConfigText::trimmedWhitespace(text);
    return !trimmed.empty() && trimmed.front() == '#';
}

}  // namespace

// MARK: cursor

void TOMLTextEditor::Cursor::fail(const std::string& piece) const {
    // Always throws, with the cursor's line in the reason; callers rely on it never returning.
    throw ConfigEditorError(Kind::unrecognized, location, lineLabel(line) + piece);
}

void TOMLTextEditor::Cursor::skipSpaces() {
    while (!atEnd() && isSpaceOrTab(peek())) ++position;
}

// Unlike skipSpaces, this also crosses line breaks and comments. It is used inside arrays and
// inline tables and around text joined from several lines.
void TOMLTextEditor::Cursor::skipBlanksAndComments() {
    while (!atEnd()) {
        const char32_t c = peek();
        if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') {
            ++position;
        } else if (c == U'#') {
            while (!atEnd() && peek() != U'\n') ++position;
        } else {
            return;
        }
    }
}

// Reads a dotted key whose parts may be bare, basic-quoted or literal-quoted, with spaces allowed
// around the dots. Example: `a."b.c" . d` gives {"a", "b.c", "d"}.
std::vector<std::string> TOMLTextEditor::Cursor::parseKeyPath() {
    std::vector<std::string> components;
    for (;;) {
        skipSpaces();
        if (atEnd()) fail("缺少键");
        if (peek() == U'"') {
            components.push_back(parseBasicString());
        } else if (peek() == U'\'') {
            components.push_back(parseLiteralString());
        } else {
            const std::size_t start = position;
            while (!atEnd() && isBareKeyScalar(peek())) ++position;
            // After a dot a key is still owed; anywhere else the text is simply not a key.
            if (start == position) fail(components.empty() ? "的键认不出" : "缺少键");
            components.push_back(ConfigText::fromScalars(std::u32string_view(scalars).substr(start, position - start)));
        }
        skipSpaces();
        // Stops at the first character after a part that is not a dot, such as '=' or ']', and
        // leaves the cursor on it for the caller to check.
        if (atEnd() || peek() != U'.') return components;
        ++position;
    }
}

std::string TOMLTextEditor::Cursor::parseBasicString() {
    // Three or more quotes open a multi-line basic string; the delimiter is three quotes wide.
    const bool multiline = runLength(scalars, position, U'"') >= 3;
    position += multiline ? 3 : 1;
    // A line break right after the opening delimiter of a multi-line string is not part of the
    // content, so \r\n or \n there is skipped.
    if (multiline) {
        if (!atEnd() && peek() == U'\r') ++position;
        if (!atEnd() && peek() == U'\n') ++position;
    }
    std::u32string content;
    for (;;) {
        if (atEnd()) fail("的字符串没有闭合");
        const char32_t c = peek();
        if (c == U'\\') {
            if (position + 1 >= scalars.size()) fail("的字符串没有闭合");
            const char32_t escape = scalars[position + 1];
            switch (escape) {
                case U'b': content.push_back(U'\b'); position += 2; continue;
                case U't': content.push_back(U'\t'); position += 2; continue;
                case U'n': content.push_back(U'\n'); position += 2; continue;
                case U'f': content.push_back(U'\f'); position += 2; continue;
                case U'r': content.push_back(U'\r'); position += 2; continue;
                case U'"': content.push_back(U'"'); position += 2; continue;
                case U'\\': content.push_back(U'\\'); position += 2; continue;
                case U'u':
                case U'U': {
                    const std::size_t count = escape == U'u' ? 4 : 8;
                    const std::string bad = std::string("的 \\") + static_cast<char>(escape) + " 转义不对";
                    if (position + 2 + count > scalars.size()) fail(bad);
                    std::uint32_t value = 0;
                    for (std::size_t i = 0; i < count; ++i) {
                        const char32_t d = scalars[position + 2 + i];
                        int digit = (d >= U'0' && d <= U'9') ? static_cast<int>(d - U'0')
                                    : (d >= U'a' && d <= U'f') ? static_cast<int>(d - U'a' + 10)
                                    : (d >= U'A' && d <= U'F') ? static_cast<int>(d - U'A' + 10)
                                                               : -1;
                        if (digit < 0) fail(bad);
                        value = value * 16 + static_cast<std::uint32_t>(digit);
                    }
                    // Values above U+10FFFF and surrogate code points are not scalars and are
                    // rejected.
                    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) fail(bad);
                    content.push_back(static_cast<char32_t>(value));
                    position += 2 + count;
                    continue;
                }
                default:
                    if (multiline && (escape == U' ' || escape == U'\t' || escape == U'\n' || escape == U'\r')) {
                        // A line-ending backslash drops itself and the blanks and breaks after it.
                        ++position;
                        while (!atEnd() && (peek() == U' ' || peek() == U'\t' || peek() == U'\n' || peek() == U'\r')) ++position;
                        continue;
                    }
                    std::string piece = "的转义 \\";
                    TextConversion::appendUTF8(piece, escape);
                    fail(piece + " 不认识");
            }
        }
        // In a one-line string a quote ends it. A raw line break can only appear here when the
        // text was joined from several lines, and it means the string never closed.
        if (!multiline) {
            if (c == U'"') {
                ++position;
                return ConfigText::fromScalars(content);
            }
            if (c == U'\n') fail("的字符串没有闭合");
        } else if (c == U'"') {
            // A run of three to five quotes closes a multi-line string, and the quotes beyond
            // three become content; a run of two is content.
            const std::size_t run = runLength(scalars, position, U'"');
            if (run >= 3) {
                content.append(run - 3, U'"');
                position += run;
                return ConfigText::fromScalars(content);
            }
        }
        content.push_back(c);
        ++position;
    }
}

// Literal strings have no escapes, so the content is the exact span between the delimiters, taken
// in one piece once the end is found.
std::string TOMLTextEditor::Cursor::parseLiteralString() {
    const bool multiline = runLength(scalars, position, U'\'') >= 3;
    position += multiline ? 3 : 1;
    if (multiline) {
        if (!atEnd() && peek() == U'\r') ++position;
        if (!atEnd() && peek() == U'\n') ++position;
    }
    const std::size_t start = position;
    for (;;) {
        if (atEnd()) fail("的字符串没有闭合");
        const char32_t c = peek();
        if (!multiline) {
            if (c == U'\'') {
                ++position;
                return ConfigText::fromScalars(std::u32string_view(scalars).substr(start, position - 1 - start));
            }
            if (c == U'\n') fail("的字符串没有闭合");
        } else if (c == U'\'') {
            const std::size_t run = runLength(scalars, position, U'\'');
            if (run >= 3) {
                // Extra quotes in the closing run belong to the content: for `''''` closing, end
                // lies one scalar past the run's start.
                const std::size_t end = position + run - 3;
                position += run;
                return ConfigText::fromScalars(std::u32string_view(scalars).substr(start, end - start));
            }
        }
        ++position;
    }
}

// Chooses the parser by the first character: quotes, '[' and '{' start structured values, and
// anything else is a bare token for scalarValue.
ConfigValue TOMLTextEditor::Cursor::parseValue() {
    if (atEnd()) fail("缺少值");
    const char32_t c = peek();
    if (c == U'"') return parseBasicString();
    if (c == U'\'') return parseLiteralString();
    if (c == U'[') return parseArray();
    if (c == U'{') return parseInlineTable();
    const std::size_t start = position;
    // A bare token ends at whitespace, a comment, or a separator of an enclosing array or inline
    // table.
    while (!atEnd()) {
        const char32_t t = peek();
        if (t == U'\t' || t == U'\n' || t == U'\r' || t == U' ' || t == U'#' || t == U',' || t == U']' || t == U'}') break;
        ++position;
    }
    if (start == position) fail("的值认不出");
    return scalarValue(ConfigText::fromScalars(std::u32string_view(scalars).substr(start, position - start)), line, location);
}

ConfigValue TOMLTextEditor::Cursor::parseArray() {
    // Nesting is capped by maximumDepth, so deeply nested input fails with a reason instead of
    // recursing without bound.
    if (++depth > maximumDepth) fail("的值嵌套超过 512 层");
    ++position;
    skipBlanksAndComments();
    if (atEnd()) fail("的数组没有闭合");
    ConfigValue::Array elements;
    // Checking for ']' at the top of the loop allows an empty array and a trailing comma, as in
    // `[1, 2,]`.
    for (;;) {
        if (peek() == U']') break;
        elements.push_back(parseValue());
        skipBlanksAndComments();
        if (atEnd()) fail("的数组元素后期待逗号或右方括号");
        if (peek() == U',') {
            ++position;
            skipBlanksAndComments();
            if (atEnd()) fail("的数组没有闭合");
            continue;
        }
        if (peek() == U']') break;
        fail("的数组元素后期待逗号或右方括号");
    }
    ++position;
    --depth;
    return ConfigValue::array(std::move(elements));
}

// Blanks and comments are skipped around members here as in arrays. A comma directly before '}' is
// not accepted, because parseKeyPath then finds no key and fails.
ConfigValue TOMLTextEditor::Cursor::parseInlineTable() {
    if (++depth > maximumDepth) fail("的值嵌套超过 512 层");
    ++position;
    skipBlanksAndComments();
    ConfigValue::Members members;
    if (!atEnd() && peek() == U'}') {
        ++position;
        --depth;
        return ConfigValue::object();
    }
    for (;;) {
        const auto path = parseKeyPath();
        skipSpaces();
        if (atEnd() || peek() != U'=') fail("的内联表缺少 =");
        ++position;
        skipBlanksAndComments();
        // Dotted keys inside an inline table build nested members, so `{ a.b = 1 }` gives {a: {b:
        // 1}}. Duplicates throw with the line label.
        insertMember(members, path, parseValue());
        skipBlanksAndComments();
        if (atEnd()) fail("的内联表没有闭合");
        if (peek() == U',') {
            ++position;
            skipBlanksAndComments();
            continue;
        }
        if (peek() == U'}') break;
        fail("的内联表没有闭合");
    }
    ++position;
    --depth;
    return ConfigValue::object(std::move(members));
}

// Same placement as TOMLTextEditor::insertMember, except that reasons start with the cursor's line
// label.
void TOMLTextEditor::Cursor::insertMember(ConfigValue::Members& members, const std::vector<std::string>& path,
                                          ConfigValue value) const {
    placeMember(members, path, 0, std::move(value), location, lineLabel(line));
}

// MARK: scan

ConfigEditorError TOMLTextEditor::error(Kind kind, std::string reason) const { return {kind, location, std::move(reason)}; }

// A line is blank when it holds only spaces and tabs; an empty line counts.
bool TOMLTextEditor::isBlank(std::size_t line) const {
    for (char c : buffer.lines[line].text) {
        if (c != ' ' && c != '\t') return false;
    }
    return true;
}

// Builds the line map that every other method works from, in one pass over the buffer. The pass
// fails with a line-labelled reason on the first line it cannot read.
TOMLTextEditor::Scan TOMLTextEditor::scan() const {
    Scan result;
    const auto& lines = buffer.lines;
    result.lineCount = lines.size();
    // The index of the header the following assignments belong to; before the first header it is
    // empty, marking root-level keys.
    std::optional<std::size_t> table;
    std::size_t contentEnd = 0;  // the line after the last header or value seen
    std::size_t i = 0;
    while (i < lines.size()) {
        // Each line gets its own cursor. Multi-line values are followed with ValueExtent instead
        // of the cursor, so a header-like or comment-like line inside them is never taken for one.
        Cursor cursor{ConfigText::toScalars(lines[i].text), 0, i, location};
        cursor.skipSpaces();
        if (cursor.atEnd() || cursor.peek() == U'#') {
            ++i;
            continue;
        }
        if (cursor.peek() == U'[') {
            Header header;
            header.line = i;
            ++cursor.position;
            // A second '[' makes the header an array-of-tables header, which must then close with
            // "]]".
            if (!cursor.atEnd() && cursor.peek() == U'[') {
                ++cursor.position;
                header.isArray = true;
            }
            header.path = cursor.parseKeyPath();
            cursor.skipSpaces();
            if (cursor.atEnd() || cursor.peek() != U']') cursor.fail("表头没有闭合");
            ++cursor.position;
            if (header.isArray) {
                if (cursor.atEnd() || cursor.peek() != U']') cursor.fail("数组表头没有闭合");
                ++cursor.position;
            }
            cursor.skipSpaces();
            // After the closing bracket only blanks and a comment may follow.
            if (!cursor.atEnd() && cursor.peek() != U'#') cursor.fail("表头后面有多余内容");
            // The comment run stops at the previous header or value: a line of a multi-line string
            // that starts with "#" is not a comment.
            header.leadingCommentStart = i;
            while (header.leadingCommentStart > contentEnd && isComment(lines[header.leadingCommentStart - 1].text)) {
                --header.leadingCommentStart;
            }
            result.headers.push_back(std::move(header));
            table = result.headers.size() - 1;
            contentEnd = ++i;
            continue;
        }
        Assignment assignment;
        assignment.line = i;
        assignment.table = table;
        assignment.key = cursor.parseKeyPath();
        cursor.skipSpaces();
        if (cursor.atEnd() || cursor.peek() != U'=') cursor.fail("不是 `键 = 值`");
        ++cursor.position;
        // The value is kept as text from just after '=', with later lines appended below; it is
        // parsed only when needed, by parseValueText.
        assignment.valueText = ConfigText::fromScalars(std::u32string_view(cursor.scalars).substr(cursor.position));
        ValueExtent extent;
        extent.run(cursor.scalars, cursor.position);
        // A one-line string still open at the end of the line is an error, not a continuation.
        if (extent.singleLineStringOpen()) cursor.fail("的字符串没有闭合");
        std::size_t end = i;
        // Example: `args = [` leaves depth 1, so the next lines are appended to valueText until a
        // ']' brings the depth back to 0. Running out of lines first fails.
        while (extent.continues()) {
            if (end + 1 >= lines.size()) cursor.fail("的值没有结束");
            ++end;
            assignment.valueText += "\n" + lines[end].text;
            extent.run(ConfigText::toScalars(lines[end].text), 0);
            // The cursor still holds the assignment's first line, so the line is labelled through
            // `end` directly.
            if (extent.singleLineStringOpen()) throw error(Kind::unrecognized, lineLabel(end) + "的字符串没有闭合");
        }
        assignment.endLine = end;
        result.assignments.push_back(std::move(assignment));
        // The value's last line counts as content, so no comment run found above a later header
        // can reach into a multi-line value.
        contentEnd = i = end + 1;
    }
    return result;
}

// MARK: values

ConfigValue TOMLTextEditor::parseValueText(std::string_view text, std::size_t line) const {
    // Parses a whole stored value text and rejects anything after the value except blanks and
    // comments; the lines joined with "\n" are handled by skipBlanksAndComments.
    Cursor cursor{ConfigText::toScalars(text), 0, line, location};
    cursor.skipBlanksAndComments();
    ConfigValue value = cursor.parseValue();
    cursor.skipBlanksAndComments();
    if (!cursor.atEnd()) cursor.fail("值后面有多余内容");
    return value;
}

ConfigValue TOMLTextEditor::parseScalar(std::string_view token, std::size_t line) const {
    return scalarValue(token, line, location);
}

void TOMLTextEditor::insertMember(ConfigValue::Members& members, const std::vector<std::string>& path, ConfigValue value) const {
    placeMember(members, path, 0, std::move(value), location, "");
}

std::string TOMLTextEditor::quoted(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (char32_t c : ConfigText::toScalars(text)) {
        switch (c) {
            case U'\b': out += "\\b"; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\f': out += "\\f"; break;
            case U'\r': out += "\\r"; break;
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out.push_back(hex[(c >> 4) & 0xF]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    TextConversion::appendUTF8(out, c);
                }
        }
    }
    return out + "\"";
}

// Checks bytes, so any non-ASCII character, whose UTF-8 bytes are not bare-key characters, forces
// quotes.
bool TOMLTextEditor::needsQuoting(std::string_view key) {
    for (char c : key) {
        if (!isBareKeyScalar(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

// Joins the rendered parts with dots: {"mcp_servers", "lirvex"} gives mcp_servers.lirvex, and {"a
// b"} gives "a b".
std::string TOMLTextEditor::renderKeyPath(const std::vector<std::string>& path) {
    std::string text;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) text += ".";
        text += renderKey(path[i]);
    }
    return text;
}

std::string TOMLTextEditor::renderValue(const ConfigValue& value) const {
    switch (value.kind()) {
        case ConfigValue::Kind::string: return quoted(*value.stringValue());
        case ConfigValue::Kind::integer: return std::to_string(*value.integerValue());
        // NaN and infinities have no decimal form, so they use TOML's words; other numbers use the
        // shortest text from ConfigNumberText.
        case ConfigValue::Kind::number: {
            const double number = *value.numberValue();
            if (std::isnan(number)) return "nan";
            if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
            return ConfigNumberText::shortest(number);
        }
        case ConfigValue::Kind::boolean: return *value.booleanValue() ? "true" : "false";
        case ConfigValue::Kind::array: {
            std::string text = "[";
            const auto& elements = *value.arrayValue();
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (i > 0) text += ", ";
                text += renderValue(elements[i]);
            }
            return text + "]";
        }
        // Objects are written as inline tables, "{ a = 1, b = 2 }", or "{}" when empty; nested
        // objects in a table body are therefore inline, not subtables.
        case ConfigValue::Kind::object: {
            const auto& members = *value.members();
            if (members.empty()) return "{}";
            std::string text = "{ ";
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) text += ", ";
                text += renderKey(members[i].key) + " = " + renderValue(members[i].value);
            }
            return text + " }";
        }
        // TOML has no null, so a null anywhere in the value makes the whole write fail as
        // unsupported.
        case ConfigValue::Kind::null: throw error(Kind::unsupported, "TOML 没有 null");
    }
    return {};
}

// Renders one `key = value` line per top-level member, prefixed with the indent copied from the
// table; the value must be an object.
std::vector<std::string> TOMLTextEditor::renderTableBody(const ConfigValue& value, std::string_view indent) const {
    const auto* members = value.members();
    if (!members) throw error(Kind::unsupported, "TOML 表的值必须是对象");
    std::vector<std::string> lines;
    for (const auto& member : *members) lines.push_back(std::string(indent) + renderKey(member.key) + " = " + renderValue(member.value));
    return lines;
}

// MARK: tables and marked blocks

std::vector<TOMLTextEditor::SentinelBlock> TOMLTextEditor::sentinelBlocks(const Scan& scan, const Path& path,
                                                                          const std::string& sentinel) const {
    // Finds every marked block of a path in file order. A block starts at its marker comment,
    // which must sit directly above a matching [[path]] header, and ends before the comments that
    // lead the next header.
    std::vector<SentinelBlock> blocks;
    const std::string marker = sentinel + " ";
    const std::string shape = "的 Lirvex 标记段形状不对（被手改过？）：";
    // Lines that continue a multi-line value are text of that value, never marker comments.
    std::vector<bool> continuesValue(buffer.lines.size(), false);
    for (const auto& assignment : scan.assignments) {
        for (std::size_t line = assignment.line + 1; line <= assignment.endLine; ++line) continuesValue[line] = true;
    }
    for (std::size_t d = 0; d < buffer.lines.size(); ++d) {
        if (continuesValue[d]) continue;
        std::string_view text = ConfigText::trimmedWhitespace(buffer.lines[d].text);
        if (text.empty() || text.front() != '#') continue;
        text = ConfigText::trimmedWhitespace(text.substr(1));
        // A marker is '#', optional blanks, the sentinel, a space, then the key; the key is the
        // trimmed rest, and a marker with no key is ignored.
        if (text.rfind(marker, 0) != 0) continue;
        const std::string key(ConfigText::trimmedWhitespace(text.substr(marker.size())));
        if (key.empty()) continue;
        std::optional<std::size_t> header;
        for (std::size_t h = 0; h < scan.headers.size(); ++h) {
            if (scan.headers[h].line == d + 1) header = h;
        }
        // A marker whose next line is not a [[path]] header of this path means the block's shape
        // was changed, and editing it is refused.
        if (!header || !scan.headers[*header].isArray || !configPathEqual(scan.headers[*header].path, path)) {
            throw error(Kind::unrecognized, shape + lineLabel(d) + "的标记后面不是 [[" + renderKeyPath(path) + "]]");
        }
        const std::size_t next = *header + 1;
        if (next < scan.headers.size()) {
            const Header& following = scan.headers[next];
            // A marked block holds only its own assignments. A standard subtable right after its
            // header, such as [path.x], would belong to the block, so this throws.
            if (!following.isArray && following.path.size() > path.size() && configPathStartsWith(following.path, path)) {
                throw error(Kind::unrecognized, shape + lineLabel(following.line) + "多出子表");
            }
        }
        // The region ends before the next header's leading comments, so the next block's marker
        // stays out, and trailing blank lines are trimmed off.
        std::size_t end = (next < scan.headers.size() ? scan.headers[next].leadingCommentStart : scan.lineCount) - 1;
        while (end > scan.headers[*header].line && isBlank(end)) --end;
        blocks.push_back({key, *header, {d, end}});
    }
    return blocks;
}

// Finds the one standard table with this path and the subtables that follow it directly. It
// returns nothing when neither exists, and throws for duplicates or for subtables that exist
// without it or away from it.
std::optional<TOMLTextEditor::TableRegion> TOMLTextEditor::tableRegion(const Scan& scan, const Path& path) const {
    const auto& headers = scan.headers;
    auto isBelow = [&](const Header& header) {
        return header.path.size() > path.size() && configPathStartsWith(header.path, path);
    };
    std::optional<std::size_t> own;
    for (std::size_t h = 0; h < headers.size(); ++h) {
        if (headers[h].isArray || !configPathEqual(headers[h].path, path)) continue;
        if (own) throw error(Kind::unrecognized, "的 [" + renderKeyPath(path) + "] 表重复");
        own = h;
    }
    // Subtables with no table of their own leave the table defined only implicitly; this throws so
    // that no second, conflicting header gets written.
    if (!own) {
        for (const auto& header : headers) {
            if (isBelow(header)) throw error(Kind::unrecognized, "只有 [" + renderKeyPath(path) + "] 的子表而没有它自己");
        }
        return std::nullopt;
    }
    TableRegion table;
    table.header = *own;
    std::size_t last = *own;
    // The run of subtables stops at the first header that is an array or outside the path.
    // Example: [a], [a.b], [a.c], [d] gives subtables b and c.
    while (last + 1 < headers.size() && !headers[last + 1].isArray && isBelow(headers[last + 1])) {
        table.subtables.push_back(++last);
    }
    for (std::size_t h = 0; h < headers.size(); ++h) {
        // A subtable of the path anywhere outside that run cannot be covered by one contiguous
        // region, so the edit is refused.
        if ((h < *own || h > last) && isBelow(headers[h])) {
            throw error(Kind::unrecognized, "的 [" + renderKeyPath(headers[h].path) + "] 子表没有紧跟在 [" +
                                                renderKeyPath(path) + "] 之后");
        }
    }
    const std::size_t start = headers[*own].line;
    // The region spans the header, its assignments and its subtables, up to the next header's
    // leading comments, with trailing blank lines removed.
    std::size_t end = (last + 1 < headers.size() ? headers[last + 1].leadingCommentStart : scan.lineCount) - 1;
    while (end > start && isBlank(end)) --end;
    table.region = {start, end};
    return table;
}

// Collects the assignments that belong to one header into an object, parsing each stored value
// text. Duplicate keys throw.
ConfigValue TOMLTextEditor::assignmentsValue(const Scan& scan, std::size_t header) const {
    ConfigValue::Members members;
    for (const auto& assignment : scan.assignments) {
        if (assignment.table != header) continue;
        insertMember(members, assignment.key, parseValueText(assignment.valueText, assignment.line));
    }
    return ConfigValue::object(std::move(members));
}

ConfigValue TOMLTextEditor::tableValue(const Scan& scan, const TableRegion& table) const {
    ConfigValue value = assignmentsValue(scan, table.header);
    const std::size_t depth = scan.headers[table.header].path.size();
    for (std::size_t subtable : table.subtables) {
        const Path& full = scan.headers[subtable].path;
        // Each subtable's path is made relative to the table: for table [a] and subtable [a.b.c],
        // its assignments go under b.c.
        insertMember(*value.members(), Path(full.begin() + static_cast<std::ptrdiff_t>(depth), full.end()),
                     assignmentsValue(scan, subtable));
    }
    return value;
}

// Prefixes an assignment's dotted key with its table's path: `x.y = 1` under [a] gives a.x.y.
std::vector<std::string> TOMLTextEditor::absoluteKeyPath(const Scan& scan, const Assignment& assignment) const {
    Path path = assignment.table ? scan.headers[*assignment.table].path : Path{};
    path.insert(path.end(), assignment.key.begin(), assignment.key.end());
    return path;
}

// Before a new [path] header is written, refuses any layout that TOML would reject. These are an
// assignment at or above the path, a dotted key already defining content under it, and an array of
// tables at or above it.
void TOMLTextEditor::checkNewTable(const Scan& scan, const Path& path) const {
    const std::string table = renderKeyPath(path);
    for (const auto& assignment : scan.assignments) {
        const Path assigned = absoluteKeyPath(scan, assignment);
        // Example: a root assignment `mcp_servers = { … }` already defines mcp_servers, so adding
        // [mcp_servers.lirvex] would redefine it.
        if (configPathStartsWith(path, assigned)) {
            throw error(Kind::conflict, "已有 `" + renderKeyPath(assigned) + " = …` 赋值（" + lineLabel(assignment.line) +
                                            "），再写 [" + table + "] 表会与它冲突；请删掉那一行后重跑");
        }
        if (assigned.size() > path.size() && configPathStartsWith(assigned, path)) {
            throw error(Kind::conflict, lineLabel(assignment.line) + "用点分键 `" + renderKeyPath(assigned) + "` 定义了 " +
                                            table + " 的内容，与 [" + table + "] 表冲突");
        }
    }
    for (const auto& header : scan.headers) {
        if (header.isArray && configPathStartsWith(path, header.path)) {
            throw error(Kind::conflict, "[[" + renderKeyPath(header.path) + "]] 是数组表，其下放不了 [" + table + "] 表");
        }
    }
}

// Before a [[path]] block is appended, refuses an assignment at or above the path, or a standard
// table that already defines the path as a plain table.
void TOMLTextEditor::checkNewBlock(const Scan& scan, const Path& path) const {
    const std::string block = renderKeyPath(path);
    for (const auto& assignment : scan.assignments) {
        const Path assigned = absoluteKeyPath(scan, assignment);
        if (configPathStartsWith(path, assigned)) {
            throw error(Kind::conflict, "已有 `" + renderKeyPath(assigned) + " = …` 赋值（" + lineLabel(assignment.line) +
                                            "），再追加 [[" + block + "]] 会与它冲突；请删掉那一行后重跑");
        }
    }
    // A standard subtable [path.x] is allowed only after a [[path]] header has appeared, where it
    // belongs to the latest array element; before that it makes path a standard table.
    bool arrayHeaderSeen = false;
    for (const auto& header : scan.headers) {
        if (header.isArray) {
            arrayHeaderSeen = arrayHeaderSeen || configPathEqual(header.path, path);
            continue;
        }
        if (configPathEqual(header.path, path)) {
            throw error(Kind::conflict, "已有 [" + block + "] 标准表，放不下 [[" + block + "]] 数组表");
        }
        if (header.path.size() > path.size() && configPathStartsWith(header.path, path) && !arrayHeaderSeen) {
            throw error(Kind::conflict, "[" + renderKeyPath(header.path) + "] 把 " + block + " 定义成了标准表，放不下 [[" +
                                            block + "]] 数组表");
        }
    }
}

// Copies the leading blanks of the first assignment under the given table, so new body lines match
// the file's indentation. A table without assignments, or no table, gives none.
std::string TOMLTextEditor::indentation(const Scan& scan, std::optional<std::size_t> table) const {
    if (!table) return {};
    for (const auto& assignment : scan.assignments) {
        if (assignment.table != table) continue;
        const std::string& text = buffer.lines[assignment.line].text;
        return text.substr(0, text.find_first_not_of(" \t"));
    }
    return {};
}

// The last header at or below the given path. New entries go after it, so entries sharing a parent
// stay together.
std::optional<std::size_t> TOMLTextEditor::lastHeader(const Scan& scan, const Path& path) const {
    std::optional<std::size_t> last;
    for (std::size_t h = 0; h < scan.headers.size(); ++h) {
        if (configPathStartsWith(scan.headers[h].path, path)) last = h;
    }
    return last;
}

std::size_t TOMLTextEditor::insertionLine(const Scan& scan, std::optional<std::size_t> afterTable) const {
    if (!afterTable) {
        for (std::size_t line = scan.lineCount; line > 0; --line) {
            if (!isBlank(line - 1)) return line;
        }
        return 0;
    }
    const std::size_t next = *afterTable + 1;
    const std::size_t headerLine = scan.headers[*afterTable].line;
    const std::size_t end = (next < scan.headers.size() ? scan.headers[next].leadingCommentStart : scan.lineCount) - 1;
    for (std::size_t line = end; line > headerLine; --line) {
        if (!isBlank(line)) return line + 1;
    }
    return headerLine + 1;
}

// MARK: entries

std::optional<TOMLTextEditor::SentinelBlock> TOMLTextEditor::uniqueBlock(const Scan& scan, const ConfigEntry& entry) const {
    // The marked block with the entry's key. Key matching goes through configTextEqual, and two
    // matches throw instead of one being chosen.
    std::optional<SentinelBlock> found;
    for (auto& block : sentinelBlocks(scan, entry.path, *entry.sentinel)) {
        if (!configTextEqual(block.key, entry.key)) continue;
        if (found) throw error(Kind::unrecognized, "的 Lirvex 标记段 " + entry.key + " 重复");
        found = std::move(block);
    }
    return found;
}

namespace {

// A plain entry is the table named by its path with its key appended, as in mcp_servers.lirvex.
std::vector<std::string> fullPath(const ConfigEntry& entry) {
    std::vector<std::string> path = entry.path;
    path.push_back(entry.key);
    return path;
}

}  // namespace

// True when the entry's table or block exists; a file that does not scan throws instead of
// answering.
bool TOMLTextEditor::owns(const ConfigEntry& entry) const {
    const Scan current = scan();
    if (entry.sentinel) return uniqueBlock(current, entry).has_value();
    return tableRegion(current, fullPath(entry)).has_value();
}

// A marked block's value is only its header's assignments. A plain table's value also includes its
// subtables, nested under their relative paths.
std::optional<ConfigValue> TOMLTextEditor::value(const ConfigEntry& entry) const {
    const Scan current = scan();
    if (entry.sentinel) {
        auto block = uniqueBlock(current, entry);
        if (!block) return std::nullopt;
        return assignmentsValue(current, block->header);
    }
    auto table = tableRegion(current, fullPath(entry));
    if (!table) return std::nullopt;
    return tableValue(current, *table);
}

// Returns false when the stored value already equals the entry's value, and leaves the text
// untouched then; otherwise it rewrites or inserts the entry and returns true.
bool TOMLTextEditor::upsert(const ConfigEntry& entry) {
    const Scan current = scan();
    if (entry.sentinel) {
        if (auto block = uniqueBlock(current, entry)) {
            if (assignmentsValue(current, block->header) == entry.value) return false;
            auto body = renderTableBody(entry.value, indentation(current, block->header));
            // The block's marker and header lines stay; only the body lines after them, up to the
            // region's last line, are replaced.
            buffer.replaceLines(block->region.start + 2, block->region.end + 1, body);
            return true;
        }
        // "[[]]" is no header: a marked block needs a path to name its array of tables.
        if (entry.path.empty()) throw error(Kind::unsupported, "TOML 标记段的路径不能为空");
        checkNewBlock(current, entry.path);
        // The insertion point is found after the checks, so a conflicting file throws before
        // anything changes.
        const auto after = lastHeader(current, entry.path);
        auto body = renderTableBody(entry.value, indentation(current, after));
        const std::size_t at = insertionLine(current, after);
        std::vector<std::string> lines;
        // A blank line goes before the new entry unless it starts the file, so the entry does not
        // touch the text above.
        if (at > 0) lines.emplace_back();
        lines.push_back("# " + *entry.sentinel + " " + entry.key);
        lines.push_back("[[" + renderKeyPath(entry.path) + "]]");
        lines.insert(lines.end(), body.begin(), body.end());
        buffer.insertLines(lines, at);
        return true;
    }
    const Path path = fullPath(entry);
    if (auto table = tableRegion(current, path)) {
        if (tableValue(current, *table) == entry.value) return false;
        auto body = renderTableBody(entry.value, indentation(current, table->header));
        // Everything after the header is replaced, subtables included, so a table that had [a.b]
        // subtables is rewritten with them as inline values.
        buffer.replaceLines(table->region.start + 1, table->region.end + 1, body);
        return true;
    }
    checkNewTable(current, path);
    const auto after = lastHeader(current, entry.path);
    auto body = renderTableBody(entry.value, indentation(current, after));
    const std::size_t at = insertionLine(current, after);
    std::vector<std::string> lines;
    if (at > 0) lines.emplace_back();
    lines.push_back("[" + renderKeyPath(path) + "]");
    lines.insert(lines.end(), body.begin(), body.end());
    buffer.insertLines(lines, at);
    return true;
}

bool TOMLTextEditor::remove(const ConfigEntry& entry) {
    const Scan current = scan();
    Region range;
    if (entry.sentinel) {
        auto block = uniqueBlock(current, entry);
        if (!block) return false;
        range = block->region;
    } else {
        auto table = tableRegion(current, fullPath(entry));
        if (!table) return false;
        range = table->region;
    }
    // One of the two blank lines around the entry goes with it, and no trailing blank line stays;
    // an entry that starts the file takes the blank line below it, so none is left at the top.
    std::size_t lower = range.start;
    std::size_t upper = range.end + 1;
    // Example: removing [b] from "[a]", "x = 1", "", "[b]", "y = 2", "", "[c]" also takes the
    // blank line above it, leaving "[a]", "x = 1", "", "[c]".
    if (lower > 0 && isBlank(lower - 1) && (upper == current.lineCount || isBlank(upper))) --lower;
    if (lower == 0 && upper < current.lineCount && isBlank(upper)) ++upper;
    buffer.removeLines(lower, upper);
    return true;
}

// Lists the keys of all marked blocks of a path in file order. Repeated keys are kept, because
// only uniqueBlock rejects duplicates.
std::vector<std::string> TOMLTextEditor::sentinelKeys(const Path& path, const std::string& sentinel) const {
    std::vector<std::string> keys;
    for (const auto& block : sentinelBlocks(scan(), path, sentinel)) keys.push_back(block.key);
    return keys;
}

}  // namespace lirvex
