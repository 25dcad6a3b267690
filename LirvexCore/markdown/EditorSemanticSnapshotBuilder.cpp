/*
 * Builds an EditorSemanticSnapshot from a cmark-gfm tree in a fixed order. The order is semantic
 * ranges, then a walk that maps nodes onto UTF-16 ranges, then per-line block kinds with leading
 * markers and separator contexts, then Mermaid blocks, tables, resources, grapheme-checked
 * projection ranges and the outline. Each part's size in bytes is taken from the Allowance, before
 * the part is made where it may grow faster than the text and right after otherwise. A refused
 * take ends the build with nullopt. LinesWeight weighs the lines from block spans alone, so
 * snapshotLinesBytes can give the same weight from the raw UTF-8 text. The unbounded build turns a
 * refusal into std::bad_alloc, and the bounded one turns std::bad_alloc into nullopt.
 */
#include "LirvexCore/editor/MarkdownFenceLanguage.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/markdown/EditorSemanticSnapshot.h"
#include "LirvexCore/markdown/MarkdownSemanticRanges.h"
#include "LirvexCore/markdown/MarkdownSnapshotCollections.h"
#include "LirvexCore/markdown/MarkdownSourceCoordinates.h"
#include "LirvexCore/markdown/MarkdownTree.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_map>
#include <variant>

namespace lirvex {
namespace {

using Int = std::int64_t;
using Kind = MarkdownSemanticBlockKind;
using Element = MarkdownSemanticElement;

using MarkdownTree::typeName;

// A footnote definition is recognised by node type before its name is looked at. A heading takes
// its level from cmark, and both "item" and "tasklist" become listItem. Any other name, inlines
// included, gives nullopt, meaning the node is not a block.
std::optional<Kind> blockKind(cmark_node* node, std::string_view name) {
    using C = Kind::Case;
    if (cmark_node_get_type(node) == CMARK_NODE_FOOTNOTE_DEFINITION) return Kind::of(C::footnoteDefinition);
    static const std::unordered_map<std::string_view, C> kinds{
        {"paragraph", C::paragraph},    {"block_quote", C::blockQuote},     {"list", C::list},
        {"item", C::listItem},          {"tasklist", C::listItem},          {"code_block", C::codeBlock},
        {"html_block", C::htmlBlock},   {"thematic_break", C::thematicBreak}, {"table", C::table},
        {"table_header", C::tableHeader}, {"table_row", C::tableRow},       {"table_cell", C::tableCell},
    };
    if (name == "heading") return Kind::heading(cmark_node_get_heading_level(node));
    const auto found = kinds.find(name);
    if (found == kinds.end()) return std::nullopt;
    return Kind::of(found->second);
}

// The inlines whose positions are mapped and counted in the diagnostics, though they never become
// blocks.
bool isMappedInline(std::string_view name) {
    return name == "emph" || name == "strong" || name == "strikethrough" || name == "link" || name == "image" ||
           name == "code";
}

struct BlockWalk {
    std::vector<MarkdownSemanticBlock> blocks;
    MarkdownMappingDiagnostics mapping;
};

// Visits enter events in pre-order, so a container's block precedes the blocks inside it. Mapped
// nodes are blocks, footnote nodes, the listed inlines, and text or breaks directly inside one of
// those inlines. Every mapped node that has a usable position raises positionedNodeCount. It then
// raises either verifiedNodeCount or adds a rejected position, so positioned always equals
// verified plus rejected.
BlockWalk walkBlocks(cmark_node* root, const MarkdownSourceCoordinates& coordinates) {
    BlockWalk walk;
    const auto iter = MarkdownTree::iterate(root);
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (node == root) continue;
        const std::string_view name = typeName(node);
        const auto kind = blockKind(node, name);
        const cmark_node_type type = cmark_node_get_type(node);
        const bool footnote = type == CMARK_NODE_FOOTNOTE_DEFINITION || type == CMARK_NODE_FOOTNOTE_REFERENCE;
        const bool mapped = kind || footnote || isMappedInline(name) ||
                            ((name == "text" || name == "softbreak" || name == "linebreak") &&
                             isMappedInline(typeName(cmark_node_parent(node))));
        if (!mapped) continue;
        Int startLine = 0;
        Int endLine = 0;
        // Repaired lines from the coordinates win over cmark's lines. The columns below still come
        // from cmark either way.
        const auto repaired = coordinates.repairedLines(node);
        if (repaired) {
            startLine = repaired->first;
            endLine = repaired->second;
        } else {
            // Without a repair, a node in a paragraph interrupted by a table is skipped before it
            // is counted, so it never appears in the diagnostics.
            if (coordinates.isInTableInterruptedParagraph(node)) continue;
            startLine = cmark_node_get_start_line(node);
            endLine = cmark_node_get_end_line(node);
        }
        // A node with no sensible line span is skipped without being counted.
        if (startLine < 1 || endLine < startLine) continue;
        const Int startColumn = cmark_node_get_start_column(node);
        const Int endColumn = cmark_node_get_end_column(node);
        // Columns both 0 or less mean cmark gave no position. A repaired node is kept regardless.
        if (!repaired && startColumn <= 0 && endColumn <= 0) continue;
        ++walk.mapping.positionedNodeCount;
        const auto range = coordinates.range(node);
        if (!range) {
            // Records the node name with the line numbers used, repaired or not, and cmark's
            // columns.
            walk.mapping.rejectedPositions.push_back({std::string(name), startLine, startColumn, endLine, endColumn});
            continue;
        }
        ++walk.mapping.verifiedNodeCount;
        // Only block kinds become blocks. Inline and footnote-reference nodes only feed the
        // counts.
        if (kind) walk.blocks.push_back({*kind, *range, startLine, endLine});
    }
    return walk;
}

bool isSpaceOrTab(char16_t c) { return c == u' ' || c == u'\t'; }

std::vector<MarkdownSemanticLine> describeLines(const std::vector<MarkdownSemanticBlock>& blocks,
                                                const MarkdownSourceCoordinates& coordinates) {
    const auto& sourceLines = coordinates.lines();
    const Int n = static_cast<Int>(sourceLines.size());
    std::vector<std::vector<Kind>> kinds(static_cast<std::size_t>(n));
    for (const auto& block : blocks) {
        const Int first = std::max<Int>(block.startLine, 1);
        const Int last = std::min(block.endLine, n);
        for (Int line = first; line <= last; ++line) kinds[static_cast<std::size_t>(line - 1)].push_back(block.kind);
    }
    std::vector<MarkdownSemanticLine> lines;
    lines.reserve(sourceLines.size());
    for (Int j = 1; j <= n; ++j) {
        const auto& sourceLine = sourceLines[static_cast<std::size_t>(j - 1)];
        const Int s = sourceLine.utf16Start;
        const Int e = sourceLine.utf16ContentEnd;
        // A source line with a broken span is left out, but later lines keep their own numbers.
        if (s < 0 || e < s) continue;
        MarkdownSemanticLine line;
        line.number = j;
        line.contentRange = {s, e - s};
        line.blockKinds = std::move(kinds[static_cast<std::size_t>(j - 1)]);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Container markers (headings, quotes, list items) by where they start; of two at one place the
// longer one counts.
std::unordered_map<Int, Int> containerMarkerEnds(const std::vector<MarkdownSemanticRange>& ranges) {
    std::unordered_map<Int, Int> markerEnds;
    for (const auto& r : ranges) {
        if (r.role != MarkdownSemanticRole::marker) continue;
        if (r.element != Element::heading && r.element != Element::blockQuote && r.element != Element::list &&
            r.element != Element::taskList) {
            continue;
        }
        // emplace keeps the first marker found at a start, and the next line keeps the larger end.
        // Markers at 4 ending at 6 and at 4 ending at 8 leave 8.
        auto [it, inserted] = markerEnds.emplace(r.range.location, r.range.upperBound());
        if (!inserted && r.range.upperBound() > it->second) it->second = r.range.upperBound();
    }
    return markerEnds;
}

// The line's container markers and the spaces and tabs between and after them.
std::optional<NSRange> leadingMarker(Int s, Int e, std::u16string_view text,
                                     const std::unordered_map<Int, Int>& markerEnds) {
    // An empty line has no marker.
    if (e - s < 1) return std::nullopt;
    Int k = s;
    bool found = false;
    // Skips spaces and tabs, then looks for a marker starting exactly there, and chains markers.
    // With markers at 0–1 and 2–3 and the text beginning at 4, the result is {s,4}, trailing space
    // included. If the first non-blank position holds no marker, the result is nullopt even after
    // leading spaces.
    while (true) {
        while (k < e && isSpaceOrTab(text[static_cast<std::size_t>(k)])) ++k;
        const auto marker = markerEnds.find(k);
        // A marker running past the line's end stops the chain, and the part found so far still
        // counts.
        if (marker == markerEnds.end() || marker->second > e) break;
        found = true;
        // A marker reaching the line's end makes the whole line the marker.
        if (marker->second == e) return NSRange{s, e - s};
        k = marker->second;
    }
    if (!found) return std::nullopt;
    return NSRange{s, k - s};
}

// The level of the first heading among the kinds, in walk order.
std::optional<Int> firstHeadingLevel(const std::vector<Kind>& kinds) {
    for (const auto& kind : kinds) {
        if (kind.kind == Kind::Case::heading) return kind.headingLevel;
    }
    return std::nullopt;
}

// What the snapshot's parts hold is taken from what the caller's passes may still hold
// (MarkdownTree::Allowance). A part whose size is not linear in the text (the kinds of a line
// inside many containers, copied to every empty line after it) is weighed before it is made.
using MarkdownTree::Allowance;

// What the lines hold (MarkdownTree::snapshotLinesBytes), from the lines each block spans and which
// lines are empty. Weighed before the lines are made: the snapshot and a first screen weigh them
// alike.
class LinesWeight {
public:
    // changes_ is a difference array with one extra slot, so ending a block on the last line still
    // has a slot to decrement.
    explicit LinesWeight(std::vector<bool> emptyLines)
        : empty_(std::move(emptyLines)), changes_(empty_.size() + 1, 0) {}

    // A block on the lines `first` through `last`; lines outside the text carry nothing.
    void addBlock(Int first, Int last) {
        first = std::max<Int>(first, 1);
        last = std::min(last, static_cast<Int>(empty_.size()));
        if (last < first) return;
        ++changes_[static_cast<std::size_t>(first - 1)];
        --changes_[static_cast<std::size_t>(last)];
    }

    // Every line, the kinds on the lines, and the kinds an empty run copies from the lines around
    // it. Called once: the changes become each line's count of kinds.
    std::size_t bytes() {
        const std::size_t n = empty_.size();
        std::size_t kinds = 0;
        Int running = 0;
        for (std::size_t i = 0; i < n; ++i) {
            running += changes_[i];
            changes_[i] = running;
            kinds += static_cast<std::size_t>(running);
        }
        // Each empty line of a run gets the kinds of the lines before and after the run, as
        // addSeparatorContexts copies them. Two empty lines between a line with 2 kinds and a line
        // with 1 weigh 2 × (2 + 1) = 6 kinds.
        for (std::size_t i = 0; i < n;) {
            if (!empty_[i]) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < n && empty_[end]) ++end;
            const auto around = static_cast<std::size_t>((i > 0 ? changes_[i - 1] : 0) + (end < n ? changes_[end] : 0));
            kinds += (end - i) * around;
            i = end;
        }
        // The line records plus every Kind they hold, directly or in separator contexts.
        return n * sizeof(MarkdownSemanticLine) + kinds * sizeof(Kind);
    }

private:
    std::vector<bool> empty_;
    std::vector<Int> changes_;  // at a line's index, the blocks starting there less those ending before it
};

// Empty means no content between a line's start and the end of its content.
std::vector<bool> emptyLinesOf(const MarkdownSourceCoordinates& coordinates) {
    std::vector<bool> empty;
    empty.reserve(coordinates.lines().size());
    for (const auto& line : coordinates.lines()) empty.push_back(line.utf16ContentEnd == line.utf16Start);
    return empty;
}

// The lines as the source coordinates break them: at a line feed, a carriage return, or both.
std::vector<bool> emptyLinesOf(std::string_view markdown) {
    std::vector<bool> empty;
    std::size_t start = 0;
    // A carriage return followed by a line feed is one break. The text after the last break is
    // always one more line. "a\n" gives [false, true], and an empty text gives [true].
    for (std::size_t i = 0; i < markdown.size(); ++i) {
        const char byte = markdown[i];
        if (byte != '\n' && byte != '\r') continue;
        empty.push_back(i == start);
        if (byte == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') ++i;
        start = i + 1;
    }
    empty.push_back(start == markdown.size());
    return empty;
}

// Weighs a string by its capacity, what it has reserved rather than its length. An absent optional
// weighs nothing.
std::size_t textBytes(const std::string& text) { return text.capacity(); }
std::size_t textBytes(const std::optional<std::string>& text) { return text ? text->capacity() : 0; }
std::size_t textBytes(const MarkdownSemanticImage& image) {
    return textBytes(image.destination) + textBytes(image.alternativeText) + textBytes(image.title) +
           textBytes(image.outerLinkDestination);
}
std::size_t textBytes(const MarkdownSemanticAttachment& attachment) {
    return textBytes(attachment.destination) + textBytes(attachment.label) + textBytes(attachment.title);
}

// Each vector is weighed by capacity times element size, plus the text each element holds.
std::size_t resourceBytes(const MarkdownSnapshotResources& resources) {
    std::size_t bytes = resources.resourceGroups.capacity() * sizeof(MarkdownSemanticResourceGroup) +
                        resources.imageGroups.capacity() * sizeof(MarkdownSemanticImageGroup) +
                        resources.attachments.capacity() * sizeof(MarkdownSemanticAttachment);
    for (const auto& group : resources.resourceGroups) {
        bytes += group.items.capacity() * sizeof(MarkdownSemanticResourceItem) + group.sourceLines.capacity() * sizeof(Int);
        for (const auto& item : group.items) {
            // Visits whichever alternative the item holds and weighs it with the matching
            // textBytes overload.
            bytes += std::visit([](const auto& value) { return textBytes(value); }, item.value);
        }
    }
    for (const auto& group : resources.imageGroups) {
        bytes += group.images.capacity() * sizeof(MarkdownSemanticImage);
        for (const auto& image : group.images) bytes += textBytes(image);
    }
    for (const auto& attachment : resources.attachments) bytes += textBytes(attachment);
    return bytes;
}

// Weighed with the lines (LinesWeight).
void addSeparatorContexts(std::vector<MarkdownSemanticLine>& lines) {
    // Every line of one run of empty lines gets the same context, built from the line before the
    // run and the line after it. A run at the start or end leaves that side unset, and lineCount
    // is the run's length.
    std::size_t i = 0;
    while (i < lines.size()) {
        if (lines[i].contentRange.length != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < lines.size() && lines[end].contentRange.length == 0) ++end;
        MarkdownSemanticLine::SeparatorContext context;
        if (i > 0) {
            context.previousHeadingLevel = firstHeadingLevel(lines[i - 1].blockKinds);
            context.previousBlockKinds = lines[i - 1].blockKinds;
        }
        if (end < lines.size()) {
            context.nextHeadingLevel = firstHeadingLevel(lines[end].blockKinds);
            context.nextBlockKinds = lines[end].blockKinds;
        }
        context.lineCount = static_cast<Int>(end - i);
        for (std::size_t k = i; k < end; ++k) lines[k].separatorContext = context;
        i = end;
    }
}

// True for up to three spaces of indent, then a run of at least three of one fence character, then
// only spaces and tabs. "  ```  " passes, and "```js" fails on its trailing text.
bool isClosingFenceLine(std::u16string_view text, Int cs, Int ce) {
    Int i = cs;
    for (int n = 0; n < 3 && i < ce && text[static_cast<std::size_t>(i)] == u' '; ++n) ++i;
    if (i >= ce) return false;
    const char16_t fence = text[static_cast<std::size_t>(i)];
    if (fence != u'`' && fence != u'~') return false;
    const Int run = i;
    while (i < ce && text[static_cast<std::size_t>(i)] == fence) ++i;
    if (i - run < 3) return false;
    while (i < ce && isSpaceOrTab(text[static_cast<std::size_t>(i)])) ++i;
    return i == ce;
}

// Ranges that only touch give an empty range, and ranges that are apart give nullopt.
std::optional<NSRange> intersection(NSRange a, NSRange b) {
    const Int start = std::max(a.location, b.location);
    const Int end = std::min(a.upperBound(), b.upperBound());
    if (end < start) return std::nullopt;
    return NSRange{start, end - start};
}

// A Mermaid block needs a mapped range, a literal, a start line before its end line, and a last
// line that is a closing fence. An unclosed fence fails that last test and is skipped.
std::vector<MarkdownSemanticMermaidBlock> collectMermaid(cmark_node* root, std::u16string_view text,
                                                        const MarkdownSourceCoordinates& coordinates,
                                                        const std::vector<MarkdownSemanticLine>& lines) {
    std::vector<MarkdownSemanticMermaidBlock> result;
    const auto& sourceLines = coordinates.lines();
    const Int n = static_cast<Int>(sourceLines.size());
    const auto iter = MarkdownTree::iterate(root);
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (typeName(node) != "code_block") continue;
        const char* info = cmark_node_get_fence_info(node);
        if (!MarkdownFenceLanguage::isMermaid(info ? info : "")) continue;
        const auto R = coordinates.range(node);
        const char* literal = cmark_node_get_literal(node);
        if (!R || !literal) continue;
        const Int a = cmark_node_get_start_line(node);
        const Int b = cmark_node_get_end_line(node);
        if (a < 1 || a >= b || b > n) continue;
        const auto& closing = sourceLines[static_cast<std::size_t>(b - 1)];
        const Int cs = closing.utf16Start;
        const Int ce = closing.utf16ContentEnd;
        if (cs < 0 || ce < cs || !isClosingFenceLine(text, cs, ce)) continue;
        const Int rl = R->location;
        const Int E = R->upperBound();
        const auto next = coordinates.lineRange(a + 1);
        const Int contentStart = next ? std::min(E, std::max(rl, next->location)) : E;
        const Int contentEnd = std::min(E, std::max(cs, contentStart));
        MarkdownSemanticMermaidBlock block;
        block.range = *R;
        block.contentRange = {contentStart, std::max<Int>(0, contentEnd - contentStart)};
        block.literal = literal;
        block.startLine = a;
        block.endLine = b;
        MarkdownMermaidSourceGeometrySeed seed;
        // The display source is the block's own UTF-16 slice converted to UTF-8.
        seed.displaySource = Unicode::toUTF8(text.substr(static_cast<std::size_t>(rl), static_cast<std::size_t>(R->length)));
        // Line j is read at index j−1, and the loop stops at the end of the lines list.
        for (Int j = a; j <= b && j <= static_cast<Int>(lines.size()); ++j) {
            const auto& line = lines[static_cast<std::size_t>(j - 1)];
            // A line outside the block gives {0,0}, and the max keeps its relative start from
            // going below 0.
            const NSRange I = intersection(line.contentRange, *R).value_or(NSRange{0, 0});
            MarkdownMermaidSourceLineSeed lineSeed;
            lineSeed.relativeContentRange = {std::max<Int>(0, I.location - rl), I.length};
            lineSeed.blockKinds = line.blockKinds;
            // The marker text is kept only when the marker lies wholly inside the block.
            if (line.leadingMarkerRange && line.leadingMarkerRange->location >= rl &&
                line.leadingMarkerRange->upperBound() <= E) {
                lineSeed.leadingMarker = Unicode::toUTF8(text.substr(static_cast<std::size_t>(line.leadingMarkerRange->location),
                                                                    static_cast<std::size_t>(line.leadingMarkerRange->length)));
            }
            seed.lines.push_back(std::move(lineSeed));
        }
        block.sourceGeometrySeed = std::move(seed);
        result.push_back(std::move(block));
    }
    return result;
}

}  // namespace

// Weighs the lines from the raw UTF-8 text and cmark's own line numbers, without repaired lines or
// range mapping. It counts every block node, even one whose range would not map.
std::size_t MarkdownTree::snapshotLinesBytes(cmark_node* root, std::string_view markdown) {
    LinesWeight weight(emptyLinesOf(markdown));
    MarkdownTree::forEachBlock(root, [&](cmark_node* node) {
        if (node == root || !blockKind(node, typeName(node))) return;
        const Int startLine = cmark_node_get_start_line(node);
        const Int endLine = cmark_node_get_end_line(node);
        // Blocks with no usable line span add nothing, as in walkBlocks.
        if (startLine >= 1 && endLine >= startLine) weight.addBlock(startLine, endLine);
    });
    return weight.bytes();
}

namespace {

// The snapshot within `allowance`; none past it. Running out of memory leaves as an exception, for
// the entry point to give its refusal (or, with no allowance, to pass on).
std::optional<EditorSemanticSnapshot> buildWithin(cmark_node* root, const EditorSemanticSnapshotIdentity& identity,
                                                  std::u16string_view source,
                                                  const MarkdownSourceCoordinates& coordinates, Allowance allowance) {
    // The ranges are weighed one by one as they are found (MarkdownSemanticRanges::collect).
    auto ranges = MarkdownSemanticRanges::collect(root, source, coordinates, allowance);
    // The ranges come first because the leading markers of the lines are found among them.
    if (!ranges) return std::nullopt;
    // The take below also pays for a navigation copy and a running maximum per block, which the
    // constructor derives later.
    auto walk = walkBlocks(root, coordinates);
    // The blocks, their navigation copy with its running maxima, and the rejected positions.
    if (!allowance.take(walk.blocks.capacity() * sizeof(MarkdownSemanticBlock) +
                        walk.blocks.size() * (sizeof(MarkdownSemanticBlock) + sizeof(Int)) +
                        walk.mapping.rejectedPositions.capacity() * sizeof(MarkdownRejectedSourcePosition))) {
        return std::nullopt;
    }

    // Uses the walk's blocks, so repaired lines count, and the take comes before describeLines
    // allocates anything.
    LinesWeight linesWeight(emptyLinesOf(coordinates));
    for (const auto& block : walk.blocks) linesWeight.addBlock(block.startLine, block.endLine);
    if (!allowance.take(linesWeight.bytes())) return std::nullopt;
    auto lines = describeLines(walk.blocks, coordinates);
    // Markers must be set before collectMermaid, which copies them into its line seeds.
    const auto markerEnds = containerMarkerEnds(*ranges);
    for (auto& line : lines) {
        line.leadingMarkerRange =
            leadingMarker(line.contentRange.location, line.contentRange.upperBound(), source, markerEnds);
    }
    // Comes after describeLines because the contexts copy the neighbouring lines' kinds.
    addSeparatorContexts(lines);

    auto mermaid = collectMermaid(root, source, coordinates, lines);
    // The Mermaid blocks are weighed after they are made: literals, display sources, line seeds
    // and their kinds and markers.
    std::size_t mermaidBytes = mermaid.capacity() * sizeof(MarkdownSemanticMermaidBlock);
    for (const auto& block : mermaid) {
        mermaidBytes += block.literal.capacity();
        if (!block.sourceGeometrySeed) continue;
        mermaidBytes += block.sourceGeometrySeed->displaySource.capacity() +
                        block.sourceGeometrySeed->lines.capacity() * sizeof(MarkdownMermaidSourceLineSeed);
        for (const auto& line : block.sourceGeometrySeed->lines) {
            mermaidBytes += line.blockKinds.capacity() * sizeof(Kind) + (line.leadingMarker ? line.leadingMarker->capacity() : 0);
        }
    }
    if (!allowance.take(mermaidBytes)) return std::nullopt;

    // Tables and resources are each weighed right after they are collected, before the next part
    // is made.
    const MarkdownSnapshotCollections collections(source, coordinates);
    auto tables = collections.collectTables(root);
    std::size_t tableBytes = tables.capacity() * sizeof(MarkdownSemanticTable);
    for (const auto& table : tables) {
        tableBytes += table.alignments.capacity() * sizeof(MarkdownTableAlignment) +
                      table.rows.capacity() * sizeof(MarkdownSemanticTableRow);
        for (const auto& row : table.rows) tableBytes += row.cells.capacity() * sizeof(MarkdownSemanticTableCell);
    }
    if (!allowance.take(tableBytes)) return std::nullopt;
    auto resources = collections.collectResources(root);
    if (!allowance.take(resourceBytes(resources))) return std::nullopt;

    // A range the page projects must not cut a composed character: both its ends must fall on
    // grapheme boundaries. The boundaries are found only when some range could need them.
    std::vector<MarkdownSemanticRange> projection;
    Int rejected = 0;
    std::vector<std::size_t> boundaries;
    bool haveBoundaries = false;
    // The boundaries are computed at most once. std::binary_search needs them in ascending order,
    // and offset 0 always counts as a boundary.
    auto onBoundary = [&](Int offset) {
        if (!haveBoundaries) {
            boundaries = Unicode::graphemeBoundaries(source);
            haveBoundaries = true;
        }
        return std::binary_search(boundaries.begin(), boundaries.end(), static_cast<std::size_t>(offset)) ||
               offset == 0;
    };
    for (const auto& r : *ranges) {
        // Block-role and empty ranges are dropped without being counted. Only ranges cut by a
        // grapheme boundary raise the rejected count.
        if (r.role == MarkdownSemanticRole::block || r.range.length <= 0) continue;
        if (onBoundary(r.range.location) && onBoundary(r.range.upperBound())) {
            projection.push_back(r);
        } else {
            ++rejected;
        }
    }
    // The projected ranges and their running maxima.
    if (!allowance.take(projection.capacity() * sizeof(MarkdownSemanticRange) + projection.size() * sizeof(Int))) {
        return std::nullopt;
    }

    auto outline = MarkdownOutline::extract(root);
    std::size_t outlineBytes = outline.capacity() * sizeof(OutlineItem);
    for (const auto& item : outline) outlineBytes += item.title.capacity();
    if (!allowance.take(outlineBytes)) return std::nullopt;
    // The length is counted in UTF-16 code units, as all the ranges are.
    const Int length = static_cast<Int>(source.size());
    // Passing the projection explicitly stops the constructor from deriving it again from the
    // ranges. The navigation lists and both sets of maxima are still left to the constructor.
    return EditorSemanticSnapshot(identity, length, std::move(walk.blocks), std::move(lines), std::move(mermaid),
                                  std::move(tables), std::move(resources.resourceGroups),
                                  std::move(resources.imageGroups), std::move(resources.attachments),
                                  std::move(*ranges), std::move(outline), std::move(walk.mapping), std::nullopt,
                                  std::nullopt, std::move(projection), std::nullopt, rejected);
}

}  // namespace

EditorSemanticSnapshot EditorSemanticSnapshot::build(cmark_node* root, const EditorSemanticSnapshotIdentity& identity,
                                                     std::u16string_view source,
                                                     const MarkdownSourceCoordinates& coordinates) {
    std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    // Nothing is refused without a bound but for want of memory, which this form passes on.
    auto snapshot = buildWithin(root, identity, source, coordinates, Allowance(unlimited));
    // A refusal becomes std::bad_alloc, so this form returns a snapshot or throws.
    if (!snapshot) throw std::bad_alloc();
    return std::move(*snapshot);
}

std::optional<EditorSemanticSnapshot> EditorSemanticSnapshot::build(cmark_node* root,
                                                                    const EditorSemanticSnapshotIdentity& identity,
                                                                    std::u16string_view source,
                                                                    const MarkdownSourceCoordinates& coordinates,
                                                                    Allowance allowance) {
    // Running out of memory refuses the snapshot as passing the allowance does; the parts made so
    // far go as the exception leaves.
    try {
        // Only std::bad_alloc is caught here, and any other exception passes on to the caller.
        return buildWithin(root, identity, source, coordinates, allowance);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace lirvex
