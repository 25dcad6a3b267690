#include "LirvexCore/markdown/MarkdownReferenceBudget.h"

#include <algorithm>
#include <string>
#include <unordered_map>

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

// A label as the parser compares it, as far as that can be told from bytes: ASCII letters folded
// to lower case, each run of white space one space, none at the ends. A label holding a line break
// (container markers may stand between its lines in the source) or a byte outside ASCII (Unicode
// case folding takes some of those onto ASCII letters) can name any definition.
struct Label {
    enum class Kind { nothing, key, anything } kind = Kind::nothing;
    std::string key;
};

Label labelOf(std::string_view content) {
    if (content.size() > maximumLabelBytes) return {};
    Label label{Label::Kind::key, {}};
    bool pendingSpace = false;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (static_cast<unsigned char>(c) >= 0x80 || isLineEnd(c)) return {Label::Kind::anything, {}};
        // A table cell takes the backslash off an escaped pipe before its inlines are parsed.
        if (c == '\\' && i + 1 < content.size() && content[i + 1] == '|') continue;
        if (isWhiteSpace(c)) {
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

// Where the scan for one kind of terminator last stopped. Definitions are measured in text order
// and a scan only moves forward, so a scan that starts before the last stop ends there too: a text
// full of overlapping candidates is still measured in one pass.
struct ForwardScan {
    std::size_t start = 0;
    std::size_t stop = 0;
    bool used = false;

    template <class IsEnd>
    std::size_t from(std::string_view text, std::size_t at, IsEnd isEnd) {
        if (used && at >= start && at < stop) return stop;
        std::size_t cursor = at;
        while (cursor < text.size() && !isEnd(cursor)) ++cursor;
        start = at;
        stop = cursor;
        used = true;
        return cursor;
    }
};

struct Definitions {
    std::unordered_map<std::string, std::size_t> largestByKey;
    // The largest definition whose label can be named by any use, and the largest of all.
    std::size_t largestOfAnyLabel = 0;
    std::size_t largest = 0;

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

    // The bytes from the destination's start to the end of the title, or of the destination when
    // no title can follow, and a fifth more: an entity reference can come out a fifth longer than
    // it is written ("&nGt;"), so this is at least what the parser keeps of destination and title.
    std::size_t sizeAfter(std::size_t colon) {
        std::size_t destination = skipToNextLine(colon + 1);
        if (destination >= text_.size()) return 0;
        std::size_t end = 0;
        if (text_[destination] == '<') {
            end = pointed_.from(text_, destination, [&](std::size_t at) {
                return (text_[at] == '>' && unescapedAt(text_, at)) || isLineEnd(text_[at]);
            });
        } else {
            end = bare_.from(text_, destination, [&](std::size_t at) { return isWhiteSpace(text_[at]); });
        }
        const std::size_t title = skipToNextLine(end);
        if (title < text_.size() && (text_[title] == '"' || text_[title] == '\'' || text_[title] == '(')) {
            const char close = text_[title] == '(' ? ')' : text_[title];
            ForwardScan& scan = close == '"' ? doubleQuoted_ : close == '\'' ? singleQuoted_ : parenthesized_;
            end = scan.from(text_, title + 1, [&](std::size_t at) {
                return (text_[at] == close && unescapedAt(text_, at)) || startsBlankLine(at);
            });
        }
        return (end - destination) + (end - destination) / 5 + 1;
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

// The last bracket no backslash escapes before `at`, and whether it opens.
std::size_t lastBracketBefore(std::string_view text, std::size_t at, bool& opens) {
    for (std::size_t cursor = at; cursor > 0 && at - cursor <= maximumLabelBytes + 1; --cursor) {
        const char c = text[cursor - 1];
        if ((c == '[' || c == ']') && unescapedAt(text, cursor - 1)) {
            opens = c == '[';
            return cursor - 1;
        }
    }
    return std::string_view::npos;
}

// Every `]:` may end a definition's label.
Definitions definitionsOf(std::string_view text) {
    Definitions definitions;
    DefinitionScanner scanner(text);
    for (std::size_t at = text.find("]:"); at != std::string_view::npos; at = text.find("]:", at + 1)) {
        if (!unescapedAt(text, at)) continue;
        bool opens = false;
        const std::size_t open = lastBracketBefore(text, at, opens);
        if (open == std::string_view::npos || !opens) continue;
        const Label label = labelOf(text.substr(open + 1, at - open - 1));
        if (label.kind == Label::Kind::nothing) continue;
        const std::size_t size = scanner.sizeAfter(at + 1);
        definitions.largest = std::max(definitions.largest, size);
        if (label.kind == Label::Kind::anything) {
            definitions.largestOfAnyLabel = std::max(definitions.largestOfAnyLabel, size);
        } else {
            auto& largest = definitions.largestByKey[label.key];
            largest = std::max(largest, size);
        }
    }
    return definitions;
}

}  // namespace

std::size_t expansionBound(std::string_view markdown) {
    if (markdown.find("]:") == std::string_view::npos) return 0;
    const Definitions definitions = definitionsOf(markdown);
    if (definitions.largest == 0) return 0;
    // A closing bracket expands at most one reference: the one its own text names (`[label]`,
    // `[label][]`) or the one the bracketed label right after it names (`[text][label]`).
    std::size_t bound = 0;
    std::size_t lastBracket = std::string_view::npos;
    bool lastOpens = false;
    for (std::size_t at = 0; at < markdown.size(); ++at) {
        const char c = markdown[at];
        if ((c != '[' && c != ']') || !unescapedAt(markdown, at)) continue;
        if (c == '[') {
            lastBracket = at;
            lastOpens = true;
            continue;
        }
        std::size_t largest = 0;
        if (lastBracket != std::string_view::npos && lastOpens) {
            largest = definitions.largestFor(labelOf(markdown.substr(lastBracket + 1, at - lastBracket - 1)));
        }
        std::size_t next = at + 1;
        while (next < markdown.size() && isWhiteSpace(markdown[next])) ++next;
        if (next < markdown.size() && markdown[next] == '[') {
            const std::size_t limit = std::min(markdown.size(), next + 2 + maximumLabelBytes);
            for (std::size_t close = next + 1; close < limit; ++close) {
                const char d = markdown[close];
                if ((d == '[' || d == ']') && unescapedAt(markdown, close)) {
                    if (d == ']') {
                        const auto label = labelOf(markdown.substr(next + 1, close - next - 1));
                        largest = std::max(largest, definitions.largestFor(label));
                    }
                    break;
                }
            }
        }
        bound += largest;
        lastBracket = at;
        lastOpens = false;
    }
    return bound;
}

bool exceeds(std::string_view markdown) { return expansionBound(markdown) > budget(markdown.size()); }

}  // namespace lirvex::MarkdownReferenceBudget
