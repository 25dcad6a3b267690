/*
 * Highlights a slice of a structured text by running a small hand-written lexer over it and
 * returning styled ranges. `highlight` clamps the requested range to the text and refuses a slice
 * over the UTF-16 budget. It then runs one of the `Lexer`'s three passes: `json` for JSON and JSON
 * Lines, `lines` for YAML and TOML, and `xml`. Every pass walks the same raw units from `begin_`
 * to `end_` and appends styled spans through `add` until the token budget runs out. Each pass also
 * polls the cancellation callback, so a cancelled call leaves by exception with nothing returned.
 */
#include "LirvexCore/viewers/StructuredTextHighlighter.h"

#include "LirvexCore/viewers/StructuredScanContext.h"

#include <algorithm>
#include <array>
#include <string>

namespace lirvex {

namespace {

using Style = ReadOnlyTextDecorationStyle;
using structured_scan::asciiLower;
using structured_scan::isASCIILetter;
using structured_scan::isDigit;
using structured_scan::isJSONWhitespace;
using structured_scan::isXMLNameUnit;
using structured_scan::strideMask;

// What two ranges share; ranges that do not even touch share (0, 0).
NSRange intersection(NSRange a, NSRange b) {
    // Touching ranges pass this test and share an empty range at the touch point: {0, 5} and {5,
    // 3} give {5, 0}, while {0, 5} and {7, 2} give {0, 0}.
    if (a.upperBound() < b.location || b.upperBound() < a.location) return {0, 0};
    const std::int64_t location = std::max(a.location, b.location);
    return {location, std::max<std::int64_t>(std::min(a.upperBound(), b.upperBound()) - location, 0)};
}

// Keeps a raw pointer into the caller's text and a reference to its callback, so both must outlive
// the lexer; positions are absolute offsets into the whole text, not into the range.
class Lexer {
public:
    Lexer(std::u16string_view text, NSRange range, const StructuredTextCancellation& isCancelled)
        : units_(text.data()), begin_(range.location), end_(range.upperBound()), isCancelled_(isCancelled) {}

    std::vector<ReadOnlyTextDecoration> decorations;
    // Set by `add` once the token budget is spent; the pass loops check it and stop early.
    bool wasTruncated = false;

    void json() {
        std::int64_t at = begin_;
        while (at < end_ && !wasTruncated) {
            poll(at);
            const char16_t unit = units_[at];
            if (unit == u'"') {
                // Backslash escapes are honoured, so an escaped quote does not end the string; an
                // unclosed string runs to the end of the range.
                const std::int64_t stop = stringEnd(at, end_, u'"', true);
                std::int64_t look = stop;
                while (look < end_ && isJSONWhitespace(units_[look])) ++look;
                // A string is a key when the next non-whitespace unit after it is ':', so in `"a"
                // : 1` the span `"a"` with its quotes gets the key style.
                add(at, stop, look < end_ && units_[look] == u':' ? Style::key : Style::string);
                at = stop;
            } else if (unit == u'-' || isDigit(unit)) {
                // Numbers are taken loosely: after a leading '-' or digit the run goes on over hex
                // letters, 'x', '_', '+' and '.', so `-1.5e+3` and `0x1F` are each one token.
                std::int64_t stop = at + 1;
                while (stop < end_ && isJSONNumberUnit(units_[stop])) ++stop;
                add(at, stop, Style::number);
                at = stop;
            } else if (isASCIILetter(unit) || unit == u'_') {
                std::int64_t stop = at + 1;
                while (stop < end_ && (isASCIILetter(units_[stop]) || isDigit(units_[stop]) || units_[stop] == u'_' ||
                                       units_[stop] == u'-')) {
                    ++stop;
                }
                // The whole word is consumed, so only an exact `true`, `false` or `null` is
                // styled; `nulls` gets no style but is still skipped in one step.
                const std::u16string_view word(units_ + at, static_cast<std::size_t>(stop - at));
                if (word == u"true" || word == u"false" || word == u"null") add(at, stop, Style::keyword);
                at = stop;
            } else {
                // Any other unit is stepped over singly; only structural characters are styled.
                if (unit == u'{' || unit == u'}' || unit == u'[' || unit == u']' || unit == u':' || unit == u',') {
                    add(at, at + 1, Style::punctuation);
                }
                ++at;
            }
        }
    }

    // Splits the range into lines ending at LF, lone CR or CR LF and styles each with `line`; YAML
    // keys end at ':', TOML keys at '='.
    void lines(bool yaml) {
        const char16_t separator = yaml ? u':' : u'=';
        std::int64_t lineStart = begin_;
        while (lineStart < end_ && !wasTruncated) {
            poll(lineStart);
            std::int64_t lineEnd = lineStart;
            while (lineEnd < end_ && units_[lineEnd] != u'\r' && units_[lineEnd] != u'\n') {
                poll(lineEnd);
                ++lineEnd;
            }
            line(lineStart, lineEnd, separator, yaml);
            // A last line without a break ends the pass here; a range ending in a break stops at
            // the loop test instead, so no empty trailing line is visited.
            if (lineEnd == end_) break;
            // The bound check keeps a CR at the very end of the range from reading past `end_`.
            const bool crlf = units_[lineEnd] == u'\r' && lineEnd + 1 < end_ && units_[lineEnd + 1] == u'\n';
            lineStart = lineEnd + (crlf ? 2 : 1);
        }
    }

    // Only markup is styled: text between tags is skipped unit by unit, and each '<' opens either
    // a comment or a tag running to the next '>' outside quotes.
    void xml() {
        std::int64_t at = begin_;
        while (at < end_ && !wasTruncated) {
            poll(at);
            if (units_[at] != u'<') {
                ++at;
                continue;
            }
            if (at + 4 <= end_ && std::u16string_view(units_ + at, 4) == u"<!--") {
                // An unclosed comment covers everything to the end of the range.
                std::int64_t stop = end_;
                for (std::int64_t look = at + 4; look + 3 <= end_; ++look) {
                    poll(look);
                    if (std::u16string_view(units_ + look, 3) == u"-->") {
                        stop = look + 3;
                        break;
                    }
                }
                add(at, stop, Style::comment);
                at = stop;
                continue;
            }
            add(at, at + 1, Style::punctuation);
            ++at;
            // One marker after '<' (closing '/', '!' or '?') is punctuation; the name after it is
            // the tag, and `add` drops it when empty.
            if (at < end_ && (units_[at] == u'/' || units_[at] == u'!' || units_[at] == u'?')) {
                add(at, at + 1, Style::punctuation);
                ++at;
            }
            const std::int64_t name = at;
            while (at < end_ && isXMLNameUnit(units_[at])) ++at;
            add(name, at, Style::tag);
            // Inside a tag, quoted values of either kind (no backslash escapes), attribute names
            // and the closing '>' are styled; without a '>' the tag runs to the end of the range.
            while (at < end_ && !wasTruncated) {
                poll(at);
                const char16_t unit = units_[at];
                if (unit == u'"' || unit == u'\'') {
                    const std::int64_t stop = stringEnd(at, end_, unit, false);
                    add(at, stop, Style::string);
                    at = stop;
                } else if (isXMLNameUnit(unit)) {
                    const std::int64_t start = at;
                    while (at < end_ && isXMLNameUnit(units_[at])) ++at;
                    std::int64_t look = at;
                    while (look < end_ && (units_[look] == u' ' || units_[look] == u'\t')) ++look;
                    // A name is an attribute only when spaces or tabs and then '=' follow it; any
                    // other name, or one separated from '=' by a line break, stays unstyled.
                    if (look < end_ && units_[look] == u'=') add(start, at, Style::attribute);
                } else if (unit == u'>') {
                    add(at, at + 1, Style::punctuation);
                    ++at;
                    break;
                } else {
                    ++at;
                }
            }
        }
    }

private:
    void poll(std::int64_t position) const {
        // Asks only at positions whose bits under `strideMask` are all zero, and never calls an
        // empty callback; a true answer throws `CancellationError`, which unwinds out of
        // `highlight`.
        if ((position & strideMask) == 0 && isCancelled_ && isCancelled_()) throw CancellationError();
    }

    void add(std::int64_t start, std::int64_t stop, Style style) {
        // Empty and reversed spans are dropped, so callers may pass a possibly empty name or
        // comment without checking.
        if (stop <= start) return;
        // At `maximumHighlightTokens` decorations the span is dropped and the flag set; spans
        // already added stay, so the result holds the first tokens in text order.
        if (static_cast<std::int64_t>(decorations.size()) >= StructuredTextBudget::maximumHighlightTokens) {
            wasTruncated = true;
            return;
        }
        decorations.push_back({{start, stop - start}, style});
    }

    static bool isJSONNumberUnit(char16_t unit) {
        return isDigit(unit) || unit == u'-' || unit == u'+' || unit == u'.' || unit == u'e' || unit == u'E' ||
               unit == u'x' || unit == u'X' || unit == u'_' || (unit >= u'A' && unit <= u'F') ||
               (unit >= u'a' && unit <= u'f');
    }

    // End (past the closing quote) of the string that opens at `at`, or `limit` when unclosed.
    std::int64_t stringEnd(std::int64_t at, std::int64_t limit, char16_t quote, bool backslashEscapes) const {
        // Starts after the opening quote; with escapes on, the unit after a backslash is skipped,
        // so `"a\"b"` at 0 ends at 6, just past the last quote.
        for (std::int64_t i = at + 1; i < limit; ++i) {
            poll(i);
            if (backslashEscapes && units_[i] == u'\\') {
                ++i;
            } else if (units_[i] == quote) {
                return i + 1;
            }
        }
        return limit;
    }

    // Finds, outside quotes, the first separator and the '#' that starts a comment; inside either
    // quote kind a backslash skips the next unit, and an unclosed quote hides the rest of the
    // line.
    void line(std::int64_t start, std::int64_t end, char16_t separator, bool yaml) {
        std::int64_t contentEnd = end;
        std::int64_t separatorAt = -1;
        char16_t quote = 0;
        for (std::int64_t i = start; i < end; ++i) {
            poll(i);
            const char16_t unit = units_[i];
            if (quote != 0) {
                if (unit == u'\\') {
                    ++i;
                } else if (unit == quote) {
                    quote = 0;
                }
            } else if (unit == u'"' || unit == u'\'') {
                quote = unit;
            } else if (unit == u'#') {
                contentEnd = i;
                break;
            } else if (unit == separator && separatorAt < 0) {
                separatorAt = i;
            }
        }
        // With no '#', `contentEnd` equals `end` and the empty comment span is dropped.
        add(contentEnd, end, Style::comment);
        if (separatorAt >= 0) {
            // The key is the text before the separator with blanks trimmed, and for YAML a leading
            // '-' list marker too: in `  - name: x` the key is `name`. A separator at line start
            // gives an empty key, which `add` drops.
            std::int64_t keyStart = start;
            while (keyStart < separatorAt && isBlank(units_[keyStart])) ++keyStart;
            if (yaml && keyStart < separatorAt && units_[keyStart] == u'-') {
                ++keyStart;
                while (keyStart < separatorAt && isBlank(units_[keyStart])) ++keyStart;
            }
            std::int64_t keyEnd = separatorAt;
            while (keyEnd > keyStart && isBlank(units_[keyEnd - 1])) --keyEnd;
            add(keyStart, keyEnd, Style::key);
            add(separatorAt, separatorAt + 1, Style::punctuation);
        }
        values(start, contentEnd, yaml);
    }

    void values(std::int64_t start, std::int64_t end, bool yaml) {
        std::int64_t at = start;
        while (at < end && !wasTruncated) {
            poll(at);
            const char16_t unit = units_[at];
            if (unit == u'"' || unit == u'\'') {
                // Only double-quoted strings honour backslashes here, so `'a\'` closes at its
                // second quote.
                const std::int64_t stop = stringEnd(at, end, unit, unit == u'"');
                add(at, std::min(stop, end), Style::string);
                at = std::min(stop, end);
            } else if (yaml && unit == u'!') {
                std::int64_t stop = at + 1;
                while (stop < end && !isJSONWhitespace(units_[stop]) && units_[stop] != u',' && units_[stop] != u'[' &&
                       units_[stop] != u']' && units_[stop] != u'{' && units_[stop] != u'}') {
                    ++stop;
                }
                add(at, stop, Style::keyword);
                at = stop;
            } else if (isASCIILetter(unit) || isDigit(unit) || unit == u'_' || unit == u'-') {
                std::int64_t stop = at + 1;
                while (stop < end && (isASCIILetter(units_[stop]) || isDigit(units_[stop]) || units_[stop] == u'_' ||
                                      units_[stop] == u'-' || units_[stop] == u'+' || units_[stop] == u'.')) {
                    ++stop;
                }
                // A listed keyword wins; otherwise a word starting with a digit or '-' is a number
                // (`1.5e+3`), and other bare words stay unstyled.
                if (isLineKeyword(at, stop)) {
                    add(at, stop, Style::keyword);
                } else if (isDigit(unit) || unit == u'-') {
                    add(at, stop, Style::number);
                }
                at = stop;
            } else {
                ++at;
            }
        }
    }

    bool isLineKeyword(std::int64_t start, std::int64_t stop) const {
        static constexpr std::array<std::u16string_view, 9> words{u"true", u"false", u"null", u"yes", u"no",
                                                                  u"on",   u"off",   u"nan",  u"inf"};
        // No listed word is longer than five units, so longer words are rejected before lowering;
        // the match ignores ASCII case, so `True`, `NULL` and `Off` count.
        if (stop - start > 5) return false;
        std::u16string lower;
        for (std::int64_t i = start; i < stop; ++i) lower += asciiLower(units_[i]);
        return std::find(words.begin(), words.end(), std::u16string_view(lower)) != words.end();
    }

    static bool isBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

    const char16_t* units_;
    std::int64_t begin_;
    std::int64_t end_;
    const StructuredTextCancellation& isCancelled_;
};

}  // namespace

StructuredTextHighlightResult StructuredTextHighlighter::highlight(std::u16string_view text,
                                                                   StructuredTextProfile profile, NSRange range,
                                                                   const StructuredTextCancellation& isCancelled) {
    // A range {100, 50} on a 120-unit text becomes {100, 20}; one wholly past the end becomes {0,
    // 0} and yields nothing.
    const NSRange r = intersection(range, {0, static_cast<std::int64_t>(text.size())});
    // An over-budget slice comes back with no decorations and the flag set, which tells it apart
    // from a slice with nothing to style.
    if (r.length > StructuredTextBudget::maximumHighlightUTF16) return {r, {}, true};
    Lexer lexer(text, r, isCancelled);
    switch (profile) {
        case StructuredTextProfile::json:
        // JSON Lines reuses the JSON lexer, which tracks no structure, so line breaks need no
        // special case.
        case StructuredTextProfile::jsonLines: lexer.json(); break;
        case StructuredTextProfile::yaml: lexer.lines(true); break;
        case StructuredTextProfile::toml: lexer.lines(false); break;
        case StructuredTextProfile::xml: lexer.xml(); break;
    }
    return {r, std::move(lexer.decorations), lexer.wasTruncated};
}

}  // namespace lirvex
