/*
 * Maps the line and column positions the cmark-gfm parser reports for nodes onto UTF-16 offsets in
 * the same Markdown text, and maps UTF-16 offsets back to bytes and lines. The constructor indexes
 * the UTF-8 bytes once, recording a bit for each byte offset that ends a character, running UTF-16
 * counts per 64-bit word, line spans, tab stops and indented lines, so u() turns any byte offset
 * into a UTF-16 offset with two popcounts. range(node) tries three readings in order: a repaired
 * table layout, a reading relative to the inline node's paragraph, heading or cell, and a plain
 * line and column reading. It stores each answer or failure in the RangeCache. When a table
 * interrupts a paragraph, computeRepair rebuilds the header, its cells and the split-off paragraph
 * from the source lines and checks them against the parsed cell text.
 */
#include "LirvexCore/markdown/MarkdownSourceCoordinates.h"
#include "LirvexCore/markdown/MarkdownTree.h"

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lirvex {

// Memo tables that the const queries fill, keyed by node address. Together, verified and rejected
// make range(node) resolve each node only once.
struct MarkdownSourceCoordinates::RangeCache {
    // The resolved UTF-16 range for each node.
    std::unordered_map<std::uintptr_t, NSRange> verified;
    // Nodes whose range could not be resolved, so a failing node is not tried again.
    std::unordered_set<std::uintptr_t> rejected;
    // For each table, its interruption repair, or nullopt when it has none. Both outcomes are
    // stored, so computeRepair runs once per table.
    std::unordered_map<std::uintptr_t, std::optional<TableInterruptionRepair>> tableRepairs;
    // The cell ranges the repairs hold, counted as each repair is made: the memory count asks
    // after every block, and walking every repair then would cost the blocks times the tables.
    std::size_t repairCellBytes = 0;
    // For an inline wrapper node: the first ancestor above its chain of wrappers, and its container.
    std::unordered_map<std::uintptr_t, cmark_node*> aboveWrappers;
    // The answers of container(). These are kept apart from aboveWrappers because firstAncestor
    // stores whatever its predicate found, so each map may serve only one predicate.
    std::unordered_map<std::uintptr_t, cmark_node*> containers;
    std::unordered_map<std::uintptr_t, std::int64_t> siblingIndexes;  // of header cells
};

namespace {

using Byte = std::optional<std::int64_t>;

// The node's address serves as the cache key.
std::uintptr_t identity(cmark_node* node) { return reinterpret_cast<std::uintptr_t>(node); }


// A null node matches no type, so callers can pass a parent, sibling or child lookup straight in.
bool isType(cmark_node* node, std::string_view type) { return node && MarkdownTree::typeName(node) == type; }

// Nodes whose columns range() reads as inline positions: it skips indentation and counts relative
// to their container. Table header, row and cell nodes are included, so they also go through
// containerAdjustedRange.
bool isInlinePositioned(cmark_node* node) {
    static const std::unordered_set<std::string_view> kinds{
        "text",          "softbreak",          "linebreak",    "code",      "html_inline",
        "custom_inline", "emph",               "strong",       "link",      "image",
        "strikethrough", "footnote_reference", "table_header", "table_row", "table_cell"};
    // Footnote references also match by their node type, whatever name typeName gives them.
    return kinds.count(MarkdownTree::typeName(node)) != 0 || cmark_node_get_type(node) == CMARK_NODE_FOOTNOTE_REFERENCE;
}

// The inline nodes that can hold other inline nodes; only these get memo entries in firstAncestor.
bool isInlineWrapper(cmark_node* node) {
    static const std::unordered_set<std::string_view> wrappers{"emph", "strong", "strikethrough", "link", "image"};
    return wrappers.count(MarkdownTree::typeName(node)) != 0;
}

// The first ancestor of `node` that `found` takes. Emphasis, strong, strikethrough, link and image
// nodes nest as deep as their delimiters go, and every node inside asks about its ancestors: each
// such wrapper passed on the way keeps the answer, so that a later walk from below stops there.
template <class Found>
cmark_node* firstAncestor(cmark_node* node, std::unordered_map<std::uintptr_t, cmark_node*>& memo, Found found) {
    // The wrappers crossed before the answer is known; each gets that answer once it is found.
    std::vector<cmark_node*> passed;
    cmark_node* result = nullptr;
    for (cmark_node* ancestor = cmark_node_parent(node); ancestor; ancestor = cmark_node_parent(ancestor)) {
        if (found(ancestor)) {
            result = ancestor;
            break;
        }
        // An ancestor that is neither found nor a wrapper is passed without a memo entry.
        if (!isInlineWrapper(ancestor)) continue;
        // A wrapper that has already been answered ends the walk. Its stored ancestor also holds
        // for everything beneath it, because each memo map serves one fixed predicate.
        if (const auto known = memo.find(identity(ancestor)); known != memo.end()) {
            result = known->second;
            break;
        }
        passed.push_back(ancestor);
    }
    // The answer may be nullptr when the walk reached the root; that is stored too. emplace keeps
    // any earlier entry.
    for (cmark_node* wrapper : passed) memo.emplace(identity(wrapper), result);
    return result;
}

// The first ancestor above the emphasis, strong, strikethrough, link and image wrappers.
cmark_node* pastInlineWrappers(cmark_node* node, std::unordered_map<std::uintptr_t, cmark_node*>& memo) {
    // Example: text inside strong inside emph inside a paragraph returns the paragraph and records
    // it for both the strong and the emph node.
    return firstAncestor(node, memo, [](cmark_node* ancestor) { return !isInlineWrapper(ancestor); });
}

// The paragraph, heading or table cell that holds an inline node. Those hold inline nodes only,
// so none stands above any other block: the walk ends at the first block, and a table's row or
// cell, or a node in some custom block, does not walk the quotes and lists around it to the root.
cmark_node* container(cmark_node* node, std::unordered_map<std::uintptr_t, cmark_node*>& memo) {
    // The first ancestor whose type carries the block bit ends the walk, whatever kind of block it
    // is.
    cmark_node* found = firstAncestor(node, memo, [](cmark_node* ancestor) {
        return (cmark_node_get_type(ancestor) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
    });
    const auto type = MarkdownTree::typeName(found);
    // Any other first block gives nullptr, and containerAdjustedRange then gives up on the node.
    return type == "paragraph" || type == "heading" || type == "table_cell" ? found : nullptr;
}

// A header cell's place in its row. A row can have as many cells as its line has bytes, and every
// cell and the text in it asks: the first question numbers the whole row.
std::int64_t siblingIndex(cmark_node* node, std::unordered_map<std::uintptr_t, std::int64_t>& memo) {
    // A node that has already been numbered is answered from the memo.
    if (const auto known = memo.find(identity(node)); known != memo.end()) return known->second;
    cmark_node* parent = cmark_node_parent(node);
    // A root has no siblings. Its answer, 0, is not stored.
    if (!parent) return 0;
    std::int64_t index = 0;
    for (cmark_node* sibling = cmark_node_first_child(parent); sibling; sibling = cmark_node_next(sibling)) {
        // One pass numbers every child of the parent, so a row of n cells costs n steps in all
        // rather than n squared.
        memo.emplace(identity(sibling), index++);
    }
    return memo.at(identity(node));
}

// The paragraph the parser split off above a table reports line 0, column 0.
bool isSplitOffParagraph(cmark_node* node) {
    // Both the zero position and a following table must hold. computeRepair checks the same shape
    // from the table's side.
    return isType(node, "paragraph") && cmark_node_get_start_line(node) == 0 &&
           cmark_node_get_start_column(node) == 0 && isType(cmark_node_next(node), "table");
}

// The node's literal, or the concatenated literals of its descendants when it has none. Used to
// confirm that a guessed range holds exactly the node's text.
std::string literalText(cmark_node* node) {
    if (const char* literal = cmark_node_get_literal(node)) return literal;
    std::string text;
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        text += literalText(child);
    }
    return text;
}

bool isSpaceOrTab(std::uint8_t byte) { return byte == ' ' || byte == '\t'; }

}  // namespace

// The index is built once here, and every later query is a lookup or a binary search over it.
MarkdownSourceCoordinates::MarkdownSourceCoordinates(std::string_view markdown)
    : rangeCache_(std::make_shared<RangeCache>()) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(markdown.data());
    const auto count = static_cast<std::int64_t>(markdown.size());
    // bytes_ keeps a copy of the text, because later checks compare source bytes against cell text
    // and literals.
    bytes_.assign(data, data + count);
    // Ill-formed UTF-8 counts one replacement character per maximal ill-formed sequence, as the
    // lossy conversion to UTF-16 does, so offsets stay consistent with that text. ASCII, the common
    // case, is marked eight bytes at a time.
    offsets_.resize(static_cast<std::size_t>(count / 64 + 1));
    // One word covers each 64 byte offsets: bit end & 63 of word end >> 6 marks offset end. So
    // count / 64 + 1 words cover offsets 0 through count.
    OffsetWord* words = offsets_.data();
    // Marks a byte offset that ends a character. pair marks a character that takes two UTF-16
    // units.
    auto markEnd = [words](std::int64_t end, bool pair) {
        const std::uint64_t bit = std::uint64_t{1} << (end & 63);
        words[end >> 6].ends |= bit;
        if (pair) words[end >> 6].pairs |= bit;
    };
    std::int64_t b = 0;
    while (b < count) {
        if (b + 8 <= count) {
            std::uint64_t eight = 0;
            std::memcpy(&eight, data + b, sizeof eight);
            // When all eight high bits are clear, the eight bytes are ASCII and each ends a
            // one-unit character.
            if ((eight & 0x8080808080808080ULL) == 0) {
                // The ends b + 1 … b + 8, possibly across two words.
                const std::int64_t first = b + 1;
                // Example: b = 60 gives first = 61 and shift 61. Bits 61 to 63 of word 0 are set,
                // and 0xFF >> 3 sets bits 0 to 4 of word 1. That word exists because b + 8 <=
                // count.
                const auto shift = static_cast<unsigned>(first & 63);
                words[first >> 6].ends |= std::uint64_t{0xFF} << shift;
                if (shift > 56) words[(first >> 6) + 1].ends |= std::uint64_t{0xFF} >> (64 - shift);
                b += 8;
                continue;
            }
        }
        if (data[b] < 0x80) {
            markEnd(++b, false);
            continue;
        }
        UChar32 c = 0;
        // U8_NEXT advances b past one code point, or past a maximal ill-formed sequence and sets c
        // negative. A negative c counts as one unit, like a replacement character.
        U8_NEXT(data, b, count, c);
        // Only code points above U+FFFF take a surrogate pair.
        markEnd(b, c > 0xFFFF);
    }
    std::int64_t units = 0;
    // Each word's base is the number of UTF-16 units ended before it: each end bit adds one unit
    // and each pair bit adds a second.
    for (OffsetWord& word : offsets_) {
        word.base = units;
        units += std::popcount(word.ends) + std::popcount(word.pairs);
    }

    // Lines end at \n, \r or \r\n, so the number of '\n' bytes plus one is a lower bound for the
    // reserve.
    lines_.reserve(static_cast<std::size_t>(std::count(data, data + count, '\n')) + 1);
    std::int64_t start = 0;
    std::size_t lineTabs = 0;  // the index of the line's first tab
    // Records the line's bytes without their terminator, and their UTF-16 offsets. A line that
    // starts with a space or tab also gets an indentation entry, sorted by start, for
    // firstNonBlank's binary search.
    auto endLine = [&](std::int64_t contentEnd) {
        lines_.push_back({start, contentEnd, u(start), u(contentEnd)});
        if (start < contentEnd && isSpaceOrTab(data[start])) {
            std::int64_t first = start;
            while (first < contentEnd && isSpaceOrTab(data[first])) ++first;
            indentations_.push_back({start, first});
        }
    };
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint8_t byte = data[i];
        // Bytes above '\r' cannot be a tab, LF or CR, so one comparison skips almost every byte.
        if (byte > '\r') continue;
        if (byte == '\t') {
            // Every other byte since the line's start or its previous tab is one column.
            const std::int64_t before = tabs_.size() > lineTabs ? tabs_.back().columnAfter + (i - tabs_.back().byte - 1)
                                                                 : i - start;
            // Tab stops fall every 4 columns: a tab at column 5 advances to column 8, and one at
            // column 8 advances to 12.
            tabs_.push_back({i, before / 4 * 4 + 4});
            continue;
        }
        if (byte != '\n' && byte != '\r') continue;
        // For \r\n the line ends at the \r, and the \n is skipped so that it does not end an extra
        // empty line.
        endLine(i);
        if (byte == '\r' && i + 1 < count && data[i + 1] == '\n') ++i;
        start = i + 1;
        // Tabs recorded from here on belong to the new line.
        lineTabs = tabs_.size();
    }
    // The last line is always recorded, even when empty, so lines_ has at least one entry,
    // including for empty text.
    endLine(count);
}

// Converts a byte offset to a UTF-16 offset, or -1 when the offset falls inside a multi-byte
// character. byte must lie in 0 through bytes_.size().
std::int64_t MarkdownSourceCoordinates::u(std::int64_t byte) const {
    const OffsetWord& word = offsets_[static_cast<std::size_t>(byte >> 6)];
    const auto bit = static_cast<unsigned>(byte & 63);
    // Offset 0 ends no character and is still a boundary.
    if (byte != 0 && ((word.ends >> bit) & 1) == 0) return -1;
    // upTo keeps bits 0 through bit, so the character ending exactly at byte is counted. Example:
    // for "aé", ends are at 1 and 3, so u(3) = 2 and u(2) = -1.
    const std::uint64_t upTo = ~std::uint64_t{0} >> (63 - bit);
    return word.base + std::popcount(word.ends & upTo) + std::popcount(word.pairs & upTo);
}

// One entry per byte offset, including the end, with -1 inside characters.
std::vector<std::int64_t> MarkdownSourceCoordinates::byteToUTF16() const {
    std::vector<std::int64_t> map(bytes_.size() + 1);
    for (std::size_t byte = 0; byte < map.size(); ++byte) map[byte] = u(static_cast<std::int64_t>(byte));
    return map;
}

// An estimate built from vector capacities and hash-table sizes, not from the allocator's real
// use.
std::size_t MarkdownSourceCoordinates::heldBytes() const {
    std::size_t bytes = bytes_.capacity() + offsets_.capacity() * sizeof(OffsetWord) + lines_.capacity() * sizeof(Line) +
                        tabs_.capacity() * sizeof(TabStop) + indentations_.capacity() * sizeof(Indentation);
    // A hash node holds a link besides its value; each bucket is a pointer.
    const auto hashed = [](const auto& table) {
        using Value = typename std::decay_t<decltype(table)>::value_type;
        // Each hash node is counted as one link plus its value, and each bucket as one pointer.
        return table.size() * (sizeof(void*) + sizeof(Value)) + table.bucket_count() * sizeof(void*);
    };
    const RangeCache& cache = *rangeCache_;
    bytes += hashed(cache.verified) + hashed(cache.rejected) + hashed(cache.aboveWrappers) + hashed(cache.containers) +
             hashed(cache.siblingIndexes) + hashed(cache.tableRepairs) + cache.repairCellBytes;
    return bytes;
}

bool MarkdownSourceCoordinates::isBoundary(std::int64_t byte) const {
    // Offsets outside the text are rejected before u() reads offsets_.
    return byte >= 0 && byte <= static_cast<std::int64_t>(bytes_.size()) && u(byte) >= 0;
}

// Columns count bytes, with a tab advancing to the next multiple of 4. A column inside a tab's
// advance, or past the line's end, has no byte.
Byte MarkdownSourceCoordinates::walk(const Line& line, std::int64_t column) const {
    // column is 0-based here.
    if (column < 0) return std::nullopt;
    const auto byByte = [](const TabStop& tab, std::int64_t byte) { return tab.byte < byte; };
    // tabs_ is in scan order, so it is sorted by byte. first through last are the tabs on this
    // line.
    const auto first = std::lower_bound(tabs_.begin(), tabs_.end(), line.byteStart, byByte);
    const auto last = std::lower_bound(first, tabs_.end(), line.byteContentEnd, byByte);
    // The first tab that reaches the column; before it every byte is one column.
    const auto tab = std::lower_bound(first, last, column,
                                      [](const TabStop& stop, std::int64_t c) { return stop.columnAfter < c; });
    // The run of tab-free bytes ending at the chosen tab, or at the content end, begins after the
    // previous tab.
    const std::int64_t runStart = tab == first ? line.byteStart : std::prev(tab)->byte + 1;
    const std::int64_t runColumn = tab == first ? 0 : std::prev(tab)->columnAfter;
    const std::int64_t runEnd = tab == last ? line.byteContentEnd : tab->byte;
    std::int64_t position = runStart + (column - runColumn);
    // The column falls inside the tab's advance. Only the column the tab reaches maps, to the byte
    // after the tab. For "\tab", column 4 gives byte 1 ('a'), column 2 gives nullopt and column 5
    // gives byte 2 ('b').
    if (position > runEnd) {
        if (tab == last || tab->columnAfter != column) return std::nullopt;
        position = tab->byte + 1;
    }
    if (isBoundary(position)) return position;
    return std::nullopt;
}

// A line with no indentation entry begins with its text. For an indented blank line, firstOther is
// its content end.
std::int64_t MarkdownSourceCoordinates::firstNonBlank(const Line& line) const {
    const auto found = std::lower_bound(
        indentations_.begin(), indentations_.end(), line.byteStart,
        [](const Indentation& indentation, std::int64_t byte) { return indentation.byteStart < byte; });
    if (found != indentations_.end() && found->byteStart == line.byteStart) return found->firstOther;
    return line.byteStart;
}

// Reads the column as a byte count from the line start, ignoring tabs.
Byte MarkdownSourceCoordinates::plain(const Line& line, std::int64_t column) const {
    const std::int64_t position = line.byteStart + column;
    if (column >= 0 && position <= line.byteContentEnd && isBoundary(position)) return position;
    return std::nullopt;
}

// For a line that begins with spaces or tabs: the first other byte (or the content end of a blank
// line) plus `column`.
Byte MarkdownSourceCoordinates::indentedStart(const Line& line, std::int64_t column) const {
    // Applies only to lines that begin with a space or tab; the column then counts from the first
    // non-blank byte.
    if (line.byteStart >= line.byteContentEnd || !isSpaceOrTab(bytes_[static_cast<std::size_t>(line.byteStart)])) {
        return std::nullopt;
    }
    const std::int64_t position = firstNonBlank(line) + column;
    if (column >= 0 && position <= line.byteContentEnd && isBoundary(position)) return position;
    return std::nullopt;
}

namespace {
// When one reading fails, the other is used.
Byte smaller(Byte a, Byte b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}
Byte larger(Byte a, Byte b) {
    if (a && b) return std::max(*a, *b);
    return a ? a : b;
}
}  // namespace

// column is 1-based and takes the earlier of the tab and byte readings. For "\tab", column 2 gives
// byte 1 through plain, and column 5 gives byte 1 through walk.
Byte MarkdownSourceCoordinates::byteOffset(std::int64_t column, std::int64_t lineNumber) const {
    if (column < 1 || lineNumber < 1 || lineNumber > lineCount()) return std::nullopt;
    const Line& line = lines_[static_cast<std::size_t>(lineNumber - 1)];
    return smaller(walk(line, column - 1), plain(line, column - 1));
}

// An end column is 1-based and inclusive, which equals a 0-based exclusive end, so no shift is
// needed. The later reading wins, and column 0 gives the line start.
Byte MarkdownSourceCoordinates::endByteOffset(std::int64_t column, std::int64_t lineNumber) const {
    if (lineNumber < 1 || lineNumber > lineCount()) return std::nullopt;
    const Line& line = lines_[static_cast<std::size_t>(lineNumber - 1)];
    return larger(walk(line, column), plain(line, column));
}

std::optional<NSRange> MarkdownSourceCoordinates::byteRange(std::int64_t start, std::int64_t end) const {
    // Both ends must be character boundaries, and a range that starts after its end is rejected.
    if (end < start || !isBoundary(start) || !isBoundary(end)) return std::nullopt;
    return NSRange{u(start), u(end) - u(start)};
}

std::optional<NSRange> MarkdownSourceCoordinates::range(std::int64_t startLine, std::int64_t startColumn,
                                                        std::int64_t endLine, std::int64_t endColumn,
                                                        bool inlineNode) const {
    // endColumn 0 is allowed and means the start of endLine.
    if (startLine < 1 || endLine < startLine || endLine > lineCount() || startColumn < 1 || endColumn < 0) {
        return std::nullopt;
    }
    const Line& first = lines_[static_cast<std::size_t>(startLine - 1)];
    Byte start;
    {
        Byte w = walk(first, startColumn - 1);
        // For an inline node, a column that lands inside a tab's advance is tried again one column
        // later.
        if (!w && inlineNode) w = walk(first, startColumn);
        const Byte p = plain(first, startColumn - 1);
        // For inline nodes, the column is read from the first non-blank byte of an indented line,
        // then by tab columns, then by bytes. Blocks take the earlier of the tab and byte
        // readings.
        if (inlineNode) {
            const Byte f = indentedStart(first, startColumn - 1);
            start = f ? f : (w ? w : p);
        } else {
            start = smaller(walk(first, startColumn - 1), p);
        }
    }
    const Line& last = lines_[static_cast<std::size_t>(endLine - 1)];
    Byte end;
    // An end column of 0 places the end at the start of the last line.
    if (endColumn == 0) {
        end = last.byteStart;
    } else {
        Byte e = walk(last, endColumn);
        if (!e && inlineNode) e = walk(last, endColumn + 1);
        const Byte q = plain(last, endColumn);
        // The end column uses the same readings as the start, with the later one chosen for
        // blocks.
        if (inlineNode) {
            const Byte g = indentedStart(last, endColumn);
            end = g ? g : (e ? e : q);
        } else {
            end = larger(walk(last, endColumn), q);
        }
    }
    if (!start || !end) return std::nullopt;
    return byteRange(*start, *end);
}

std::optional<NSRange> MarkdownSourceCoordinates::range(cmark_node* node) const {
    if (!node) return std::nullopt;
    RangeCache& cache = *rangeCache_;
    const auto key = identity(node);
    // Answers from earlier calls, including failures, are returned without recomputing.
    if (auto found = cache.verified.find(key); found != cache.verified.end()) return found->second;
    if (cache.rejected.count(key) != 0) return std::nullopt;

    // A node of a repaired table, or the paragraph split off above it, takes the repaired range
    // before any reading of its reported position.
    std::optional<NSRange> result = tableRange(node);
    if (!result) {
        const bool inlineNode = isInlinePositioned(node);
        if (inlineNode) result = containerAdjustedRange(node);
        if (!result) {
            result = range(cmark_node_get_start_line(node), cmark_node_get_start_column(node),
                           cmark_node_get_end_line(node), cmark_node_get_end_column(node), inlineNode);
        }
    }
    // A cell whose source holds only spaces, tabs and a closing pipe is collapsed to an empty
    // range at its start.
    if (result && isType(node, "table_cell")) {
        if (auto empty = emptyCellRange(node, *result)) result = empty;
    }
    if (!result) {
        // A failure is cached like a success.
        cache.rejected.insert(key);
        return std::nullopt;
    }
    cache.verified.emplace(key, *result);
    return result;
}

std::optional<NSRange> MarkdownSourceCoordinates::containerAdjustedRange(cmark_node* node) const {
    if (!node) return std::nullopt;
    // Nodes in a repaired header cell use the claimed-column bias instead.
    if (auto cell = headerCellRange(node)) return cell;
    cmark_node* box = container(node, rangeCache_->containers);
    if (!box) return std::nullopt;
    const std::int64_t cl = cmark_node_get_start_line(box);
    const std::int64_t cc = cmark_node_get_start_column(box);
    // The paragraph the parser split off above a table reports line 0, column 0: there is no
    // place its text begins, and counting from column 0 would land on another line's text.
    if (cl < 1 || cc < 1) return std::nullopt;

    // Where the container's text begins on a line.
    auto base = [&](std::int64_t lineNumber) -> Byte {
        // On the container's first line, its text begins at the container's own column.
        if (lineNumber == cl) return byteOffset(cc, lineNumber);
        const Line& line = lines_[static_cast<std::size_t>(lineNumber - 1)];
        // On a later line, the text begins at the first non-blank byte; on a blank line, at the
        // content end.
        const std::int64_t at = firstNonBlank(line);
        if (at >= line.byteContentEnd) return line.byteContentEnd;
        // After a block quote marker, the text begins after the '>' or at the container's column,
        // whichever comes later.
        if (bytes_[static_cast<std::size_t>(at)] == '>') return larger(at + 1, byteOffset(cc, lineNumber));
        return at;
    };

    const std::int64_t sl = cmark_node_get_start_line(node);
    const std::int64_t sc = cmark_node_get_start_column(node);
    const std::int64_t el = cmark_node_get_end_line(node);
    const std::int64_t ec = cmark_node_get_end_column(node);

    if (el < 1 || el > lineCount()) return std::nullopt;
    // The end column is counted from the container's start column. Example: cc = 3 and ec = 7 give
    // m = 5, so on a later line whose text begins at byte 40 the node ends at byte 45.
    const std::int64_t m = ec - cc + 1;
    if (m < 0) return std::nullopt;
    const Byte endBase = base(el);
    if (!endBase) return std::nullopt;
    const std::int64_t end = *endBase + m;
    // The end must stay inside the line's content and on a character boundary.
    if (end > lines_[static_cast<std::size_t>(el - 1)].byteContentEnd || !isBoundary(end)) return std::nullopt;

    // The start uses the same reading with sc - cc. When that fails, only the single-line fallback
    // below remains.
    if (sl >= 1 && sl <= lineCount() && sc - cc >= 0) {
        if (const Byte startBase = base(sl)) {
            const std::int64_t start = *startBase + (sc - cc);
            if (start <= lines_[static_cast<std::size_t>(sl - 1)].byteContentEnd && isBoundary(start)) {
                return byteRange(start, end);
            }
        }
    }

    // The reported column read as an offset from the container's start, accepted only when the
    // node's own text stands exactly there.
    if (sl != el || sl != cl) return std::nullopt;
    // origin is the container's start byte, and the reported start column is added to it as a byte
    // count.
    const Byte origin = byteOffset(cc, cl);
    if (!origin || sc < 0) return std::nullopt;
    // Example: a container starting at byte 10 with a reported column of 4 gives a candidate start
    // at byte 14.
    const std::int64_t start = *origin + sc;
    const Line& line = lines_[static_cast<std::size_t>(cl - 1)];
    if (start < line.byteStart || start > end || start > line.byteContentEnd || !isBoundary(start)) {
        return std::nullopt;
    }
    // The candidate is accepted only when the node's literal matches the source byte for byte from
    // start to end. An empty literal is never accepted.
    const std::string literal = literalText(node);
    if (literal.empty() || static_cast<std::int64_t>(literal.size()) != end - start ||
        std::memcmp(literal.data(), bytes_.data() + start, literal.size()) != 0) {
        return std::nullopt;
    }
    return byteRange(start, end);
}

std::optional<NSRange> MarkdownSourceCoordinates::headerCellRange(cmark_node* node) const {
    // The node may be nested in wrappers inside the cell; the memo spares each of its descendants
    // the walk.
    cmark_node* cell = pastInlineWrappers(node, rangeCache_->aboveWrappers);
    if (!isType(cell, "table_cell")) return std::nullopt;
    cmark_node* header = cmark_node_parent(cell);
    if (!isType(header, "table_header")) return std::nullopt;
    cmark_node* table = cmark_node_parent(header);
    if (!table) return std::nullopt;
    const auto& fixed = repair(table);
    if (!fixed) return std::nullopt;
    // Only nodes reported on the line the table claims as its start carry the claimed columns that
    // the bias converts.
    if (cmark_node_get_start_line(node) != fixed->paragraphStartLine ||
        cmark_node_get_end_line(node) != fixed->paragraphStartLine) {
        return std::nullopt;
    }
    const std::int64_t i = siblingIndex(cell, rangeCache_->siblingIndexes);
    if (i >= static_cast<std::int64_t>(fixed->cellRanges.size())) return std::nullopt;
    // Columns are 1-based and byte = bias + column. With bias 97, columns 4 to 6 become bytes 101
    // to 104.
    const std::int64_t s = fixed->claimedColumnToByteBias + cmark_node_get_start_column(node);
    const std::int64_t e = fixed->claimedColumnToByteBias + cmark_node_get_end_column(node) + 1;
    if (s < 0 || s > e || e > static_cast<std::int64_t>(bytes_.size())) return std::nullopt;
    const auto result = byteRange(s, e);
    if (!result) return std::nullopt;
    const NSRange& bounds = fixed->cellRanges[static_cast<std::size_t>(i)];
    // The converted range must lie within the repaired cell, or the bias is not trusted for this
    // node.
    if (result->location < bounds.location || result->upperBound() > bounds.upperBound()) return std::nullopt;
    return result;
}

// Returns a memoized repair. unordered_map keeps references to its elements across later inserts,
// so callers can hold the returned reference while other tables are repaired.
const std::optional<MarkdownSourceCoordinates::TableInterruptionRepair>& MarkdownSourceCoordinates::repair(
    cmark_node* table) const {
    auto& repairs = rangeCache_->tableRepairs;
    const auto key = identity(table);
    if (auto found = repairs.find(key); found != repairs.end()) return found->second;
    const auto& made = repairs.emplace(key, computeRepair(table)).first->second;
    // Cell storage is counted once, when the repair is made, for heldBytes.
    if (made) rangeCache_->repairCellBytes += made->cellRanges.capacity() * sizeof(NSRange);
    return made;
}

// True when start through end holds only spaces and tabs, allowing a final unescaped pipe. An
// empty span counts as blank.
bool MarkdownSourceCoordinates::isBlank(std::int64_t start, std::int64_t end) const {
    if (start < 0 || end > static_cast<std::int64_t>(bytes_.size()) || start > end) return false;
    if (start < end && bytes_[static_cast<std::size_t>(end - 1)] == '|') {
        // An escaped closing pipe is cell text; a plain one is the cell's border.
        if (start < end - 1 && bytes_[static_cast<std::size_t>(end - 2)] == '\\') return false;
        --end;
    }
    for (std::int64_t i = start; i < end; ++i) {
        if (!isSpaceOrTab(bytes_[static_cast<std::size_t>(i)])) return false;
    }
    return true;
}

// Rebuilds a table that split a paragraph: it finds the delimiter and header lines from the rows,
// derives a bias between claimed columns and header bytes, and checks every header cell against
// its parsed text. Any mismatch returns nullopt.
std::optional<MarkdownSourceCoordinates::TableInterruptionRepair> MarkdownSourceCoordinates::computeRepair(
    cmark_node* table) const {
    if (!isType(table, "table")) return std::nullopt;
    cmark_node* paragraph = cmark_node_previous(table);
    if (!isType(paragraph, "paragraph") || cmark_node_get_start_line(paragraph) != 0 ||
        cmark_node_get_start_column(paragraph) != 0) {
        return std::nullopt;
    }
    // The table reports the position where the interrupted paragraph began; its end line is the
    // table's own last line.
    const std::int64_t sl = cmark_node_get_start_line(table);
    const std::int64_t s = cmark_node_get_start_column(table);
    const std::int64_t el = cmark_node_get_end_line(table);
    if (sl < 1 || s < 1 || el < sl || el > lineCount()) return std::nullopt;

    cmark_node* header = cmark_node_first_child(table);
    // The header needs at least one child, and all of them must be cells.
    if (!isType(header, "table_header") || !cmark_node_first_child(header)) return std::nullopt;
    for (cmark_node* cell = cmark_node_first_child(header); cell; cell = cmark_node_next(cell)) {
        if (!isType(cell, "table_cell")) return std::nullopt;
    }

    std::int64_t j = el - 1;
    for (cmark_node* row = cmark_node_next(header); row; row = cmark_node_next(row)) {
        if (isType(row, "table_row")) {
            j = cmark_node_get_start_line(row) - 2;
            break;
        }
    }
    // j > sl keeps at least one paragraph line, sl through j - 1, above the header.
    if (j <= sl || j + 1 > lineCount()) return std::nullopt;
    {
        const Line& delimiter = lines_[static_cast<std::size_t>(j)];
        if (delimiter.byteStart >= delimiter.byteContentEnd) return std::nullopt;
        bool dash = false;
        for (std::int64_t i = delimiter.byteStart; i < delimiter.byteContentEnd; ++i) {
            const std::uint8_t byte = bytes_[static_cast<std::size_t>(i)];
            if (byte == '-') dash = true;
            // '>' is allowed so that a delimiter inside a block quote passes.
            if (!(isSpaceOrTab(byte) || byte == ':' || byte == '>' || byte == '|' || byte == '-')) return std::nullopt;
        }
        if (!dash) return std::nullopt;
    }

    // The header is the line just above the delimiter.
    const Line& headerLine = lines_[static_cast<std::size_t>(j - 1)];
    if (headerLine.byteStart >= headerLine.byteContentEnd) return std::nullopt;
    const std::int64_t hs = headerLine.byteStart;
    const std::int64_t he = headerLine.byteContentEnd;

    const std::int64_t r = cmark_node_get_end_column(header);
    if (r < s) return std::nullopt;
    // Matches the header's reported end column to its line's last content byte. Example: he = 110
    // and r = 12 give bias 97.
    const std::int64_t bias = he - 1 - r;

    TableInterruptionRepair fixed;
    std::int64_t previousEnd = hs;
    std::int64_t firstStart = -1;
    for (cmark_node* cell = cmark_node_first_child(header); cell; cell = cmark_node_next(cell)) {
        const std::int64_t cs = cmark_node_get_start_column(cell) + bias;
        const std::int64_t ce = cmark_node_get_end_column(cell) + bias + 1;
        // Cells must run in order without overlap, stay inside the header line and fall on
        // character boundaries.
        if (cs < previousEnd || ce <= hs || ce < cs || ce > he || !isBoundary(cs) || !isBoundary(ce)) {
            return std::nullopt;
        }
        const char* content = cmark_node_get_string_content(cell);
        if (content && *content) {
            std::string written;
            for (std::int64_t i = cs; i < ce; ++i) {
                const std::uint8_t byte = bytes_[static_cast<std::size_t>(i)];
                // "\|" in the source stands for '|' in the parsed cell text.
                if (byte == '\\' && i + 1 < ce && bytes_[static_cast<std::size_t>(i + 1)] == '|') continue;
                written.push_back(static_cast<char>(byte));
            }
            // The cell text is compared after trimming spaces and tabs at both ends.
            const auto first = written.find_first_not_of(" \t");
            written = first == std::string::npos ? std::string() : written.substr(first);
            written.erase(written.find_last_not_of(" \t") + 1);
            if (written != content) return std::nullopt;
            fixed.cellRanges.push_back({u(cs), u(ce) - u(cs)});
        } else {
            // An empty cell must have no children and only blank source; it gets a zero-length
            // range at its start.
            if (cmark_node_first_child(cell) || !isBlank(cs, ce)) return std::nullopt;
            fixed.cellRanges.push_back({u(cs), 0});
        }
        if (firstStart < 0) firstStart = cs;
        previousEnd = ce;
    }

    std::int64_t w = firstStart;
    // The header and table ranges include a pipe just before the first cell.
    if (w > hs && bytes_[static_cast<std::size_t>(w - 1)] == '|') --w;
    fixed.headerRange = {u(w), u(he) - u(w)};

    const std::int64_t tableEndColumn = cmark_node_get_end_column(table);
    // A table end column of 0 means the table ends at the start of its last line.
    const Byte end = tableEndColumn == 0 ? Byte(lines_[static_cast<std::size_t>(el - 1)].byteStart)
                                         : endByteOffset(tableEndColumn, el);
    if (!end || *end < he || !isBoundary(*end)) return std::nullopt;
    fixed.tableRange = {u(w), u(*end) - u(w)};

    // The paragraph runs from the table's claimed start to the content end of the line above the
    // header.
    const Byte paragraphStart = byteOffset(s, sl);
    const std::int64_t paragraphEnd = lines_[static_cast<std::size_t>(j - 2)].byteContentEnd;
    if (!paragraphStart || paragraphEnd < *paragraphStart || !isBoundary(paragraphEnd)) return std::nullopt;
    fixed.paragraphRange = {u(*paragraphStart), u(paragraphEnd) - u(*paragraphStart)};

    // The header's index is j - 1, so j is its 1-based line number, and the paragraph ends on the
    // line above.
    fixed.headerLine = j;
    fixed.paragraphStartLine = sl;
    fixed.paragraphEndLine = j - 1;
    fixed.claimedColumnToByteBias = bias;
    return fixed;
}

std::optional<NSRange> MarkdownSourceCoordinates::tableRange(cmark_node* node) const {
    if (!node) return std::nullopt;
    const auto type = MarkdownTree::typeName(node);
    if (type == "table") {
        const auto& fixed = repair(node);
        if (fixed) return fixed->tableRange;
    } else if (type == "table_header") {
        cmark_node* table = cmark_node_parent(node);
        // repair() is memoized, so the second call is a single lookup.
        if (table && repair(table)) return repair(table)->headerRange;
    } else if (type == "table_cell") {
        cmark_node* header = cmark_node_parent(node);
        cmark_node* table = header ? cmark_node_parent(header) : nullptr;
        if (isType(header, "table_header") && table && repair(table)) {
            const auto& cells = repair(table)->cellRanges;
            // Cells take the repaired range at their place in the header row.
            const std::int64_t i = siblingIndex(node, rangeCache_->siblingIndexes);
            if (i < static_cast<std::int64_t>(cells.size())) return cells[static_cast<std::size_t>(i)];
        }
    } else if (isSplitOffParagraph(node)) {
        const auto& fixed = repair(cmark_node_next(node));
        if (fixed) return fixed->paragraphRange;
    }
    return std::nullopt;
}

// Gives the 1-based first and last line of a node in a repaired table. A table runs from its
// header line to its end line, and its header and header cells occupy just the header line. The
// split-off paragraph runs from its claimed start to the line above the header. Any other node
// gives nullopt.
std::optional<std::pair<std::int64_t, std::int64_t>> MarkdownSourceCoordinates::repairedLines(cmark_node* node) const {
    if (!node) return std::nullopt;
    const auto type = MarkdownTree::typeName(node);
    cmark_node* table = nullptr;
    if (type == "table") {
        if (const auto& fixed = repair(node)) return std::pair{fixed->headerLine, std::int64_t{cmark_node_get_end_line(node)}};
        return std::nullopt;
    }
    if (type == "table_header") {
        table = cmark_node_parent(node);
    } else if (type == "table_cell" && isType(cmark_node_parent(node), "table_header")) {
        table = cmark_node_parent(cmark_node_parent(node));
    } else if (isSplitOffParagraph(node)) {
        if (const auto& fixed = repair(cmark_node_next(node))) {
            return std::pair{fixed->paragraphStartLine, fixed->paragraphEndLine};
        }
        return std::nullopt;
    }
    if (!table) return std::nullopt;
    if (const auto& fixed = repair(table)) return std::pair{fixed->headerLine, fixed->headerLine};
    return std::nullopt;
}

bool MarkdownSourceCoordinates::isInTableInterruptedParagraph(cmark_node* node) const {
    if (!node) return false;
    // The walk starts at the parent, so the split-off paragraph itself gives false and only its
    // inline content gives true.
    cmark_node* ancestor = pastInlineWrappers(node, rangeCache_->aboveWrappers);
    return ancestor && isSplitOffParagraph(ancestor);
}

// The smallest byte offset whose UTF-16 offset is at least `offset`, when it is exactly that.
std::optional<std::int64_t> MarkdownSourceCoordinates::byteOfUTF16(std::int64_t offset) const {
    // Binary search over byte offsets 0 through size, skipping offsets inside characters; u()
    // never decreases across boundaries. Example: for a four-byte character at bytes 0 to 4,
    // offset 2 gives byte 4 and offset 1 gives nullopt.
    std::int64_t low = 0;
    const std::int64_t offsets = static_cast<std::int64_t>(bytes_.size()) + 1;
    std::int64_t high = offsets;
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        std::int64_t probe = middle;
        while (probe < high && u(probe) < 0) ++probe;  // at most three continuation bytes
        // probe == high means no boundary lies in middle through high - 1, so the answer is at or
        // before middle.
        if (probe == high || u(probe) >= offset) {
            high = middle;
        } else {
            low = probe + 1;
        }
    }
    while (low < offsets && u(low) < 0) ++low;
    if (low < offsets && u(low) == offset) return low;
    return std::nullopt;
}

std::optional<NSRange> MarkdownSourceCoordinates::emptyCellRange(cmark_node* cell, NSRange range) const {
    // Only a cell with a non-empty range, no children, empty content and blank source is
    // collapsed.
    if (range.length <= 0 || cmark_node_first_child(cell)) return std::nullopt;
    const char* content = cmark_node_get_string_content(cell);
    if (content && *content) return std::nullopt;
    // Both ends of the range are mapped back to bytes so that the source can be checked for
    // blankness.
    const auto start = byteOfUTF16(range.location);
    const auto end = byteOfUTF16(range.upperBound());
    if (!start || !end || !isBlank(*start, *end)) return std::nullopt;
    return NSRange{range.location, 0};
}

std::optional<NSRange> MarkdownSourceCoordinates::lineRange(std::int64_t lineNumber) const {
    // The range covers the line's content without its terminator.
    if (lineNumber < 1 || lineNumber > lineCount()) return std::nullopt;
    const Line& line = lines_[static_cast<std::size_t>(lineNumber - 1)];
    if (line.utf16Start < 0 || line.utf16ContentEnd < line.utf16Start) return std::nullopt;
    return NSRange{line.utf16Start, line.utf16ContentEnd - line.utf16Start};
}

std::optional<std::int64_t> MarkdownSourceCoordinates::line(std::int64_t containingUTF16Offset) const {
    if (containingUTF16Offset < 0) return std::nullopt;
    const auto after = std::upper_bound(lines_.begin(), lines_.end(), containingUTF16Offset,
                                        [](std::int64_t offset, const Line& line) { return offset < line.utf16Start; });
    const auto k = static_cast<std::int64_t>(after - lines_.begin());
    if (k >= 1 && lines_[static_cast<std::size_t>(k - 1)].utf16ContentEnd >= containingUTF16Offset) return k;
    return std::nullopt;
}

std::vector<NSRange> MarkdownSourceCoordinates::lineRanges(NSRange intersecting) const {
    std::vector<NSRange> result;
    if (intersecting.length <= 0) return result;
    const std::int64_t end = intersecting.upperBound();
    // Finds the first line whose content ends after the location.
    auto line = std::upper_bound(lines_.begin(), lines_.end(), intersecting.location,
                                 [](std::int64_t location, const Line& l) { return location < l.utf16ContentEnd; });
    for (; line != lines_.end() && line->utf16Start < end; ++line) {
        const std::int64_t from = std::max(line->utf16Start, intersecting.location);
        const std::int64_t to = std::min(line->utf16ContentEnd, end);
        // Lines are returned whole. An empty line shares no unit with the range, so it is never
        // returned.
        if (to > from) result.push_back({line->utf16Start, line->utf16ContentEnd - line->utf16Start});
    }
    return result;
}

std::vector<NSRange> MarkdownSourceCoordinates::childRanges(cmark_node* node) const {
    std::vector<NSRange> result;
    if (!node) return result;
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        // Children whose range fails are skipped, so result indexes need not match child
        // positions.
        if (auto r = range(child)) result.push_back(*r);
    }
    return result;
}

}  // namespace lirvex
