// The YAML and TOML scans. Neither format is parsed: each line is read with just enough structure
// for an outline (YAML keys nested by indentation, TOML keys under their table header) and for
// the few findings a viewer must not act on or cannot show faithfully.

#include "LirvexCore/viewers/StructuredScanContext.h"

#include <optional>
#include <vector>

namespace lirvex::structured_scan {

namespace {

inline bool isBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

// Where the first unquoted occurrences of up to two markers lie in [start, end), stopping at the
// first unquoted `#` (the comment, which ends the content). A quotation mark or apostrophe opens a
// quote closed only by the same character; inside it a backslash makes the next unit ordinary.
struct ContentMarks {
    std::int64_t contentEnd = 0;
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> second;
};

ContentMarks findMarks(const Context& context, std::int64_t start, std::int64_t end, char16_t firstMarker,
                       char16_t secondMarker) {
    ContentMarks marks{end, std::nullopt, std::nullopt};
    char16_t quote = 0;
    for (std::int64_t i = start; i < end; ++i) {
        context.pollAt(i);
        const char16_t unit = context.at(i);
        if (quote != 0) {
            if (unit == u'\\') {
                ++i;
            } else if (unit == quote) {
                quote = 0;
            }
            continue;
        }
        if (unit == u'"' || unit == u'\'') {
            quote = unit;
        } else if (unit == u'#') {
            marks.contentEnd = i;
            break;
        } else if (unit == firstMarker && !marks.first) {
            marks.first = i;
        } else if (unit == secondMarker && !marks.second) {
            marks.second = i;
        }
    }
    return marks;
}

// Whether [start, end) (a value, comment already cut off) opens a block scalar: `|` or `>` with
// at most two chomping or indentation indicators, after any tags and anchors.
bool opensBlockScalar(const Context& context, std::int64_t start, std::int64_t end) {
    const NSRange value = context.trimmed(start, end);
    std::int64_t token = value.location;
    for (std::int64_t i = value.location; i < value.upperBound(); ++i) {
        if (isBlank(context.at(i))) token = i + 1;
    }
    for (std::int64_t i = value.location; i < token; ++i) {
        const bool tokenStart = i == value.location || isBlank(context.at(i - 1));
        if (tokenStart && !isBlank(context.at(i)) && context.at(i) != u'!' && context.at(i) != u'&') return false;
    }
    const std::int64_t length = value.upperBound() - token;
    if (length < 1 || length > 3 || (context.at(token) != u'|' && context.at(token) != u'>')) return false;
    for (std::int64_t i = token + 1; i < value.upperBound(); ++i) {
        const char16_t unit = context.at(i);
        if (unit != u'-' && unit != u'+' && !(unit >= u'1' && unit <= u'9')) return false;
    }
    return true;
}

// Where the rest of a line starting with a document marker (`---` or `...`, then a blank or the
// line end) begins, if [start, end) starts with one.
std::optional<std::int64_t> afterDocumentMarker(const Context& context, std::int64_t start, std::int64_t end) {
    if (end - start < 3) return std::nullopt;
    const char16_t unit = context.at(start);
    if ((unit != u'-' && unit != u'.') || context.at(start + 1) != unit || context.at(start + 2) != unit) {
        return std::nullopt;
    }
    if (start + 3 < end && !isBlank(context.at(start + 3))) return std::nullopt;
    return start + 3;
}

std::u16string_view slice(const Context& context, NSRange range) {
    return context.text.substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length));
}

}  // namespace

void scanYAML(Context& context) {
    struct Level {
        std::int64_t indentation;
        std::int64_t outlineID;
    };
    std::vector<Level> stack;
    // The column a block scalar's lines must be indented beyond (with spaces: a tab is never
    // indentation) while one runs; its lines are text, whatever they hold. A document's own node
    // counts as indented beyond column 0, so a block scalar that is the whole document ends at the
    // first line that starts in column 0 (a document marker, or anything else).
    std::optional<std::int64_t> blockScalarParent;
    // Whether the next line that holds anything is a document's first: the text's first, or the
    // first after a marker line that carries nothing else.
    bool documentStart = true;
    const auto lineCount = static_cast<std::int64_t>(context.lineStarts.size());
    for (std::int64_t i = 0; i < lineCount; ++i) {
        if (i % 1024 == 0) context.poll();
        const NSRange line = StructuredTextLocation::lineRange(i, context.text, context.lineStarts);
        if (line.length == 0) continue;
        const std::int64_t end = line.upperBound();
        std::int64_t at = line.location;
        if (blockScalarParent) {
            std::int64_t spaces = at;
            while (spaces < end && context.at(spaces) == u' ') {
                context.pollAt(spaces);
                ++spaces;
            }
            std::int64_t rest = spaces;
            while (rest < end && isBlank(context.at(rest))) ++rest;
            if (rest == end || spaces - line.location > *blockScalarParent) continue;
            blockScalarParent.reset();
        }
        bool hadTab = false;
        while (at < end && isBlank(context.at(at))) {
            context.pollAt(at);
            hadTab = hadTab || context.at(at) == u'\t';
            ++at;
        }
        if (at == end || context.at(at) == u'#') continue;
        std::int64_t indentation = at - line.location;
        if (hadTab) {
            context.error({line.location, std::max<std::int64_t>(indentation, 1)},
                          "YAML 缩进包含 Tab；仅显示原文，不尝试修复");
        }
        const std::int64_t column = at - line.location;
        const bool firstOfDocument = documentStart;
        documentStart = false;
        if (context.at(at) == u'-' && (at + 1 == end || isBlank(context.at(at + 1)))) {
            ++at;
            while (at < end && isBlank(context.at(at))) ++at;
            indentation += 2;
        }
        const auto marks = findMarks(context, at, end, u'!', u':');
        if (marks.first) context.warning({*marks.first, 1}, "YAML tag 仅作文本显示，未解析或实例化对象");
        const bool keyed = marks.second &&
                           (*marks.second + 1 >= marks.contentEnd || isBlank(context.at(*marks.second + 1)));
        if (keyed) {
            if (opensBlockScalar(context, *marks.second + 1, marks.contentEnd)) blockScalarParent = at - line.location;
        } else if (at > line.location + column) {
            if (opensBlockScalar(context, at, marks.contentEnd)) blockScalarParent = column;
        } else if (const auto node = column == 0 ? afterDocumentMarker(context, at, end) : std::nullopt) {
            if (context.trimmed(*node, marks.contentEnd).length == 0) {
                documentStart = true;
            } else if (context.at(at) == u'-' && opensBlockScalar(context, *node, marks.contentEnd)) {
                blockScalarParent = 0;
            }
        } else if (firstOfDocument && opensBlockScalar(context, at, marks.contentEnd)) {
            blockScalarParent = 0;
        }
        if (!keyed) continue;
        const std::int64_t colon = *marks.second;
        const NSRange key = context.trimmed(at, colon);
        if (key.length == 0) continue;
        while (!stack.empty() && stack.back().indentation >= indentation) stack.pop_back();
        const std::optional<std::int64_t> parent =
            stack.empty() ? std::nullopt : std::optional<std::int64_t>(stack.back().outlineID);
        const auto id = context.outline.draft(slice(context, key), i + 1, key.location, parent);
        if (!id) continue;
        if (static_cast<std::int64_t>(stack.size()) < StructuredTextBudget::maximumNestingDepth) {
            stack.push_back({indentation, *id});
        } else {
            context.error(key, "YAML 层级超过 256 层安全上限，后续层级不再展开");
        }
    }
}

// Where a TOML value stands between lines: inside a multi-line string, or inside arrays or inline
// tables still open. Lines in there hold no headers and no keys, whatever they start with.
class TOMLValueSpan {
public:
    bool open() const { return string_ != String::none || depth_ > 0; }

    // Walks the value text in [start, end) on from the state the previous line left. A single-line
    // string or a comment ends with its line.
    void walk(const Context& context, std::int64_t start, std::int64_t end) {
        for (std::int64_t i = start; i < end; ++i) {
            context.pollAt(i);
            const char16_t unit = context.at(i);
            switch (string_) {
                case String::basic:
                case String::multiLineBasic:
                    if (unit == u'\\') {
                        ++i;
                    } else if (unit == u'"') {
                        i = closeString(context, i, end, u'"');
                    }
                    continue;
                case String::literal:
                case String::multiLineLiteral:
                    if (unit == u'\'') i = closeString(context, i, end, u'\'');
                    continue;
                case String::none:
                    break;
            }
            if (unit == u'#') break;
            if (unit == u'"' || unit == u'\'') {
                const bool triple = i + 2 < end && context.at(i + 1) == unit && context.at(i + 2) == unit;
                if (triple) {
                    string_ = unit == u'"' ? String::multiLineBasic : String::multiLineLiteral;
                    i += 2;
                } else {
                    string_ = unit == u'"' ? String::basic : String::literal;
                }
            } else if (unit == u'[' || unit == u'{') {
                ++depth_;
            } else if ((unit == u']' || unit == u'}') && depth_ > 0) {
                --depth_;
            }
        }
        if (string_ == String::basic || string_ == String::literal) string_ = String::none;
    }

private:
    enum class String { none, basic, literal, multiLineBasic, multiLineLiteral };

    // At a quote that may close the open string: a single-line string closes at once; a
    // multi-line one at three or more in a row (up to two of them still belong to the content).
    // Returns the position of the last quote taken.
    std::int64_t closeString(const Context& context, std::int64_t at, std::int64_t end, char16_t quote) {
        if (string_ == String::basic || string_ == String::literal) {
            string_ = String::none;
            return at;
        }
        std::int64_t last = at;
        while (last + 1 < end && context.at(last + 1) == quote) ++last;
        if (last - at + 1 >= 3) string_ = String::none;
        return last;
    }

    String string_ = String::none;
    std::int64_t depth_ = 0;
};

void scanTOML(Context& context) {
    std::optional<std::int64_t> table;
    TOMLValueSpan value;
    const auto lineCount = static_cast<std::int64_t>(context.lineStarts.size());
    for (std::int64_t i = 0; i < lineCount; ++i) {
        if (i % 1024 == 0) context.poll();
        const NSRange raw = StructuredTextLocation::lineRange(i, context.text, context.lineStarts);
        if (value.open()) {
            value.walk(context, raw.location, raw.upperBound());
            continue;
        }
        const NSRange line = context.trimmed(raw.location, raw.upperBound());
        if (line.length == 0 || context.at(line.location) == u'#') continue;
        const std::int64_t start = line.location;
        if (context.at(start) == u'[') {
            // A comment may follow the closing brackets.
            const std::int64_t content = findMarks(context, start, line.upperBound(), 0, 0).contentEnd;
            const std::int64_t count = line.length > 1 && context.at(start + 1) == u'[' ? 2 : 1;
            std::int64_t e = content - 1;
            while (e >= start && isBlank(context.at(e))) --e;
            bool closed = e - count + 1 >= start;
            for (std::int64_t k = 0; closed && k < count; ++k) closed = context.at(e - k) == u']';
            if (!closed) {
                context.error(line, "TOML 表头缺少闭合方括号；仅显示原文");
                continue;
            }
            const NSRange name = context.trimmed(start + count, e - count + 1);
            if (name.length == 0) continue;
            table = context.outline.draft(slice(context, name), i + 1, name.location, std::nullopt);
            continue;
        }
        const auto marks = findMarks(context, start, line.upperBound(), u'=', 0);
        if (!marks.first) continue;
        value.walk(context, *marks.first + 1, line.upperBound());
        const NSRange key = context.trimmed(start, *marks.first);
        if (key.length == 0) continue;
        context.outline.draft(slice(context, key), i + 1, key.location, table);
    }
}

}  // namespace lirvex::structured_scan
