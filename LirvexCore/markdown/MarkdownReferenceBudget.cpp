#include "LirvexCore/markdown/MarkdownReferenceBudget.h"

#include "LirvexCore/foundation/Unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lirvex::MarkdownReferenceBudget {
namespace {

// The parser's own limit: a longer label never names a definition.
constexpr std::size_t maximumLabelBytes = 1000;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isWhiteSpace(char c) { return isSpaceOrTab(c) || isLineEnd(c) || c == '\v' || c == '\f'; }

// An even number of backslashes before it: the character is not escaped. Inside code spans and
// autolinks a backslash is literal, but a bracket there is no bracket to the parser either.
bool unescapedAt(std::string_view text, std::size_t at) {
    std::size_t backslashes = 0;
    while (at > backslashes && text[at - backslashes - 1] == '\\') ++backslashes;
    return backslashes % 2 == 0;
}

// A label as a key that two labels the parser takes for the same always share. The parser folds
// case (full Unicode case folding), joins each run of white space into one space and trims the
// ends. What stands in the source between the lines of a label may also hold a container's
// markers, which the parser never sees, so ">" counts as white space here too. A label holding
// ill-formed UTF-8 or a NUL byte (which the parser replaces) can name any definition.
struct Label {
    enum class Kind { nothing, key, anything } kind = Kind::nothing;
    std::string key;
};

Label labelOf(std::string_view content) {
    // The label's length as the parser sees it is at least its length here less what follows a
    // line break: indentation and quote markers.
    std::size_t containerBytes = 0;
    bool lineStart = false;
    bool plainASCII = true;
    for (const char c : content) {
        if (isLineEnd(c)) {
            lineStart = true;
        } else if (lineStart && (isSpaceOrTab(c) || c == '>')) {
            ++containerBytes;
        } else {
            lineStart = false;
            if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) plainASCII = false;
        }
    }
    if (content.size() - containerBytes > maximumLabelBytes) return {};
    std::string folded;
    if (!plainASCII) {
        if (content.find('\0') != std::string_view::npos || !Unicode::isValidUTF8(content)) {
            return {Label::Kind::anything, {}};
        }
        const std::u16string units = Unicode::toUTF16(content);
        // Full folding can lengthen a character to three (ΐ), never more.
        std::u16string out(units.size() * 3, u'\0');
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), units.data(),
                                             static_cast<int32_t>(units.size()), U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status)) return {Label::Kind::anything, {}};
        out.resize(static_cast<std::size_t>(length));
        folded = Unicode::toUTF8(out);
        content = folded;
    }
    Label label{Label::Kind::key, {}};
    bool pendingSpace = false;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        // A table cell takes the backslash off an escaped pipe before its inlines are parsed.
        if (c == '\\' && i + 1 < content.size() && content[i + 1] == '|') continue;
        if (isWhiteSpace(c) || c == '>') {
            pendingSpace = !label.key.empty();
            continue;
        }
        if (pendingSpace) label.key.push_back(' ');
        pendingSpace = false;
        label.key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (label.key.empty()) return {};
    return label;
}

// Where the scan for one kind of terminator last stopped, and the ampersands it passed. Definitions
// are measured in text order and a scan only moves forward, so a scan that starts before the last
// stop ends there too: a text full of overlapping candidates is still measured in one pass. Such a
// scan is charged every ampersand from the earlier start, never fewer than its own.
struct ForwardScan {
    std::size_t start = 0;
    std::size_t stop = 0;
    std::size_t ampersands = 0;
    bool used = false;

    struct Extent {
        std::size_t end = 0;
        std::size_t ampersands = 0;
    };

    template <class IsEnd>
    Extent from(std::string_view text, std::size_t at, IsEnd isEnd) {
        if (used && at >= start && at < stop) return {stop, ampersands};
        std::size_t cursor = at;
        std::size_t passed = 0;
        for (; cursor < text.size() && !isEnd(cursor); ++cursor) passed += text[cursor] == '&';
        start = at;
        stop = cursor;
        ampersands = passed;
        used = true;
        return {cursor, passed};
    }
};

struct Definitions {
    std::unordered_map<std::string, std::size_t> largestByKey;
    // The largest definition whose label can be named by any use, and the largest of all.
    std::size_t largestOfAnyLabel = 0;
    std::size_t largest = 0;

    void add(const Label& label, std::size_t size) {
        largest = std::max(largest, size);
        if (label.kind == Label::Kind::anything) {
            largestOfAnyLabel = std::max(largestOfAnyLabel, size);
        } else {
            auto& largestForKey = largestByKey[label.key];
            largestForKey = std::max(largestForKey, size);
        }
    }

    std::size_t largestFor(const Label& label) const {
        switch (label.kind) {
            case Label::Kind::nothing: return 0;
            case Label::Kind::anything: return largest;
            case Label::Kind::key: {
                const auto found = largestByKey.find(label.key);
                return std::max(found == largestByKey.end() ? std::size_t{0} : found->second, largestOfAnyLabel);
            }
        }
        return largest;
    }
};

class DefinitionScanner {
public:
    explicit DefinitionScanner(std::string_view text) : text_(text) {}

    // At least the bytes the parser keeps of the destination and title after the colon at `colon`:
    // the bytes from the destination's start to the end of the title, or of the destination when
    // no title can follow. Backslash escapes only shorten them; an entity reference can come out
    // one byte longer than it is written ("&nGt;"), never more, so each ampersand adds one.
    std::size_t sizeAfter(std::size_t colon) {
        std::size_t destination = skipToNextLine(colon + 1);
        if (destination >= text_.size()) return 0;
        ForwardScan::Extent extent;
        if (text_[destination] == '<') {
            extent = pointed_.from(text_, destination, [&](std::size_t at) {
                return (text_[at] == '>' && unescapedAt(text_, at)) || isLineEnd(text_[at]);
            });
        } else {
            extent = bare_.from(text_, destination, [&](std::size_t at) { return isWhiteSpace(text_[at]); });
        }
        std::size_t ampersands = extent.ampersands;
        const std::size_t title = skipToNextLine(extent.end);
        if (title < text_.size() && (text_[title] == '"' || text_[title] == '\'' || text_[title] == '(')) {
            const char close = text_[title] == '(' ? ')' : text_[title];
            ForwardScan& scan = close == '"' ? doubleQuoted_ : close == '\'' ? singleQuoted_ : parenthesized_;
            const auto titleExtent = scan.from(text_, title + 1, [&](std::size_t at) {
                return (text_[at] == close && unescapedAt(text_, at)) || startsBlankLine(at);
            });
            extent.end = titleExtent.end;
            ampersands += titleExtent.ampersands;
        }
        return (extent.end - destination) + ampersands;
    }

private:
    // Past spaces and tabs, at most one line end, and the spaces, tabs and quote markers after it.
    std::size_t skipToNextLine(std::size_t at) const {
        while (at < text_.size() && isSpaceOrTab(text_[at])) ++at;
        if (at < text_.size() && isLineEnd(text_[at])) {
            if (text_[at] == '\r' && at + 1 < text_.size() && text_[at + 1] == '\n') ++at;
            ++at;
            while (at < text_.size() && (isSpaceOrTab(text_[at]) || text_[at] == '>')) ++at;
        }
        return at;
    }

    // A line end followed by a line of nothing but spaces and tabs: no title goes past it.
    bool startsBlankLine(std::size_t at) const {
        if (text_[at] != '\n' && text_[at] != '\r') return false;
        std::size_t next = at + 1;
        if (text_[at] == '\r' && next < text_.size() && text_[next] == '\n') ++next;
        while (next < text_.size() && isSpaceOrTab(text_[next])) ++next;
        return next >= text_.size() || isLineEnd(text_[next]);
    }

    std::string_view text_;
    ForwardScan pointed_, bare_, doubleQuoted_, singleQuoted_, parenthesized_;
};

// Calls `closing(at, opener)` for every closing bracket that no backslash escapes, with the
// bracket before it when that one opens (npos otherwise).
template <class Closing>
void forEachClosingBracket(std::string_view text, Closing closing) {
    std::size_t lastOpener = std::string_view::npos;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\\') {
            ++at;  // the escaped character, whatever it is
        } else if (c == '[') {
            lastOpener = at;
        } else if (c == ']') {
            closing(at, lastOpener);
            lastOpener = std::string_view::npos;
        }
    }
}

// Every `[label]:` may define a reference; what it defines is measured generously.
Definitions definitionsOf(std::string_view text) {
    Definitions definitions;
    DefinitionScanner scanner(text);
    forEachClosingBracket(text, [&](std::size_t at, std::size_t opener) {
        if (opener == std::string_view::npos || at + 1 >= text.size() || text[at + 1] != ':') return;
        const Label label = labelOf(text.substr(opener + 1, at - opener - 1));
        if (label.kind == Label::Kind::nothing) return;
        definitions.add(label, scanner.sizeAfter(at + 1));
    });
    return definitions;
}

// --- Definitions the parser surely takes as such. Their own `[label]` names no reference, so it
// costs nothing; every other `[label]:` is measured as a use too. A definition is sure when its
// form leaves the parser no other reading: it starts a paragraph (the text's first line, or after a
// blank line, a heading line or another sure definition), its label and destination stand on its
// own line, its title (when it has one) on that line or the next, without backslashes, and the
// paragraph ends with the run of definitions (a blank line, a heading line or the end of the
// text). A paragraph that goes on could still become a heading or a table, which keep their
// `[label]:` as text.

std::size_t lineEndAt(std::string_view text, std::size_t at) {
    while (at < text.size() && !isLineEnd(text[at])) ++at;
    return at;
}

std::size_t pastLineEnd(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
    return at;
}

std::size_t pastSpaces(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpaceOrTab(text[at])) ++at;
    return at;
}

bool blankLine(std::string_view line) {
    return std::all_of(line.begin(), line.end(), isSpaceOrTab);
}

// Up to three spaces, one to six number signs, then a space, a tab or the line's end.
bool headingLine(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && at < 3 && line[at] == ' ') ++at;
    const std::size_t signs = at;
    while (at < line.size() && line[at] == '#') ++at;
    return at > signs && at - signs <= 6 && (at == line.size() || isSpaceOrTab(line[at]));
}

// The end of a title without backslashes that opens at `at`, closed on the same line, and past
// it the spaces and tabs up to the line's end; none otherwise.
std::optional<std::size_t> plainTitleLineEnd(std::string_view text, std::size_t at) {
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'' && text[at] != '(')) return std::nullopt;
    const char close = text[at] == '(' ? ')' : text[at];
    std::size_t cursor = at + 1;
    for (; cursor < text.size() && text[cursor] != close; ++cursor) {
        const char c = text[cursor];
        if (c == '\\' || c == '\0' || isLineEnd(c) || (close == ')' && c == '(')) return std::nullopt;
    }
    if (cursor >= text.size()) return std::nullopt;
    const std::size_t end = pastSpaces(text, cursor + 1);
    if (end < text.size() && !isLineEnd(text[end])) return std::nullopt;
    return end;
}

struct SureDefinition {
    std::size_t closingBracket = 0;
    std::size_t next = 0;  // the start of the line after it
};

std::optional<SureDefinition> sureDefinitionAt(std::string_view text, std::size_t lineStart) {
    std::size_t at = lineStart;
    while (at < text.size() && at - lineStart < 3 && text[at] == ' ') ++at;
    if (at >= text.size() || text[at] != '[') return std::nullopt;
    const std::size_t open = at;
    // The label: on this line, no bracket that opens, at most the parser's limit, not blank.
    for (++at; at < text.size() && text[at] != ']'; ++at) {
        const char c = text[at];
        if (c == '[' || c == '\0' || isLineEnd(c)) return std::nullopt;
        if (c == '\\') {
            if (at + 1 < text.size() && (text[at + 1] == '\0' || isLineEnd(text[at + 1]))) return std::nullopt;
            ++at;
        }
    }
    if (at >= text.size() || at - open - 1 > maximumLabelBytes) return std::nullopt;
    const std::string_view label = text.substr(open + 1, at - open - 1);
    if (std::all_of(label.begin(), label.end(), isWhiteSpace)) return std::nullopt;
    const std::size_t closingBracket = at;
    if (at + 1 >= text.size() || text[at + 1] != ':') return std::nullopt;
    // The destination, on the same line.
    at = pastSpaces(text, at + 2);
    if (at >= text.size() || isLineEnd(text[at])) return std::nullopt;
    if (text[at] == '<') {
        for (++at; at < text.size() && text[at] != '>'; ++at) {
            const char c = text[at];
            if (c == '<' || isLineEnd(c)) return std::nullopt;
            if (c == '\\') {
                if (at + 1 >= text.size() || isLineEnd(text[at + 1])) return std::nullopt;
                ++at;
            }
        }
        if (at >= text.size()) return std::nullopt;
        ++at;
    } else {
        std::size_t depth = 0;
        for (; at < text.size() && !isWhiteSpace(text[at]); ++at) {
            const char c = text[at];
            if (c == '\\' && at + 1 < text.size() && !isWhiteSpace(text[at + 1])) {
                ++at;
                if (static_cast<unsigned char>(text[at]) < 0x20 || text[at] == 0x7f) return std::nullopt;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return std::nullopt;
            } else if (c == '(') {
                if (++depth > 32) return std::nullopt;
            } else if (c == ')') {
                if (depth == 0) return std::nullopt;
                --depth;
            }
        }
        if (depth != 0) return std::nullopt;
    }
    const std::size_t afterDestination = at;
    // A title on the same line, after white space.
    at = pastSpaces(text, afterDestination);
    if (at < text.size() && !isLineEnd(text[at])) {
        if (at == afterDestination) return std::nullopt;
        const auto end = plainTitleLineEnd(text, at);
        if (!end) return std::nullopt;
        return SureDefinition{closingBracket, pastLineEnd(text, *end)};
    }
    // Or one that fills the next line; a next line that is no such title is the next line's.
    const std::size_t nextLine = pastLineEnd(text, at);
    if (const auto end = plainTitleLineEnd(text, pastSpaces(text, nextLine))) {
        return SureDefinition{closingBracket, pastLineEnd(text, *end)};
    }
    return SureDefinition{closingBracket, nextLine};
}

// The closing brackets of the sure definitions' labels, in text order.
std::vector<std::size_t> sureDefinitionBrackets(std::string_view text) {
    std::vector<std::size_t> sure;
    std::vector<std::size_t> pending;
    bool paragraphMayStart = true;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = lineEndAt(text, at);
        const std::string_view line = text.substr(at, end - at);
        if (blankLine(line) || headingLine(line)) {
            sure.insert(sure.end(), pending.begin(), pending.end());
            pending.clear();
            paragraphMayStart = true;
            at = pastLineEnd(text, end);
            continue;
        }
        if (paragraphMayStart) {
            if (const auto definition = sureDefinitionAt(text, at)) {
                pending.push_back(definition->closingBracket);
                at = definition->next;
                continue;
            }
        }
        pending.clear();
        paragraphMayStart = false;
        at = pastLineEnd(text, end);
    }
    sure.insert(sure.end(), pending.begin(), pending.end());
    return sure;
}

}  // namespace

std::size_t expansionBound(std::string_view markdown) {
    if (markdown.find("]:") == std::string_view::npos) return 0;
    const Definitions definitions = definitionsOf(markdown);
    if (definitions.largest == 0) return 0;
    const std::vector<std::size_t> definitionBrackets = sureDefinitionBrackets(markdown);
    auto nextDefinition = definitionBrackets.begin();
    // A closing bracket expands at most one reference: the one its own text names (`[label]`,
    // `[label][]`) or the one the label right after it names (`[text][label]`). That label is looked
    // up once, whether as the pair's label or, when the pair makes no link, as a bracket of its
    // own, so its closing bracket is charged with it.
    std::size_t bound = 0;
    std::size_t chargedLabelEnd = std::string_view::npos;
    forEachClosingBracket(markdown, [&](std::size_t at, std::size_t opener) {
        while (nextDefinition != definitionBrackets.end() && *nextDefinition < at) ++nextDefinition;
        if (nextDefinition != definitionBrackets.end() && *nextDefinition == at) return;
        std::size_t largest = 0;
        if (opener != std::string_view::npos && at != chargedLabelEnd) {
            largest = definitions.largestFor(labelOf(markdown.substr(opener + 1, at - opener - 1)));
        }
        if (at + 1 < markdown.size() && markdown[at + 1] == '[') {
            for (std::size_t close = at + 2; close < markdown.size(); ++close) {
                const char d = markdown[close];
                if (d == '\\') {
                    ++close;
                } else if (d == '[' || d == ']') {
                    if (d == ']') {
                        const auto label = labelOf(markdown.substr(at + 2, close - at - 2));
                        if (label.kind != Label::Kind::nothing) {
                            largest = std::max(largest, definitions.largestFor(label));
                            chargedLabelEnd = close;
                        }
                    }
                    break;
                }
            }
        }
        bound += largest;
    });
    return bound;
}

bool exceeds(std::string_view markdown) { return expansionBound(markdown) > budget(markdown.size()); }

}  // namespace lirvex::MarkdownReferenceBudget
