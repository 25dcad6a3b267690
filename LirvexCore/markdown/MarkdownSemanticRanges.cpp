/*
 * Walks a cmark-gfm tree parsed with source positions and turns the nodes it knows into semantic
 * ranges (block, marker, content and syntax) over the UTF-16 source. A Collector is handed each
 * node on entry, parent before children, and checks the parser's positions against the actual
 * characters (heading hashes, quote markers, emphasis delimiters, brackets, fences, table pipes,
 * footnote brackets), adding only ranges whose text matches. Each range is charged to the
 * Allowance before it is stored; once a charge fails, the walk stops and no list is returned.
 * Quote middle lines are counted during the walk and read once in finish(), which then drops exact
 * duplicates and sorts by precedes.
 */
#include "LirvexCore/markdown/MarkdownSemanticRanges.h"

#include "LirvexCore/editor/MarkdownFenceLanguage.h"
#include "LirvexCore/markdown/MarkdownRenderer.h"
#include "LirvexCore/markdown/MarkdownSourceCoordinates.h"
#include "LirvexCore/markdown/MarkdownTree.h"
#include "LirvexCore/markdown/SyntaxTokenizer.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <unordered_set>

namespace lirvex {
namespace {

using Element = MarkdownSemanticElement;
using Role = MarkdownSemanticRole;
using Int = std::int64_t;

bool isSpaceOrTab(char16_t c) { return c == u' ' || c == u'\t'; }
bool isTableMarkerUnit(char16_t c) { return c == u'-' || c == u':' || c == u'|'; }

// Only end < start is rejected, so ranges that merely touch give an empty range: {0,5} and {5,3}
// yield {5,0}, which add later drops for having no length.
std::optional<NSRange> intersect(NSRange a, NSRange b) {
    const Int start = std::max(a.location, b.location);
    const Int end = std::min(a.upperBound(), b.upperBound());
    if (end < start) return std::nullopt;
    return NSRange{start, end - start};
}

class Collector {
public:
    Collector(std::u16string_view text, const MarkdownSourceCoordinates& coordinates, MarkdownTree::Allowance allowance)
        : text_(text), coordinates_(coordinates), length_(static_cast<Int>(text.size())), allowance_(allowance) {}

    // A range did not fit what is left: the walk stops, and nothing is handed out.
    bool refused() const { return refused_; }

    // The ancestry is updated before any early return, so every entered node passes through it and
    // insideCode_ always describes the node being visited.
    void visit(cmark_node* node) {
        insideCode_ = ancestry_.enterIsInsideCode(node);
        // Nodes that the coordinates flag in this way get no ranges at all, and neither table nor
        // footnote handling runs for them.
        if (coordinates_.isInTableInterruptedParagraph(node)) return;
        const cmark_node_type type = cmark_node_get_type(node);
        if (type == CMARK_NODE_FOOTNOTE_DEFINITION) return footnoteDefinition(node);
        if (type == CMARK_NODE_FOOTNOTE_REFERENCE) return footnoteReference(node);
        const char* typeName = cmark_node_get_type_string(node);
        const std::string_view name = typeName ? typeName : "";
        // The delimiter row is read before the table's own range is looked up, so its markers are
        // added even when the table node itself has no range.
        if (name == "table") tableDelimiterRow(node);  // needs no range of its own
        const auto r = coordinates_.range(node);
        if (!r) return;
        if (name == "heading") {
            add(Element::heading, Role::block, *r);
            headingMarkers(node, *r);
        } else if (name == "block_quote") {
            add(Element::blockQuote, Role::block, *r);
            quoteMarkers(*r);
        } else if (name == "list") {
            add(Element::list, Role::block, *r);
        } else if (name == "item" || name == "tasklist") {
            const Element element = name == "item" ? Element::list : Element::taskList;
            add(element, Role::block, *r);
            itemMarker(node, *r, element);
        } else if (name == "emph") {
            delimited(node, *r, Element::emphasis);
        } else if (name == "strong") {
            delimited(node, *r, Element::strong);
        } else if (name == "strikethrough") {
            delimited(node, *r, Element::strikethrough);
        } else if (name == "link") {
            delimited(node, *r, Element::link);
        } else if (name == "image") {
            delimited(node, *r, Element::image);
        } else if (name == "text") {
            highlights(node, *r);
        } else if (name == "code") {
            codeSpan(*r);
        } else if (name == "code_block") {
            codeBlock(node, *r);
        } else if (name == "table") {
            add(Element::table, Role::block, *r);
        } else if (name == "table_header" || name == "table_row") {
            rowPipes(node, *r);
        }
    }

    // The middle-line pass runs only while nothing has been refused, and it can refuse in turn.
    // Exact repeats (for example, the same first line read by an inner and an outer quote) are
    // dropped, keeping the first, before a stable sort.
    std::optional<std::vector<MarkdownSemanticRange>> finish() {
        if (!refused_) quotedMiddleLines();
        if (refused_) return std::nullopt;
        std::unordered_set<MarkdownSemanticRange> seen;
        std::vector<MarkdownSemanticRange> unique;
        unique.reserve(ranges_.size());
        for (const auto& range : ranges_) {
            if (seen.insert(range).second) unique.push_back(range);
        }
        std::stable_sort(unique.begin(), unique.end(), MarkdownSemanticRanges::precedes);
        return unique;
    }

private:
    void add(Element element, Role role, NSRange range, std::optional<SyntaxSlot> slot = std::nullopt) {
        // Negative, empty or out-of-text ranges are dropped without touching the allowance, so
        // they cost nothing and never set refused_.
        if (refused_ || range.location < 0 || range.length <= 0 || range.upperBound() > length_) return;
        // Each range is weighed before it goes in; what the list ends up holding is one range for
        // each taken here, as the list handed out is made to the size of this one.
        if (!allowance_.take(sizeof(MarkdownSemanticRange))) {
            refused_ = true;
            return;
        }
        // A slot is kept only for syntax elements; every other element stores none, even when a
        // slot is passed.
        ranges_.push_back({element, role, range, element == Element::syntax ? slot : std::nullopt});
    }
    // Takes an end offset instead of a length; end <= start gives a length <= 0, which the call
    // above drops.
    void add(Element element, Role role, Int start, Int end) { add(element, role, NSRange{start, end - start}); }

    // There is no bounds check here; every caller keeps its index below length_ or inside a range
    // it has already checked.
    char16_t at(Int i) const { return text_[static_cast<std::size_t>(i)]; }

    // A line's content range clipped to `r`, when the line exists and its offsets are sane.
    std::optional<NSRange> piece(Int line, NSRange r) const {
        const auto content = coordinates_.lineRange(line);
        if (!content || content->location < 0 || content->length < 0) return std::nullopt;
        return intersect(*content, r);
    }

    // For an ATX heading, leading spaces are skipped, and the hashes plus the blanks after them
    // form the opening marker. A closing run of hashes counts only if a space or tab comes before
    // it and only blanks follow. For example, in "## Title ##  " the opening is [0,3), the trimmed
    // end is 11, the scan stops at 9 with a space at 8, and the closing is [9,11).
    void headingMarkers(cmark_node* node, NSRange r) {
        const Int startLine = cmark_node_get_start_line(node);
        const auto p = piece(startLine, r);
        if (!p) return;
        const Int end = p->upperBound();
        Int i = p->location;
        while (i < end && at(i) == u' ') ++i;
        if (i < end && at(i) == u'#') {
            const Int open = i;
            while (i < end && at(i) == u'#') ++i;
            while (i < end && isSpaceOrTab(at(i))) ++i;
            add(Element::heading, Role::marker, open, i);
            const Int openEnd = i;
            Int trimmed = end;
            while (trimmed > openEnd && isSpaceOrTab(at(trimmed - 1))) --trimmed;
            Int scan = trimmed;
            while (scan > openEnd && at(scan - 1) == u'#') --scan;
            if (scan > openEnd && scan < trimmed && isSpaceOrTab(at(scan - 1))) {
                add(Element::heading, Role::marker, scan, trimmed);
            }
            return;
        }
        // With no '#' the heading is setext, so when it spans lines, its last line (the underline)
        // becomes the marker.
        const Int endLine = cmark_node_get_end_line(node);
        if (endLine > startLine) {
            if (const auto underline = piece(endLine, r)) add(Element::heading, Role::marker, *underline);
        }
    }

    // The quote's first and last lines are read here. Every line between them is read whole,
    // whichever quote it lies in, and gives the same ranges for each; so such a line is only
    // counted now and read once at the end, however many quotes hold it.
    void quoteMarkers(NSRange r) {
        if (r.length <= 0) return;
        const auto& lines = coordinates_.lines();
        const Int end = r.upperBound();
        // With this comparator, upper_bound gives the first line whose content ends after
        // r.location, the first line the quote touches; lower_bound then gives the first line that
        // starts at or past its end.
        const auto first = std::upper_bound(lines.begin(), lines.end(), r.location,
                                            [](Int location, const auto& line) { return location < line.utf16ContentEnd; });
        const auto after = std::lower_bound(first, lines.end(), end,
                                            [](const auto& line, Int e) { return line.utf16Start < e; });
        if (first == after) return;
        const auto last = std::prev(after);
        quoteLine(*first, r);
        if (last == first) return;
        quoteLine(*last, r);
        if (std::next(first) == last) return;
        if (quotedLines_.empty()) quotedLines_.assign(lines.size() + 1, 0);
        ++quotedLines_[static_cast<std::size_t>(std::next(first) - lines.begin())];
        --quotedLines_[static_cast<std::size_t>(last - lines.begin())];
    }

    void quotedMiddleLines() {
        const auto& lines = coordinates_.lines();
        Int depth = 0;
        // Stopping at k + 1 < size visits every line index once, since the array holds one extra
        // slot; a line held by several quotes still has a positive sum only once.
        for (std::size_t k = 0; k + 1 < quotedLines_.size(); ++k) {
            depth += quotedLines_[k];
            const auto& line = lines[k];
            if (depth > 0) quoteLine(line, NSRange{line.utf16Start, line.utf16ContentEnd - line.utf16Start});
        }
    }

    // Up to three spaces, then '>' and one optional space or tab, form the marker, and the rest up
    // to the content end is content. For example, "  > hi" gives the marker [2,4) and the content
    // [4,6). A line without '>' is content from start to end.
    void quoteLine(const MarkdownSourceCoordinates::Line& line, NSRange r) {
        const Int from = std::max(line.utf16Start, r.location);
        const Int end = std::min(line.utf16ContentEnd, r.upperBound());
        if (end <= from) return;
        Int i = from;
        for (int n = 0; n < 3 && i < end && at(i) == u' '; ++n) ++i;
        if (i < end && at(i) == u'>') {
            Int markerEnd = i + 1;
            if (markerEnd < end && isSpaceOrTab(at(markerEnd))) ++markerEnd;
            add(Element::blockQuote, Role::marker, i, markerEnd);
            add(Element::blockQuote, Role::content, markerEnd, end);
        } else {
            add(Element::blockQuote, Role::content, from, end);
        }
    }

    // True only when the line holds nothing but a list marker: a bullet, or up to nine digits then
    // '.' or ')', optionally followed by a [ ], [x] or [X] box, with only blanks after it. "3. [x]
    // " and "3." pass; "-a" fails because i stops at 1 and the end is 2.
    bool isBareMarkerLine(NSRange p) const {
        const Int end = p.upperBound();
        Int i = p.location;
        int spaces = 0;
        while (i < end && at(i) == u' ' && spaces < 3) ++i, ++spaces;
        if (i >= end) return false;
        if (at(i) == u'-' || at(i) == u'+' || at(i) == u'*') {
            ++i;
        } else {
            const Int digits = i;
            while (i < end && at(i) >= u'0' && at(i) <= u'9' && i - digits < 9) ++i;
            if (i == digits || i >= end || (at(i) != u'.' && at(i) != u')')) return false;
            ++i;
        }
        while (i < end && isSpaceOrTab(at(i))) ++i;
        if (i + 2 < end + 0 && at(i) == u'[') {
            const char16_t box = at(i + 1);
            if ((box == u' ' || box == u'x' || box == u'X') && at(i + 2) == u']') {
                i += 3;
                while (i < end && isSpaceOrTab(at(i))) ++i;
            }
        }
        return i == end;
    }

    // When children have ranges, the marker runs from the item start to the first child's start,
    // and only if both lie on one line. An item with no children takes its whole first line as the
    // marker when that line is a bare marker. An item whose children have no ranges gets nothing.
    void itemMarker(cmark_node* node, NSRange r, Element element) {
        const auto children = coordinates_.childRanges(node);
        if (!children.empty()) {
            const Int f = children.front().location;
            if (coordinates_.line(r.location) == coordinates_.line(f) && r.location < f) {
                add(element, Role::marker, r.location, f);
            }
            return;
        }
        if (cmark_node_first_child(node)) return;
        const auto p = piece(cmark_node_get_start_line(node), r);
        if (p && p->length > 0 && isBareMarkerLine(*p)) add(element, Role::marker, *p);
    }

    // Out-of-text spans compare false instead of slicing past the end.
    bool textIs(NSRange span, std::u16string_view expected) const {
        return span.location >= 0 && span.upperBound() <= length_ &&
               text_.substr(static_cast<std::size_t>(span.location), static_cast<std::size_t>(span.length)) == expected;
    }
    std::u16string_view slice(NSRange span) const {
        return text_.substr(static_cast<std::size_t>(span.location), static_cast<std::size_t>(span.length));
    }

    // For emphasis, strong and strikethrough, the delimiters are the units just outside the
    // children's span, and both sides must hold the same text. For example, "**b**" with children
    // [2,3) gives the markers [0,2) and [3,5) and the content [2,3). Strikethrough is two units
    // wide only when "~~" comes right before the first child.
    void delimited(cmark_node* node, NSRange r, Element element) {
        const auto children = coordinates_.childRanges(node);
        if (children.empty()) return;
        const Int f = children.front().location;
        const Int e = children.back().upperBound();
        NSRange opening;
        NSRange closing;
        if (element == Element::emphasis || element == Element::strong || element == Element::strikethrough) {
            Int width = element == Element::emphasis ? 1 : 2;
            if (element == Element::strikethrough) width = f >= 2 && textIs({f - 2, 2}, u"~~") ? 2 : 1;
            // Keeps the opening from starting before the text and the closing from running past
            // it.
            if (f < width || length_ < f || e + width > length_) return;
            opening = {f - width, width};
            closing = {e, width};
            const auto open = slice(opening);
            const bool valid = element == Element::emphasis       ? (open == u"*" || open == u"_")
                               : element == Element::strong        ? (open == u"**" || open == u"__")
                                                                   : (open == u"~" || open == u"~~");
            if (!valid || slice(closing) != open) return;
        } else {
            if (r.location < 0 || r.upperBound() > length_) return;
            // An autolink written as <...> takes its angle brackets as the markers and everything
            // between them as content.
            if (element == Element::link && r.length > 0 && at(r.location) == u'<') {
                if (r.length <= 1 || at(r.upperBound() - 1) != u'>') return;
                opening = {r.location, 1};
                closing = {r.upperBound() - 1, 1};
            } else {
                const std::u16string_view open = element == Element::link ? u"[" : u"![";
                if (!textIs({r.location, static_cast<Int>(open.size())}, open) ||
                    static_cast<Int>(open.size()) > r.length) {
                    return;
                }
                opening = {r.location, static_cast<Int>(open.size())};
                // The scan starts after the last child, so brackets inside the link text are never
                // taken. A backslash skips the unit it escapes, and the first bare ']' starts the
                // closing, which runs to the node's end. For "[a](u)", ']' at 2 gives the closing
                // [2,6) "](u)".
                Int i = std::max<Int>(e, 0);
                Int bracket = -1;
                while (i < r.upperBound()) {
                    if (at(i) == u'\\') {
                        i += 2;
                        continue;
                    }
                    if (at(i) == u']') {
                        bracket = i;
                        break;
                    }
                    ++i;
                }
                if (bracket < 0) return;
                closing = {bracket, r.upperBound() - bracket};
                const auto close = slice(closing);
                const bool valid = close == u"]" ||
                                   (close.size() >= 2 && close.substr(0, 2) == u"](" && close.back() == u')') ||
                                   (close.size() >= 2 && close.substr(0, 2) == u"][" && close.back() == u']');
                if (!valid) return;
            }
        }
        add(element, Role::marker, opening);
        add(element, Role::content, opening.upperBound(), closing.location);
        add(element, Role::marker, closing);
    }

    // Code is skipped, and so is any literal whose UTF-16 form differs from the source slice
    // (escapes or entities, say), because pair offsets inside the literal would not line up with
    // the source. For example, a literal "a ==b== c" at 10 with the pair {2,5} gives the markers
    // [12,14) and [15,17) and the content [14,15).
    void highlights(cmark_node* node, NSRange r) {
        if (insideCode_) return;
        const char* literal = cmark_node_get_literal(node);
        if (!literal || !std::strstr(literal, "==")) return;
        if (r.location < 0 || r.upperBound() > length_) return;
        const std::u16string units = Unicode::toUTF16(literal);
        if (slice(r) != units) return;
        for (const NSRange pair : MarkdownRenderer::highlightPairs(units)) {
            const Int g = r.location + pair.location;
            add(Element::highlight, Role::marker, NSRange{g, 2});
            add(Element::highlight, Role::content, NSRange{g + 2, pair.length - 4});
            add(Element::highlight, Role::marker, NSRange{g + pair.length - 2, 2});
        }
    }

    // The parser's range holds only the code, so the backtick runs just before and after it become
    // markers; both must be present. "``a``" with the content [2,3) gives [0,2) and [3,5). At
    // least one unit must follow the content.
    void codeSpan(NSRange r) {
        if (r.location < 0 || r.upperBound() >= length_) return;
        Int d = r.location;
        while (d > 0 && at(d - 1) == u'`') --d;
        Int i = r.upperBound();
        while (i < length_ && at(i) == u'`') ++i;
        if (d == r.location || i == r.upperBound()) return;
        add(Element::codeSpan, Role::marker, d, r.location);
        add(Element::codeSpan, Role::content, r);
        add(Element::codeSpan, Role::marker, r.upperBound(), i);
    }

    // An indented block, or one whose first line has no range, is content throughout. A fenced
    // block takes its first line as the marker, and its last line too when that line passes
    // isClosingFence; an unclosed fence leaves its last line as content.
    void codeBlock(cmark_node* node, NSRange r) {
        add(Element::codeBlock, Role::block, r);
        int fenceLength = 0;
        int fenceOffset = 0;
        char fenceChar = 0;
        const bool fenced = cmark_node_get_fenced(node, &fenceLength, &fenceOffset, &fenceChar) != 0;
        const Int startLine = cmark_node_get_start_line(node);
        const auto opening = piece(startLine, r);
        if (!fenced || !opening) {
            add(Element::codeBlock, Role::content, r);
            return;
        }
        add(Element::codeBlock, Role::marker, *opening);
        Int contentEnd = r.upperBound();
        const Int endLine = cmark_node_get_end_line(node);
        if (endLine > startLine) {
            if (const auto closing = coordinates_.lineRange(endLine); closing && isClosingFence(*closing, fenceLength, fenceChar)) {
                if (const auto p = intersect(*closing, r)) {
                    add(Element::codeBlock, Role::marker, *p);
                    contentEnd = p->location;
                }
            }
        }
        const auto next = coordinates_.lineRange(startLine + 1);
        if (!next || next->location < 0) return;
        const Int v = next->location;
        // Content starts on the second line; when the block has one line, that line lies past
        // contentEnd, so the length clamps to 0, add drops it, and tokenizing is skipped.
        const NSRange span{v, std::max<Int>(contentEnd - v, 0)};
        add(Element::codeBlock, Role::content, span);
        const char* info = cmark_node_get_fence_info(node);
        const auto language = MarkdownFenceLanguage::language(info ? info : "");
        if (!language || span.length < 1 || span.upperBound() > length_) return;
        // Token ranges are relative to the slice, so each is shifted by v; plain tokens and any
        // that reach past the slice are skipped.
        for (const SyntaxToken& token : SyntaxTokenizer::tokenize(slice(span), language)) {
            if (token.slot == SyntaxSlot::plain || token.range.upperBound() > span.length) continue;
            add(Element::syntax, Role::content, NSRange{v + token.range.location, token.range.length}, token.slot);
        }
    }

    // Up to three spaces, at least fenceLength copies of the fence character, then only blanks.
    // With a three-unit "```" opening, "  ````" closes, while "``" and "``` x" do not.
    bool isClosingFence(NSRange content, int fenceLength, char fenceChar) const {
        const Int end = content.upperBound();
        if (content.location < 0 || end > length_) return false;
        Int i = content.location;
        for (int n = 0; n < 3 && i < end && at(i) == u' '; ++n) ++i;
        const Int run = i;
        while (i < end && at(i) == static_cast<char16_t>(fenceChar)) ++i;
        if (i - run < fenceLength || fenceLength < 1) return false;
        while (i < end && isSpaceOrTab(at(i))) ++i;
        return i == end;
    }

    // Each maximal run of '-', ':' or '|' in [from, to), clamped to the text, becomes one table
    // marker: "|:--|" gives one range of five, and "| a | b |" gives three single pipes.
    void markerRuns(Int from, Int to) {
        from = std::max<Int>(from, 0);
        to = std::min(to, length_);
        Int i = from;
        while (i < to) {
            if (!isTableMarkerUnit(at(i))) {
                ++i;
                continue;
            }
            const Int start = i;
            while (i < to && isTableMarkerUnit(at(i))) ++i;
            add(Element::table, Role::marker, start, i);
        }
    }

    // The delimiter row is every line after the header's first line up to the line before the
    // first body row, or up to the table's last line when there is no body row. Repaired lines,
    // when present, set the first line, and a missing line ends the walk.
    void tableDelimiterRow(cmark_node* table) {
        const auto repaired = coordinates_.repairedLines(table);
        const Int first = repaired ? repaired->first : cmark_node_get_start_line(table);
        Int last = cmark_node_get_end_line(table);
        for (cmark_node* child = cmark_node_first_child(table); child; child = cmark_node_next(child)) {
            const char* name = cmark_node_get_type_string(child);
            if (name && std::string_view(name) == "table_row") {
                last = cmark_node_get_start_line(child) - 1;
                break;
            }
        }
        for (Int line = first + 1; line <= last; ++line) {
            const auto content = coordinates_.lineRange(line);
            if (!content) break;
            if (content->length > 0) markerRuns(content->location, content->upperBound());
        }
    }

    // Only the gaps before, between and after cells are scanned, so '-', ':' or '|' inside cell
    // text is never marked. position never moves back when cells overlap.
    void rowPipes(cmark_node* row, NSRange r) {
        const auto cells = coordinates_.childRanges(row);
        if (cells.empty()) return;
        Int position = r.location;
        for (const NSRange cell : cells) {
            markerRuns(position, cell.location);
            position = std::max(position, cell.upperBound());
        }
        markerRuns(position, r.upperBound());
    }

    // The first line must begin, after spaces, with "[^" and contain "]:". The marker runs from
    // '[' through ':' and the content to the later of the line end and the node end. "[^1]: note"
    // gives the marker [0,5) and the content [5,10).
    void footnoteDefinition(cmark_node* node) {
        const auto r = coordinates_.range(node);
        if (!r) return;
        const auto line = coordinates_.lineRange(cmark_node_get_start_line(node));
        if (!line || line->location < 0) return;
        const Int lineEnd = line->upperBound();
        Int i = line->location;
        while (i < lineEnd && at(i) == u' ') ++i;
        if (i + 2 > lineEnd || at(i) != u'[' || at(i + 1) != u'^') return;
        const Int open = i;
        Int close = -1;
        for (Int j = open + 2; j + 1 < lineEnd; ++j) {
            if (at(j) == u']' && at(j + 1) == u':') {
                close = j;
                break;
            }
        }
        if (close < 0) return;
        const Int end = std::max(lineEnd, r->upperBound());
        add(Element::footnote, Role::block, open, end);
        add(Element::footnote, Role::marker, open, close + 2);
        add(Element::footnote, Role::content, close + 2, end);
    }

    // The node's range may or may not cover the brackets, so a window from two units before to one
    // unit after is searched for "[^" and then ']'. A match is kept only if it encloses the range:
    // a node at [2,3) in "[^1]" gives the markers [0,2) and [3,4).
    void footnoteReference(cmark_node* node) {
        const auto r = coordinates_.range(node);
        if (!r) return;
        const Int from = std::max<Int>(r->location - 2, 0);
        const Int to = std::min(r->upperBound() + 1, length_);
        if (from >= to) return;
        const std::u16string_view window = text_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
        const auto h = window.find(u"[^");
        if (h == std::u16string_view::npos) return;
        const auto t = window.find(u']', h + 2);
        if (t == std::u16string_view::npos) return;
        const Int head = from + static_cast<Int>(h);
        const Int tail = from + static_cast<Int>(t);
        if (head > r->location || tail + 1 < r->upperBound()) return;
        add(Element::footnote, Role::marker, NSRange{head, 2});
        add(Element::footnote, Role::content, head + 2, tail);
        add(Element::footnote, Role::marker, NSRange{tail, 1});
    }

    // A view and a reference: the source text and the coordinates must outlive the collector.
    std::u16string_view text_;
    const MarkdownSourceCoordinates& coordinates_;
    Int length_;
    std::vector<MarkdownSemanticRange> ranges_;
    MarkdownTree::Allowance allowance_;
    bool refused_ = false;
    MarkdownTree::CodeAncestry ancestry_;
    bool insideCode_ = false;  // of the node visited
    // Per line, how many more quotes hold it whole between their first and last lines than on
    // the line before: the running sum says whether any does.
    std::vector<Int> quotedLines_;
};

}  // namespace

// On equal starts the longer range comes first, so a block at {5,10} sorts before a marker at
// {5,2}; role and then element break any remaining tie.
bool MarkdownSemanticRanges::precedes(const MarkdownSemanticRange& a, const MarkdownSemanticRange& b) {
    if (a.range.location != b.range.location) return a.range.location < b.range.location;
    if (a.range.length != b.range.length) return a.range.length > b.range.length;
    if (a.role != b.role) return rawValue(a.role) < rawValue(b.role);
    return rawValue(a.element) < rawValue(b.element);
}

std::optional<std::vector<MarkdownSemanticRange>> MarkdownSemanticRanges::collect(
    cmark_node* root, std::u16string_view source, const MarkdownSourceCoordinates& coordinates,
    MarkdownTree::Allowance allowance) {
    // Running out of memory refuses the ranges as running past the allowance does; everything made
    // so far goes with this frame.
    try {
        Collector collector(source, coordinates, allowance);
        const auto iter = MarkdownTree::iterate(root);
        cmark_event_type event;
        // Only enter events are visited, so each node is seen once, and the loop ends as soon as a
        // range is refused instead of walking the rest of the tree.
        while (!collector.refused() && (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
            if (event == CMARK_EVENT_ENTER) collector.visit(cmark_iter_get_node(iter.get()));
        }
        return collector.finish();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace lirvex
