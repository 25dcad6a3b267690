/*
 * Reads and edits one entry of a YAML block mapping by whole lines. Each public call first
 * classifies every buffer line (scanDocument), then walks the entry's path container by container
 * (containers, locate) to the key's line. Reads parse the value from those lines; writes render
 * new lines and splice them into the shared buffer with insertLines, replaceLines or removeLines.
 * Line indices in a Document hold only until the next splice, which is why remove rescans before
 * each parent it prunes. Input outside the supported subset throws ConfigEditorError.
 */
#include "LirvexCore/providers/internal/YAMLTextEditor.h"

#include "LirvexCore/platform/TextEncoding.h"
#include "LirvexCore/providers/ConfigNumberText.h"
#include "LirvexCore/providers/ConfigText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace lirvex {

namespace {

using Kind = ConfigEditorError::Kind;
using LineKind = YAMLTextEditor::Line::Kind;

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmedTrailingBlanks(std::string_view text) {
    while (!text.empty() && isBlankChar(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trimmedLeadingBlanks(std::string_view text) {
    while (!text.empty() && isBlankChar(text.front())) text.remove_prefix(1);
    return text;
}

std::string lineNumber(std::size_t line) { return std::to_string(line + 1); }

std::string joined(const std::vector<std::string>& path, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ".";
        text += path[i];
    }
    return text;
}

// An empty prefix labels the root mapping; otherwise the dotted prefix is used, e.g. path {a, b,
// c} with count 2 gives "a.b".
std::string label(const std::vector<std::string>& path, std::size_t count) { return count == 0 ? "根" : joined(path, count); }

// Value of one hexadecimal digit in either case, or -1; parseInteger also uses it for octal by
// refusing digits at or above the base.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first content line in [start, end) at or left of `indent`, or `end`.
std::size_t nextAtOrLeftOf(const std::vector<YAMLTextEditor::Line>& lines, std::size_t start, std::size_t end,
                           std::size_t indent) {
    // Lines that are not content, such as blanks and comments, are passed over whatever their
    // indent, so they never end a block.
    for (std::size_t i = start; i < end; ++i) {
        if (lines[i].isContent() && lines[i].indent <= indent) return i;
    }
    return end;
}

// NEL, LS and PS: YAML 1.1 readers treat them as line breaks, so text holding them is never
// written plain or single-quoted.
bool isOldLineBreak(char32_t scalar) { return scalar == U'\u0085' || scalar == U'\u2028' || scalar == U'\u2029'; }

// Tests ASCII C0 controls and DEL byte by byte; every byte of a multi-byte UTF-8 sequence is 0x80
// or above and never matches.
bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// A string element of a flow sequence, written so that the flow reader gives it back as one
// element: plain when that is unambiguous, else quoted in a way the item splitter respects.
std::string flowScalar(const ConfigValue& value) {
    // Non-string scalars render as usual; arrays and objects never get here because renderItem
    // refuses them first.
    const auto text = value.stringValue();
    if (!text) return YAMLTextEditor::renderScalar(value);
    // Plain is used only when no comma, bracket, brace or quote could cut or open a run in
    // splitFlowItems, e.g. alpha stays bare while a,b is quoted.
    const bool splitterSafe = text->find_first_of(",[]{}'\"") == std::string::npos;
    if (splitterSafe && YAMLTextEditor::isPlainSafe(*text)) return *text;
    const auto scalars = ConfigText::toScalars(*text);
    // Single quotes are chosen only for text with a double quote that needs no escapes, since
    // single-quoted YAML cannot escape controls or the old line breaks; e.g. say "hi" becomes 'say
    // "hi"'.
    if (text->find('"') != std::string::npos && !hasControlCharacter(*text) &&
        std::none_of(scalars.begin(), scalars.end(), isOldLineBreak)) {
        // The splitter ends a double-quoted run at an escaped quote too; single quotes, doubled
        // inside, survive it.
        std::string quoted = "'";
        for (char c : *text) {
            quoted.push_back(c);
            if (c == '\'') quoted.push_back('\'');
        }
        return quoted + "'";
    }
    // Everything else, including text with controls, is double-quoted; such text has no double
    // quote for the splitter to stop at early.
    return YAMLTextEditor::doubleQuoted(*text);
}

// Splits on spaces and tabs only and drops empty words, e.g. "&a  !t >" gives &a, !t and >.
std::vector<std::string_view> blankSeparatedWords(std::string_view text) {
    std::vector<std::string_view> words;
    while (!(text = trimmedLeadingBlanks(text)).empty()) {
        std::size_t end = 0;
        while (end < text.size() && !isBlankChar(text[end])) ++end;
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return words;
}

// An anchor or tag needs at least one character after its sign; a lone & or ! is not a node
// property.
bool isAnchor(std::string_view word) { return word.size() > 1 && word.front() == '&'; }
bool isNodeProperty(std::string_view word) { return isAnchor(word) || (word.size() > 1 && word.front() == '!'); }

// Whether the chomping of a block scalar header ("|", ">-", "|2+" …) keeps its trailing lines;
// none when `word` is no such header.
std::optional<bool> blockScalarKeeps(std::string_view word) {
    // A header is at most three characters: the indicator plus at most one indentation digit and
    // one chomping sign in either order, e.g. |2+ or >-1.
    if (word.empty() || (word.front() != '|' && word.front() != '>') || word.size() > 3) return std::nullopt;
    bool indentation = false;
    std::optional<char> chomping;
    for (char c : word.substr(1)) {
        if (c >= '1' && c <= '9' && !indentation) {
            indentation = true;
        } else if ((c == '+' || c == '-') && !chomping) {
            chomping = c;
        } else {
            return std::nullopt;
        }
    }
    // Only + keeps trailing lines; - and a missing sign both give false.
    return chomping == '+';
}

struct BlockScalarHeader {
    // The key's column, or the innermost dash's; every line indented beyond it belongs to the
    // scalar.
    std::size_t column;  // its text stands right of this column
    // True when the chomping sign is +.
    bool keep;
};

// The block scalar header that a value ("|+", "&a !t >", "| # note") is, with the column of its key.
std::optional<BlockScalarHeader> blockScalarHeader(std::string_view rest, std::size_t column) {
    // The comment is cut off first so "| # note" still counts. Every word before the last must be
    // an anchor or tag: "&a !t >" passes, "x |" does not.
    const std::string value = YAMLTextEditor::splitComment(rest).value;
    const auto words = blankSeparatedWords(value);
    if (words.empty() || !std::all_of(words.begin(), words.end() - 1, isNodeProperty)) return std::nullopt;
    const auto keep = blockScalarKeeps(words.back());
    if (!keep) return std::nullopt;
    return BlockScalarHeader{column, *keep};
}

// The block scalar a line opens as its value ("key: |+", "- >", "- key: |", "- - |"), if any.
std::optional<BlockScalarHeader> blockScalarHeader(const YAMLTextEditor::Line& line) {
    // On a mapping line the key's own indent bounds the scalar.
    if (line.kind == LineKind::mapping) return blockScalarHeader(line.rest, line.indent);
    if (line.kind != LineKind::item) return std::nullopt;
    std::size_t dash = line.indent;  // the column of the innermost dash
    std::size_t offset = line.offset;
    std::string_view rest = line.rest;
    // Nested dashes are peeled one at a time, each adding the previous offset to the dash column;
    // for "- - |" at indent 0 the inner dash lands at column 2 and rest becomes "|".
    while (!rest.empty() && rest.front() == '-' && (rest.size() == 1 || isBlankChar(rest[1]))) {
        dash += offset;
        offset = 1;
        while (offset < rest.size() && isBlankChar(rest[offset])) ++offset;
        rest.remove_prefix(offset);
    }
    // After a dash, a key stands at dash plus offset, so "- key: |" at indent 0 bounds its scalar
    // by column 2.
    if (auto key = YAMLTextEditor::parseMappingKey(rest)) return blockScalarHeader(key->rest, dash + offset);
    return blockScalarHeader(rest, dash);
}

}  // namespace

// Result of locate: the container chain walked so far, whether it reached the whole path, and the
// unique entry in the last container whose key matches.
struct YAMLTextEditor::Located {
    std::vector<Container> containers;
    // True only when containers holds the root plus one container per path component.
    bool pathPresent = false;
    std::optional<Entry> match;
};

ConfigEditorError YAMLTextEditor::error(Kind kind, std::string reason) const { return {kind, location, std::move(reason)}; }

void YAMLTextEditor::fail(std::size_t line, const std::string& piece) const {
    // Every structural refusal carries the one-based line number in its reason.
    throw error(Kind::unrecognized, "第 " + lineNumber(line) + " 行" + piece);
}

// MARK: line model

YAMLTextEditor::Line YAMLTextEditor::classify(std::string_view text) {
    Line line;
    while (line.indent < text.size() && text[line.indent] == ' ') ++line.indent;
    const std::string_view rest = text.substr(line.indent);
    // A line holding only spaces and tabs is blank.
    if (trimmedLeadingBlanks(rest).empty()) {
        line.kind = LineKind::blank;
    } else if (rest.front() == '\t') {
        line.kind = LineKind::other;
    } else if (rest.front() == '#') {
        line.kind = LineKind::comment;
    } else if (line.indent == 0 && rest.substr(0, 3) == "---" && (rest.size() == 3 || isBlankChar(rest[3]))) {
        line.kind = LineKind::documentStart;
    } else if (line.indent == 0 && rest == "...") {
        line.kind = LineKind::documentEnd;
    } else if (rest.front() == '-' && (rest.size() == 1 || isBlankChar(rest[1]))) {
        line.kind = LineKind::item;
        line.offset = 1;
        while (line.offset < rest.size() && isBlankChar(rest[line.offset])) ++line.offset;
        line.rest = std::string(rest.substr(line.offset));
    } else if (auto mapping = parseMappingKey(rest)) {
        line.kind = LineKind::mapping;
        line.key = std::move(mapping->key);
        line.prefix = std::move(mapping->prefix);
        line.rest = std::move(mapping->rest);
    } else {
        line.kind = LineKind::other;
    }
    return line;
}

std::optional<YAMLTextEditor::MappingKey> YAMLTextEditor::parseMappingKey(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string key;
    std::size_t colon = 0;
    const char first = text.front();
    // For a quoted key the key is the text inside the quotes. A backslash keeps the next character
    // verbatim, so \n inside yields n. In single quotes, a doubled quote is one quote.
    if (first == '\'' || first == '"') {
        std::size_t i = 1;
        bool closed = false;
        while (i < text.size()) {
            const char c = text[i];
            if (first == '"' && c == '\\') {
                // No escape is translated: the next character is taken as it is.
                if (i + 1 < text.size()) {
                    key.push_back(text[i + 1]);
                    i += 2;
                } else {
                    key.push_back('\\');
                    ++i;
                }
                continue;
            }
            if (first == '\'' && c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                key.push_back('\'');
                i += 2;
                continue;
            }
            if (c == first) {
                closed = true;
                ++i;
                break;
            }
            key.push_back(c);
            ++i;
        }
        // An unclosed quote, or anything but blanks between the closing quote and a colon, means
        // the text is no key.
        if (!closed) return std::nullopt;
        while (i < text.size() && isBlankChar(text[i])) ++i;
        if (i >= text.size() || text[i] != ':') return std::nullopt;
        colon = i;
    } else {
        // A plain key cannot start with a YAML indicator character.
        if (std::string_view("[]{}&*!|>%@,?`").find(first) != std::string_view::npos) return std::nullopt;
        if (first == ':' && (text.size() == 1 || isBlankChar(text[1]))) return std::nullopt;
        // A text of one Unicode scalar is refused at once; the colon search below starts at the
        // second byte.
        if (ConfigText::toScalars(text).size() == 1) return std::nullopt;
        std::optional<std::size_t> found;
        for (std::size_t i = 1; i < text.size(); ++i) {
            const char c = text[i];
            if (c == ':' && (i + 1 == text.size() || isBlankChar(text[i + 1]))) {
                found = i;
                break;
            }
            if (c == '#' && isBlankChar(text[i - 1])) return std::nullopt;
        }
        if (!found) return std::nullopt;
        colon = *found;
        key = std::string(trimmedTrailingBlanks(text.substr(0, colon)));
    }
    // prefix keeps the key as written through its colon, which insertEntry reuses; rest is the
    // value with leading blanks trimmed and any comment still attached.
    return MappingKey{std::move(key), std::string(text.substr(0, colon + 1)),
                      std::string(trimmedLeadingBlanks(text.substr(colon + 1)))};
}

YAMLTextEditor::Document YAMLTextEditor::scanDocument() const {
    Document document;
    document.lines.reserve(buffer.lines.size());
    for (const auto& line : buffer.lines) document.lines.push_back(classify(line.text));
    const auto& lines = document.lines;
    // The body runs to the last line unless a "..." line ends it earlier.
    document.bodyEnd = lines.size();
    bool startAccepted = false;
    bool contentSeen = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineKind kind = lines[i].kind;
        if (kind == LineKind::documentStart) {
            // A second ---, or one after content, means several documents and throws; a --- after
            // only blanks and comments starts the body on the next line.
            if (startAccepted || contentSeen) throw error(Kind::unrecognized, "是多文档 YAML（第 " + lineNumber(i) + " 行又一个 ---）");
            refuseContentAfterDocumentStart(i);
            startAccepted = true;
            document.bodyStart = i + 1;
        } else if (kind == LineKind::documentEnd) {
            // After "..." only blank and comment lines may follow.
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                if (lines[j].kind != LineKind::blank && lines[j].kind != LineKind::comment) fail(j, "在 ... 之后还有内容");
            }
            document.bodyEnd = i;
            break;
        } else if (lines[i].isContent()) {
            contentSeen = true;
        }
    }
    // The indentation unit is the smallest non-zero indent of any content line in the body, e.g.
    // indents 0, 4 and 8 give 4; a body with nothing indented uses 2.
    std::size_t unit = 0;
    for (std::size_t i = document.bodyStart; i < document.bodyEnd; ++i) {
        if (lines[i].isContent() && lines[i].indent > 0 && (unit == 0 || lines[i].indent < unit)) unit = lines[i].indent;
    }
    document.unit = unit == 0 ? 2 : unit;
    return document;
}

// A node on the "---" line itself ("--- {}", "--- ~", "--- |") is the whole document: the key
// lines below would belong to no mapping, and no reader accepts them after an edit. Only what
// stays true of a mapping written below may stand there: anchors, the mapping tag, a comment.
void YAMLTextEditor::refuseContentAfterDocumentStart(std::size_t line) const {
    // Looks at what follows the three dashes, with any comment removed.
    const std::string value = splitComment(trimmedLeadingBlanks(std::string_view(buffer.lines[line].text).substr(3))).value;
    for (const auto word : blankSeparatedWords(value)) {
        // Only anchors and !!map may follow, so "--- &base !!map" passes and "--- {}" throws.
        if (!isAnchor(word) && word != "!!map") fail(line, "的 --- 后面还写着值（`" + value + "`）");
    }
}

// The root spans the whole body; its indent is the first content line's indent, left at its
// default when the body has none, and no entryLine is set.
YAMLTextEditor::Container YAMLTextEditor::rootContainer(const Document& document) {
    Container root;
    root.rangeStart = document.bodyStart;
    root.rangeEnd = document.bodyEnd;
    root.unit = document.unit;
    for (std::size_t i = document.bodyStart; i < document.bodyEnd; ++i) {
        if (document.lines[i].isContent()) {
            root.indent = document.lines[i].indent;
            break;
        }
    }
    return root;
}

std::size_t YAMLTextEditor::blockEnd(std::size_t line, const Container& container, const std::vector<Line>& lines) {
    // An entry's block ends at the next content line at or left of the container's indent, or at
    // the container's end; for keys at indent 2, the next key at indent 2 or 0 closes it.
    return nextAtOrLeftOf(lines, line + 1, container.rangeEnd, container.indent);
}

std::optional<YAMLTextEditor::BlockScalar> YAMLTextEditor::blockScalarHolding(std::size_t line, const Document& document) {
    const auto& lines = document.lines;
    // Only a forward pass from the body's start can tell scalar text from real lines, so the scan
    // always begins there and stops once it passes `line`.
    std::size_t i = document.bodyStart;
    while (i < document.bodyEnd && i <= line) {
        const auto header = blockScalarHeader(lines[i]);
        if (!header) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < document.bodyEnd && (lines[end].kind == LineKind::blank || lines[end].indent > header->column)) ++end;
        // The returned range starts at the header line itself, so the header also counts as
        // holding `line`.
        if (line < end) return BlockScalar{i, end, header->keep};
        // Skipping the text means lines like "  x: |" inside a scalar never open another one.
        i = end;  // its text may look like keys and headers; it is none
    }
    return std::nullopt;
}

// From `from` (blank lines up to the scalar's end), the line after the last one that still carries
// the scalar's value: every one when it keeps its trailing lines, else through the last that holds
// spaces or tabs (spaces beyond its indentation are text).
std::size_t YAMLTextEditor::valueTailEnd(const BlockScalar& scalar, std::size_t from) const {
    std::size_t end = from;
    for (std::size_t i = from; i < scalar.end; ++i) {
        // Without keep, only lines holding some text, even just spaces, move the end; for lines
        // "a", "", "" the end lands right after "a".
        if (scalar.keep || !buffer.lines[i].text.empty()) end = i + 1;
    }
    return end;
}

YAMLTextEditor::CommentSplit YAMLTextEditor::splitComment(std::string_view rest) {
    char quote = 0;
    // A # starts a comment only outside quotes and at the start or after a blank, so a#b stays one
    // value; in double quotes a backslash skips the next character so an escaped quote does not
    // close the run.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (quote) {
            if (quote == '"' && c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '#' && (i == 0 || isBlankChar(rest[i - 1]))) {
            // The value loses trailing blanks; the comment keeps its # and everything after it.
            return {std::string(trimmedTrailingBlanks(rest.substr(0, i))), std::string(rest.substr(i))};
        }
    }
    // With no comment, the whole text is trimmed at both ends.
    return {std::string(ConfigText::trimmedWhitespace(rest)), std::nullopt};
}

std::vector<YAMLTextEditor::Entry> YAMLTextEditor::entries(const Container& container, const std::vector<Line>& lines,
                                                          const std::string& label) const {
    std::vector<Entry> result;
    for (std::size_t i = container.rangeStart; i < container.rangeEnd; ++i) {
        const Line& line = lines[i];
        // Lines deeper than the container's indent belong to some entry's value and are skipped
        // here.
        if (!line.isContent() || line.indent > container.indent) continue;
        // At the container's own indent only mapping lines are accepted; a shallower line, a dash
        // item or an unrecognised line throws.
        if (line.indent < container.indent) fail(i, "缩进比 " + label + " 的子键还浅，结构认不出");
        if (line.kind == LineKind::item) throw error(Kind::unrecognized, "的 " + label + " 是序列不是映射");
        if (line.kind == LineKind::other) fail(i, "认不出（不是 `键: 值`）");
        result.push_back({i, line.key, line.rest});
    }
    return result;
}

std::vector<YAMLTextEditor::Container> YAMLTextEditor::containers(const std::vector<std::string>& path,
                                                                 const Document& document) const {
    const auto& lines = document.lines;
    // Walks the path from the root and returns early when a component is absent, so a result
    // shorter than path.size() + 1 shows where the path breaks off.
    std::vector<Container> result{rootContainer(document)};
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Container parent = result.back();
        const std::string& key = path[i];
        const std::string parentLabel = label(path, i);
        std::optional<Entry> match;
        for (auto& entry : entries(parent, lines, parentLabel)) {
            if (!configTextEqual(entry.key, key)) continue;
            // A key matched twice in one mapping throws rather than picking either.
            if (match) throw error(Kind::unrecognized, "的 " + parentLabel + "." + key + " 键重复");
            match = std::move(entry);
        }
        if (!match) return result;
        const std::string childLabel = joined(path, i + 1);
        const std::string value = splitComment(match->rest).value;
        Container child;
        child.entryLine = match->line;
        child.entryIndent = static_cast<long>(parent.indent);
        // An empty value, comment aside, opens a nested block. Its indent and unit come from its
        // first content line: parent indent 0 and a first child at 4 give indent 4 and unit 4.
        // With no child yet, parent indent plus unit is used.
        if (value.empty()) {
            const std::size_t end = blockEnd(match->line, parent, lines);
            child.rangeStart = match->line + 1;
            child.rangeEnd = end;
            child.indent = parent.indent + parent.unit;
            child.unit = parent.unit;
            for (std::size_t j = match->line + 1; j < end; ++j) {
                if (!lines[j].isContent()) continue;
                if (lines[j].kind == LineKind::item) throw error(Kind::unrecognized, "的 " + childLabel + " 是序列不是映射");
                child.indent = lines[j].indent;
                child.unit = lines[j].indent - parent.indent;
                break;
            }
        } else if (value == "{}") {
            // Lines nested under "key: {}" would end up inside the mapping written there.
            const std::size_t end = blockEnd(match->line, parent, lines);
            for (std::size_t j = match->line + 1; j < end; ++j) {
                if (lines[j].isContent()) fail(j, "认不出（" + childLabel + " 的值已写成 {}）");
            }
            // A {} container is empty: its range is the single position after the key line, and
            // flowEmpty tells insertEntry to rewrite that key line.
            child.rangeStart = child.rangeEnd = match->line + 1;
            child.indent = parent.indent + parent.unit;
            child.unit = parent.unit;
            child.flowEmpty = true;
        } else {
            // Any other inline value, such as a scalar, a flow list or a block scalar, cannot hold
            // child keys.
            throw error(Kind::unrecognized, "的 " + childLabel + " 不是块映射（写的是 `" + value + "`）");
        }
        result.push_back(child);
    }
    return result;
}

std::pair<std::size_t, std::size_t> YAMLTextEditor::entrySpan(std::size_t line, const Container& container,
                                                             const std::vector<Line>& lines) {
    // The span runs from the key line to its last content line or comment deeper than the
    // container. Blank lines and shallower comments at the block's end stay, so a comment above
    // the next key survives.
    const std::size_t end = blockEnd(line, container, lines);
    std::size_t last = line;
    for (std::size_t i = line + 1; i < end; ++i) {
        const Line& candidate = lines[i];
        if (candidate.isContent() || (candidate.kind == LineKind::comment && candidate.indent > container.indent)) last = i;
    }
    return {line, last};
}

// MARK: reading values

ConfigValue YAMLTextEditor::readValue(const Entry& entry, const Container& container, const std::vector<Line>& lines) const {
    const std::string value = splitComment(entry.rest).value;
    // A value on the key line is parsed inline; an empty one is read from the lines below until
    // the block ends.
    if (!value.empty()) return readInline(value, entry.line);
    return readBlock(entry.line + 1, blockEnd(entry.line, container, lines), lines, container.indent);
}

ConfigValue YAMLTextEditor::readMembers(const Container& container, const std::vector<Line>& lines, const std::string& label,
                                        ConfigValue::Members members, int depth) const {
    for (const auto& entry : entries(container, lines, label)) {
        // Keys already gathered, including a sequence item's first key passed in, are checked too,
        // so a duplicate throws.
        for (const auto& member : members) {
            if (configTextEqual(member.key, entry.key)) fail(entry.line, "键重复");
        }
        const std::string value = splitComment(entry.rest).value;
        if (!value.empty()) {
            members.push_back({entry.key, readInline(value, entry.line)});
        } else {
            // The member's nested value ends where blockEnd would end it.
            const std::size_t end = nextAtOrLeftOf(lines, entry.line + 1, container.rangeEnd, container.indent);
            members.push_back({entry.key, readBlock(entry.line + 1, end, lines, container.indent, depth + 1)});
        }
    }
    return ConfigValue::object(std::move(members));
}

ConfigValue YAMLTextEditor::readBlock(std::size_t start, std::size_t end, const std::vector<Line>& lines,
                                      std::size_t parentIndent, int depth) const {
    std::optional<std::size_t> first;
    for (std::size_t i = start; i < end; ++i) {
        if (lines[i].isContent()) {
            first = i;
            break;
        }
    }
    // No content lines under a key read as null, as "key:" does in YAML.
    if (!first) return ConfigValue::null();
    // Recursion is bounded by maximumDepth; each nested block or flow level adds one.
    if (depth >= maximumDepth) fail(*first, "的值嵌套超过 512 层");
    const Line& head = lines[*first];
    // A block whose first content line is not a dash is a mapping at that line's indent.
    if (head.kind != LineKind::item) {
        Container block;
        block.rangeStart = start;
        block.rangeEnd = end;
        block.indent = head.indent;
        block.entryIndent = static_cast<long>(parentIndent);
        return readMembers(block, lines, "第 " + lineNumber(*first) + " 行起的块", {}, depth);
    }
    // Otherwise each dash at the first item's indent opens an element that ends at the next
    // content line at or left of that indent.
    const std::size_t itemIndent = head.indent;
    ConfigValue::Array elements;
    std::size_t i = *first;
    while (i < end) {
        const Line& line = lines[i];
        if (!line.isContent()) {
            ++i;
            continue;
        }
        // Shallower lines, or non-item lines at the dash column, do not fit the sequence and
        // throw.
        if (line.indent < itemIndent || (line.indent == itemIndent && line.kind != LineKind::item)) fail(i, "在序列里认不出");
        const std::size_t itemEnd = nextAtOrLeftOf(lines, i + 1, end, itemIndent);
        const std::string value = splitComment(line.rest).value;
        // An item with nothing after its dash takes its value from the lines below.
        if (value.empty()) {
            elements.push_back(readBlock(i + 1, itemEnd, lines, itemIndent, depth + 1));
        } else if (auto mapping = parseMappingKey(value)) {
            const std::string firstValue = splitComment(mapping->rest).value;
            // A first key whose value is a block below cannot be read here and throws.
            if (firstValue.empty()) fail(i, "序列项的首键带块值，认不出");
            ConfigValue::Members members{{mapping->key, readInline(firstValue, i, depth + 1)}};
            Container item;
            item.rangeStart = i + 1;
            item.rangeEnd = itemEnd;
            item.indent = itemIndent + line.offset;
            item.entryLine = i;
            item.entryIndent = static_cast<long>(itemIndent);
            elements.push_back(readMembers(item, lines, "第 " + lineNumber(i) + " 行的序列项", std::move(members), depth));
        } else {
            elements.push_back(readInline(value, i, depth + 1));
        }
        i = itemEnd;
    }
    return ConfigValue::array(std::move(elements));
}

ConfigValue YAMLTextEditor::readInline(std::string_view text, std::size_t line, int depth) const {
    if (text.empty()) return ConfigValue::null();
    const char first = text.front();
    if (first == '"') {
        if (text.size() < 2 || text.back() != '"') fail(line, "的字符串没有闭合");
        // The quoted run must fill the whole value; only the last character is checked as the
        // closing quote.
        return unescapeDoubleQuoted(text.substr(1, text.size() - 2), line);
    }
    if (first == '\'') {
        if (text.size() < 2 || text.back() != '\'') fail(line, "的字符串没有闭合");
        std::string value;
        const std::string_view inner = text.substr(1, text.size() - 2);
        // A doubled quote inside single quotes reads as one quote; nothing else is escaped.
        for (std::size_t i = 0; i < inner.size(); ++i) {
            value.push_back(inner[i]);
            if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
        }
        return value;
    }
    // Flow sequences split at top-level commas and drop empty pieces, so [a, , b] gives two
    // elements and [a,] gives one.
    if (first == '[') {
        if (text.back() != ']' || text.size() < 2) fail(line, "的流式序列没有闭合");
        if (depth >= maximumDepth) fail(line, "的值嵌套超过 512 层");
        ConfigValue::Array elements;
        for (const auto& piece : splitFlowItems(text.substr(1, text.size() - 2))) {
            const std::string_view item = ConfigText::trimmedWhitespace(piece);
            if (!item.empty()) elements.push_back(readInline(item, line, depth + 1));
        }
        return ConfigValue::array(std::move(elements));
    }
    if (first == '{') {
        // Of flow mappings only the empty {} is read.
        if (text == "{}") return ConfigValue::object();
        fail(line, "是流式映射，认不出");
    }
    // Values starting with a tag, directive, anchor, alias, block-scalar or reserved indicator
    // throw, so they never reach the plain-scalar resolver.
    if (std::string_view("!%&*>@|`").find(first) != std::string_view::npos) {
        fail(line, std::string("的值带 ") + first + "，认不出");
    }
    return resolvePlainScalar(text);
}

std::string YAMLTextEditor::unescapeDoubleQuoted(std::string_view text, std::size_t line) const {
    std::string value;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A backslash as the very last character stays literal.
        if (c != '\\' || i + 1 == text.size()) {
            value.push_back(c);
            ++i;
            continue;
        }
        const char escape = text[i + 1];
        i += 2;
        switch (escape) {
            case '0': value.push_back('\0'); break;
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            case 't': value.push_back('\t'); break;
            case ' ':
            case '"':
            case '/':
            case '\\': value.push_back(escape); break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t count = escape == 'x' ? 2 : escape == 'u' ? 4 : 8;
                const std::string bad = std::string("的 \\") + escape + " 转义不对";
                // Counted in characters: anything non-ASCII is no hexadecimal digit anyway.
                if (i + count > text.size()) fail(line, bad);
                std::uint32_t scalar = 0;
                for (std::size_t k = 0; k < count; ++k) {
                    const int digit = hexDigit(text[i + k]);
                    if (digit < 0) fail(line, bad);
                    scalar = scalar * 16 + static_cast<std::uint32_t>(digit);
                }
                // Code points past U+10FFFF and surrogate values throw instead of producing
                // invalid UTF-8.
                if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) fail(line, bad);
                TextConversion::appendUTF8(value, scalar);
                i += count;
                break;
            }
            // Unknown escapes are kept as written, backslash included.
            default:
                value.push_back('\\');
                value.push_back(escape);
        }
    }
    return lossyUTF8(value);
}

std::vector<std::string> YAMLTextEditor::splitFlowItems(std::string_view text) {
    // Commas split only outside quotes and at bracket depth zero, so "a, [b, c], 'd,e'" gives
    // three pieces; quotes and brackets stay in the pieces for readInline to parse.
    std::vector<std::string> pieces(1);
    long depth = 0;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            pieces.back().push_back(c);
            // Inside quotes nothing is escaped: the next matching quote character always ends the
            // run.
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            pieces.emplace_back();
            continue;
        }
        pieces.back().push_back(c);
    }
    return pieces;
}

ConfigValue YAMLTextEditor::resolvePlainScalar(std::string_view text) {
    auto isOneOf = [&](std::initializer_list<std::string_view> spellings) {
        return std::find(spellings.begin(), spellings.end(), text) != spellings.end();
    };
    // Only the listed spellings are special: null, the booleans and the special floats; yes and on
    // stay strings.
    if (isOneOf({"~", "null", "Null", "NULL"})) return ConfigValue::null();
    if (isOneOf({"true", "True", "TRUE"})) return true;
    if (isOneOf({"false", "False", "FALSE"})) return false;
    if (isOneOf({".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
    if (isOneOf({"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
    if (isOneOf({".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
    // Integers are tried before floats, so 10 stays an integer and 1.0 becomes a double.
    if (auto integer = parseInteger(text)) return *integer;
    if (auto number = parseFloat(text)) return *number;
    return std::string(text);
}

std::optional<std::int64_t> YAMLTextEditor::parseInteger(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    // Hexadecimal 0x and octal 0o may follow a sign, e.g. -0x1F gives -31. Each digit is checked
    // first because from_chars would stop at a bad one rather than refuse it.
    for (const auto& [prefix, base] : {std::pair<std::string_view, int>{"0x", 16}, {"0o", 8}}) {
        if (body.substr(0, 2) != prefix) continue;
        const std::string_view rest = body.substr(2);
        if (rest.empty()) return std::nullopt;
        for (char c : rest) {
            const int digit = hexDigit(c);
            if (digit < 0 || digit >= base) return std::nullopt;
        }
        std::int64_t value = 0;
        auto result = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
        if (result.ec != std::errc() || result.ptr != rest.data() + rest.size()) return std::nullopt;
        return negative ? -value : value;
    }
    // Decimal needs at least one digit and nothing else after the sign; a leading + is stripped
    // because from_chars refuses it, while - is left for from_chars to apply.
    if (body.empty() || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t value = 0;
    const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An out-of-range number gives nullopt here and then fails parseFloat too, so
    // 99999999999999999999 stays a string.
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<double> YAMLTextEditor::parseFloat(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    // The shape is checked first: an optional sign, digits with an optional fraction or a point
    // with at least one digit, and an optional exponent.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool point = false;
    if (digits() > 0) {
        if (i < text.size() && text[i] == '.') {
            point = true;
            ++i;
            digits();
        }
    } else {
        if (i >= text.size() || text[i] != '.') return std::nullopt;
        point = true;
        ++i;
        if (digits() == 0) return std::nullopt;
    }
    bool exponent = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    // A point or an exponent is required, so 1., .5 and 1e3 parse while 1 and . do not;
    // ConfigNumberText does the conversion.
    if (i != text.size() || (!point && !exponent)) return std::nullopt;
    return ConfigNumberText::parseDouble(text);
}

// MARK: writing values

bool YAMLTextEditor::isPlainSafe(std::string_view text) {
    // An empty plain value would read back as null.
    if (text.empty()) return false;
    // Unicode spaces at either end are trimmed off a plain value (a lone U+00A0 would read as
    // null), and YAML 1.1 readers break lines at NEL, LS and PS wherever they stand.
    const std::u32string scalars = ConfigText::toScalars(text);
    if (ConfigText::isUnicodeSpace(scalars.front()) || ConfigText::isUnicodeSpace(scalars.back())) return false;
    if (std::any_of(scalars.begin(), scalars.end(), isOldLineBreak)) return false;
    // A leading indicator, quote or blank would change how the value parses; a trailing colon
    // would make it read as a key.
    if (std::string_view("-?:,[]{}#&*!|>'%@\"` \t").find(text.front()) != std::string_view::npos) return false;
    if (text.back() == ' ' || text.back() == '\t' || text.back() == ':') return false;
    // Control characters (tabs included) are written escaped: raw, most readers refuse them.
    if (hasControlCharacter(text)) return false;
    // ": " would read as a nested key and " #" would start a comment.
    if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
    // Text that resolves to anything but a string, such as null, 12 or 1e3, must be quoted to stay
    // a string.
    if (resolvePlainScalar(text).kind() != ConfigValue::Kind::string) return false;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The YAML 1.1 boolean words, in any case, are quoted as well.
    if (lower == "yes" || lower == "no" || lower == "on" || lower == "off") return false;
    // Older (1.1) readers, still common in agent clients, type "1_000", "0b11", "12:30" and dates
    // that start with a digit; quoting them keeps such strings strings everywhere.
    const bool digitFirst = text.front() >= '0' && text.front() <= '9';
    // E.g. +1 and .5x are quoted, while v1.2 stays plain.
    const bool signedDigit = (text.front() == '+' || text.front() == '.') && text.size() > 1 && text[1] >= '0' && text[1] <= '9';
    return !digitFirst && !signedDigit;
}

std::string YAMLTextEditor::doubleQuoted(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    // Readers fold NEL, LS and PS inside quotes too, and some drop a byte-order mark: escaped, they
    // read back as themselves.
    static const std::pair<std::string_view, std::string_view> escapedMarks[] = {
        {"\xC2\x85", "\\x85"}, {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"}, {"\xEF\xBB\xBF", "\\uFEFF"}};
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // The listed multi-byte marks are matched on their UTF-8 bytes before any single byte is
        // looked at.
        const auto mark = std::find_if(std::begin(escapedMarks), std::end(escapedMarks),
                                       [&](const auto& escaped) { return text.substr(i).starts_with(escaped.first); });
        if (mark != std::end(escapedMarks)) {
            out += mark->second;
            i += mark->first.size() - 1;
            continue;
        }
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // Other C0 controls and DEL become \x with two upper-case hex digits, e.g. byte
                // 0x1B becomes \x1B.
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0xF]);
                } else {
                    // All other bytes, the rest of UTF-8 included, are copied as they are.
                    out.push_back(c);
                }
        }
    }
    return out + "\"";
}

std::string YAMLTextEditor::renderScalar(const ConfigValue& value) {
    switch (value.kind()) {
        case ConfigValue::Kind::string: {
            const std::string text = *value.stringValue();
            // Strings go plain when isPlainSafe allows, otherwise double-quoted.
            return isPlainSafe(text) ? text : doubleQuoted(text);
        }
        case ConfigValue::Kind::integer: return std::to_string(*value.integerValue());
        case ConfigValue::Kind::number: {
            const double number = *value.numberValue();
            if (std::isnan(number)) return ".nan";
            if (std::isinf(number)) return number > 0 ? ".inf" : "-.inf";
            return ConfigNumberText::shortest(number);
        }
        case ConfigValue::Kind::boolean: return *value.booleanValue() ? "true" : "false";
        // Null, and any kind not listed above, renders as null.
        default: return "null";
    }
}

std::vector<std::string> YAMLTextEditor::renderEntry(const std::string& key, const ConfigValue& value, std::size_t indent,
                                                     std::size_t unit) const {
    // Keys follow the same plain-or-double-quoted rule as string values.
    const std::string head = std::string(indent, ' ') + (isPlainSafe(key) ? key : doubleQuoted(key)) + ":";
    std::vector<std::string> lines;
    if (const auto* elements = value.arrayValue()) {
        // Empty arrays and objects go inline as [] and {}, since an empty block would read back as
        // null.
        if (elements->empty()) return {head + " []"};
        lines.push_back(head);
        // Elements go one unit deeper, each rendered as a dash item.
        for (const auto& element : *elements) {
            auto item = renderItem(element, indent + unit, unit);
            lines.insert(lines.end(), item.begin(), item.end());
        }
        return lines;
    }
    if (const auto* members = value.members()) {
        if (members->empty()) return {head + " {}"};
        lines.push_back(head);
        for (const auto& member : *members) {
            auto nested = renderEntry(member.key, member.value, indent + unit, unit);
            lines.insert(lines.end(), nested.begin(), nested.end());
        }
        return lines;
    }
    return {head + " " + renderScalar(value)};
}

std::vector<std::string> YAMLTextEditor::renderItem(const ConfigValue& value, std::size_t indent, std::size_t unit) const {
    const std::string pad(indent, ' ');
    if (const auto* elements = value.arrayValue()) {
        // An array inside an array becomes a one-line flow sequence of scalars; anything deeper
        // throws.
        std::string text = pad + "- [";
        for (std::size_t i = 0; i < elements->size(); ++i) {
            const auto kind = (*elements)[i].kind();
            if (kind == ConfigValue::Kind::array || kind == ConfigValue::Kind::object) {
                throw error(Kind::unsupported, "YAML 里嵌套的非标量序列写不了");
            }
            if (i > 0) text += ", ";
            text += flowScalar((*elements)[i]);
        }
        return {text + "]"};
    }
    if (const auto* members = value.members()) {
        if (members->empty()) return {pad + "- {}"};
        // Members stand two columns right of the dash, whatever the unit.
        std::vector<std::string> lines;
        for (const auto& member : *members) {
            auto nested = renderEntry(member.key, member.value, indent + 2, unit);
            lines.insert(lines.end(), nested.begin(), nested.end());
        }
        // Members are rendered two columns in, then the first line's leading spaces become the pad
        // plus "- ": at indent 2, "    a: 1" becomes "  - a: 1".
        lines.front().replace(0, indent + 2, pad + "- ");
        return lines;
    }
    return {pad + "- " + renderScalar(value)};
}

// MARK: entries

void YAMLTextEditor::refuseSentinel(const ConfigEntry& entry) const {
    // Sentinel entries have no YAML form, so any entry marked as one throws.
    if (entry.sentinel) throw error(Kind::unsupported, "YAML 不支持哨兵条目");
}

YAMLTextEditor::Located YAMLTextEditor::locate(const ConfigEntry& entry, const Document& document) const {
    Located located;
    located.containers = containers(entry.path, document);
    // Every path component must be found as a block or {} mapping, e.g. path {a, b} needs three
    // containers, root included.
    located.pathPresent = located.containers.size() == entry.path.size() + 1;
    if (!located.pathPresent) return located;
    const std::string where = label(entry.path, entry.path.size());
    // The key is matched in the last container only; a duplicate throws.
    for (auto& candidate : entries(located.containers.back(), document.lines, where)) {
        if (!configTextEqual(candidate.key, entry.key)) continue;
        if (located.match) throw error(Kind::unrecognized, "的 " + where + "." + entry.key + " 键重复");
        located.match = std::move(candidate);
    }
    return located;
}

bool YAMLTextEditor::owns(const ConfigEntry& entry) const {
    const Document document = scanDocument();
    refuseSentinel(entry);
    // True only when the key exists at its exact path; a missing parent or key gives false.
    return locate(entry, document).match.has_value();
}

std::optional<ConfigValue> YAMLTextEditor::value(const ConfigEntry& entry) const {
    const Document document = scanDocument();
    refuseSentinel(entry);
    const Located located = locate(entry, document);
    // nullopt means the key is absent; a present key with nothing under it reads as null.
    if (!located.match) return std::nullopt;
    return readValue(*located.match, located.containers.back(), document.lines);
}

void YAMLTextEditor::insertEntry(const std::string& key, const ConfigValue& value, const Container& container,
                                 const Document& document) {
    const auto lines = renderEntry(key, value, container.indent, container.unit);
    std::size_t at = 0;
    if (container.flowEmpty) {
        // "key: {}  # note" becomes "key: # note"; the entries go below it.
        const std::size_t keyLine = *container.entryLine;
        const Line& line = document.lines[keyLine];
        const auto comment = splitComment(line.rest).comment;
        // The key line is rebuilt from its indent and prefix, which drops the {} and keeps any
        // comment.
        buffer.lines[keyLine].text = std::string(line.indent, ' ') + line.prefix + (comment ? " " + *comment : "");
        at = keyLine + 1;
    } else {
        at = container.entryLine ? *container.entryLine + 1 : container.rangeStart;
        for (std::size_t i = container.rangeStart; i < container.rangeEnd; ++i) {
            const Line& candidate = document.lines[i];
            if (candidate.kind != LineKind::blank && static_cast<long>(candidate.indent) > container.entryIndent) at = i + 1;
        }
        // New lines between a block scalar's text and its trailing lines would cut those off its value.
        if (at > 0) {
            // If the insertion point falls inside a block scalar, it moves past the lines that
            // still carry that scalar's value.
            if (auto scalar = blockScalarHolding(at - 1, document)) at = valueTailEnd(*scalar, at);
        }
    }
    buffer.insertLines(lines, at);
}

// Removes the lines first…last. When a block scalar ends right above them, the blank lines below
// them would become its trailing lines and change its value, so those go as well.
void YAMLTextEditor::removeSpan(std::size_t first, std::size_t last, const Document& document) {
    std::size_t end = last + 1;
    if (first > document.bodyStart) {
        // Applies only when a block scalar ends exactly where the removed span begins.
        if (auto scalar = blockScalarHolding(first - 1, document); scalar && scalar->end == first) {
            std::size_t blanks = end;
            while (blanks < document.bodyEnd && document.lines[blanks].kind == LineKind::blank) ++blanks;
            // The scalar's range is stretched over the blanks after the span; valueTailEnd then
            // takes all of them along with keep, otherwise only through the last one holding
            // spaces or tabs.
            end = valueTailEnd({scalar->header, blanks, scalar->keep}, end);
        }
    }
    buffer.removeLines(first, end);
}

bool YAMLTextEditor::upsert(const ConfigEntry& entry) {
    refuseSentinel(entry);
    const Document document = scanDocument();
    const Located located = locate(entry, document);
    const Container& container = located.containers.back();
    // When the path breaks off at container `found`, the missing parents and the entry nest into
    // one object written as one block; path {a, b, c} with only a present writes b with c and the
    // key below it under a.
    if (!located.pathPresent) {
        const std::size_t found = located.containers.size() - 1;
        ConfigValue nested = ConfigValue::object({{entry.key, entry.value}});
        for (std::size_t i = entry.path.size() - 1; i > found; --i) nested = ConfigValue::object({{entry.path[i], std::move(nested)}});
        insertEntry(entry.path[found], nested, container, document);
        return true;
    }
    if (!located.match) {
        insertEntry(entry.key, entry.value, container, document);
        return true;
    }
    // If the stored value already equals the new one, the text is left untouched and false is
    // returned.
    if (readValue(*located.match, container, document.lines) == entry.value) return false;
    const auto [first, last] = entrySpan(located.match->line, container, document.lines);
    // The entry's whole span, nested lines and deeper comments included, is replaced by lines
    // rendered at the container's indent and unit.
    buffer.replaceLines(first, last + 1, renderEntry(entry.key, entry.value, container.indent, container.unit));
    return true;
}

bool YAMLTextEditor::remove(const ConfigEntry& entry) {
    Document document = scanDocument();
    refuseSentinel(entry);
    const Located located = locate(entry, document);
    if (!located.match) return false;
    const auto [first, last] = entrySpan(located.match->line, located.containers.back(), document.lines);
    removeSpan(first, last, document);
    // Parents left with nothing but blank and comment lines go too, innermost first.
    for (std::size_t depth = entry.path.size(); depth >= 1; --depth) {
        document = scanDocument();
        const std::vector<std::string> path(entry.path.begin(), entry.path.begin() + static_cast<std::ptrdiff_t>(depth));
        const auto chain = containers(path, document);
        if (chain.size() != depth + 1) break;
        const Container& emptied = chain.back();
        if (!emptied.entryLine) break;
        bool holdsContent = false;
        for (std::size_t i = emptied.rangeStart; i < emptied.rangeEnd; ++i) holdsContent = holdsContent || document.lines[i].isContent();
        if (holdsContent) break;
        // The emptied parent's span is measured in its own parent, chain[depth - 1], so its key
        // line and deeper comments go together.
        const auto [from, to] = entrySpan(*emptied.entryLine, chain[depth - 1], document.lines);
        removeSpan(from, to, document);
    }
    return true;
}

}  // namespace lirvex
