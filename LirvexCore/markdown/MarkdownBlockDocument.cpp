#include "LirvexCore/markdown/MarkdownBlockDocument.h"

#include "LirvexCore/editor/MarkdownFenceLanguage.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/markdown/MarkdownRenderer.h"
#include "LirvexCore/markdown/MarkdownSourceCoordinates.h"
#include "LirvexCore/markdown/MarkdownTree.h"

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

namespace lirvex::MarkdownBlockRendering {
namespace {

using Int = std::int64_t;
using MarkdownTree::PassNodes;

using MarkdownTree::typeName;

EditorSemanticSnapshotIdentity identityOf(const std::string& documentID, std::uint64_t generation,
                                          std::uint64_t revision) {
    return {documentID, generation, revision, MarkdownRenderer::parserConfiguration()};
}

std::uint64_t nanosecondsSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
}

// A run of displayed text: the node, its type and the text the page shows for it.
struct Run {
    cmark_node* node = nullptr;
    std::string_view type;
    std::u16string text;
};

// Math and diagrams are drawn by the page from their source; their text is never shown as is.
bool isDrawnFence(cmark_node* node) {
    const char* infoText = cmark_node_get_fence_info(node);
    const std::string_view info = infoText ? infoText : "";
    if (MarkdownFenceLanguage::isMermaid(info)) return true;
    std::string lower(info);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower.find("math") != std::string::npos || lower.find("latex") != std::string::npos ||
           lower.find("tex") != std::string::npos;
}

// The block's runs in document order; none when the block cannot be projected at all.
std::optional<std::vector<Run>> projectionRuns(cmark_node* block) {
    std::vector<Run> runs;
    bool projectable = true;
    MarkdownTree::forEachNode(block, [&](cmark_node* node) {
        if (!projectable) return;
        const std::string_view type = typeName(node);
        if (type == "image" || type == "html_inline" || type == "html_block" ||
            (type == "code_block" && isDrawnFence(node))) {
            projectable = false;
            return;
        }
        if (type == "text" || type == "code" || type == "code_block") {
            if (const char* literal = cmark_node_get_literal(node)) runs.push_back({node, type, Unicode::toUTF16(literal)});
        } else if (type == "softbreak") {
            runs.push_back({node, type, u"\n"});
        }
    });
    if (!projectable) return std::nullopt;
    return runs;
}

// Where each line break of a block's runs stands: the one line break in the source between the
// nearest runs before and after it that are no line breaks and have a range. Asked for the breaks
// in order, each run is looked at about twice in all and the text between two such runs is read
// once, however many breaks lie between them: in a paragraph whose texts have no range (one the
// parser split off above a table) every break would otherwise look at every run.
class SoftBreakRanges {
public:
    SoftBreakRanges(const std::vector<Run>& runs, const MarkdownSourceCoordinates& coordinates, NSRange block,
                    std::u16string_view source)
        : runs_(runs), coordinates_(coordinates), block_(block), source_(source) {}

    // Asked with rising indexes.
    std::optional<NSRange> at(std::size_t index) {
        Int start = block_.location;
        Int end = block_.upperBound();
        if (const auto r = before(index)) start = std::max(block_.location, r->upperBound());
        if (const auto r = after(index)) end = std::min(block_.upperBound(), r->location);
        if (start == windowStart_ && end == windowEnd_) return window_;
        windowStart_ = start;
        windowEnd_ = end;
        window_ = lineBreak(start, end);
        return window_;
    }

private:
    std::optional<NSRange> ranged(std::size_t index) const {
        if (runs_[index].type == "softbreak") return std::nullopt;
        return coordinates_.range(runs_[index].node);
    }
    std::optional<NSRange> before(std::size_t index) {
        for (; scanned_ < index; ++scanned_) {
            if (auto r = ranged(scanned_)) last_ = r;
        }
        return last_;
    }
    std::optional<NSRange> after(std::size_t index) {
        // The run found for an earlier break still follows this one with none between.
        if (next_ > index) return nextRange_;
        nextRange_.reset();
        for (next_ = index + 1; next_ < runs_.size(); ++next_) {
            if ((nextRange_ = ranged(next_))) break;
        }
        return nextRange_;
    }
    // The one line break in [start, end); none when there are none or several.
    std::optional<NSRange> lineBreak(Int start, Int end) const {
        if (start < 0 || start >= end || end > static_cast<Int>(source_.size())) return std::nullopt;
        std::optional<NSRange> found;
        for (Int i = start; i < end; ++i) {
            const char16_t c = source_[static_cast<std::size_t>(i)];
            if (c != u'\n' && c != u'\r') continue;
            if (found) return std::nullopt;
            const Int length = c == u'\r' && i + 1 < end && source_[static_cast<std::size_t>(i + 1)] == u'\n' ? 2 : 1;
            found = NSRange{i, length};
            i += length - 1;
        }
        return found;
    }

    const std::vector<Run>& runs_;
    const MarkdownSourceCoordinates& coordinates_;
    NSRange block_;
    std::u16string_view source_;
    std::size_t scanned_ = 0;
    std::optional<NSRange> last_;
    std::size_t next_ = 0;
    std::optional<NSRange> nextRange_;
    Int windowStart_ = -1;
    Int windowEnd_ = -1;
    std::optional<NSRange> window_;
};

bool wrapInMapSpan(cmark_node* node, const std::string& id, Int length, std::uint32_t digest) {
    cmark_node* wrapper = MarkdownTree::newWrapper(mapSpanOpeningTag(id, length, digest), "</span>");
    if (!wrapper) return false;
    if (!cmark_node_insert_before(node, wrapper)) {
        cmark_node_free(wrapper);
        return false;
    }
    cmark_node_unlink(node);
    if (!cmark_node_append_child(wrapper, node)) {
        // Put the node back where it stood and drop the wrapper.
        cmark_node_insert_before(wrapper, node);
        cmark_node_unlink(wrapper);
        cmark_node_free(wrapper);
        return false;
    }
    return true;
}

// What the passes after a parse hold, counted against what they may hold besides the tree
// (MarkdownParse::passBudget) and drawn from the process allowance, which they give back with the
// document's work: the UTF-16 text, the coordinates, the snapshot, each block's projection and
// HTML. Counted when a part is made, at block granularity; past either the document is refused,
// as a parse past its cap is.
class PassMemory {
public:
    explicit PassMemory(std::size_t budget) : left_(budget) {}

    // False once `bytes` more would pass the budget; nothing is held after that.
    bool hold(std::size_t bytes) { return allowance().take(bytes); }
    // The coordinates' memo grows as ranges are asked for; what it gained since the last call.
    bool holdCoordinates(const MarkdownSourceCoordinates& coordinates) {
        const std::size_t now = coordinates.heldBytes();
        const std::size_t gained = now > coordinates_ ? now - coordinates_ : 0;
        coordinates_ = std::max(now, coordinates_);
        return hold(gained);
    }
    // What is left, for a step that counts its own parts (the snapshot).
    MarkdownTree::Allowance allowance() { return MarkdownTree::Allowance(left_, &draw_); }

private:
    std::size_t left_;
    std::size_t coordinates_ = 0;
    MarkdownTree::Draw draw_;
};

std::size_t textBytes(const std::string& text) { return text.capacity(); }
std::size_t textBytes(const std::u16string& text) { return text.capacity() * sizeof(char16_t); }

std::size_t projectionBytes(const MarkdownDOMBlockProjection& projection) {
    std::size_t bytes = projection.segments.capacity() * sizeof(MarkdownDOMProjectionSegment);
    for (const auto& segment : projection.segments) {
        bytes += segment.mapping.boundaries().capacity() * sizeof(MarkdownDOMProjectionBoundary);
    }
    return bytes;
}

// A projected run whose text carries the marker in the tree instead of a wrapper node: a wrapper,
// its node and its two tag texts cost some hundreds of bytes a run, where most runs are a word or
// a line break. The rendered HTML then holds the marker where the span's opening tag goes, and
// the span is put in after rendering, to the byte what the wrapper would have given.
struct MarkedRun {
    cmark_node* node = nullptr;
    std::size_t segment = 0;
    bool softBreak = false;  // made a text of a marker and a line feed, which renders as the break did
};

constexpr char runMarker = '\x01';

// The marker is used only where no text of the document can render it: neither the byte itself
// nor a numeric character reference to it stands in the text.
bool mayRenderRunMarker(std::string_view markdown) {
    if (markdown.find(runMarker) != std::string_view::npos) return true;
    for (std::size_t at = markdown.find("&#"); at != std::string_view::npos; at = markdown.find("&#", at + 2)) {
        std::size_t i = at + 2;
        if (i < markdown.size() && (markdown[i] == 'x' || markdown[i] == 'X')) ++i;
        while (i < markdown.size() && markdown[i] == '0') ++i;
        if (i + 1 < markdown.size() && markdown[i] == '1' && markdown[i + 1] == ';') return true;
    }
    return false;
}

// Whether a wrapper could stand where `node` stands: some containers (a table cell) take no
// custom inline node, and their runs' spans are placed in the HTML by their text instead.
bool canWrap(cmark_node* node, cmark_node* probe) {
    if (!cmark_node_insert_before(node, probe)) return false;
    cmark_node_unlink(probe);
    return true;
}

// Text the highlight pass reads keeps its wrapper, as does code, whose span goes around its tag.
// So does text the parser left ill-formed: the HTML is made well-formed as a whole after rendering,
// and a sequence cut short at the text's end (EF, EF BF) becomes a U+FFFD that begins with those
// very bytes, so that the span, placed by the text, would close inside the character.
bool markRun(cmark_node* node, bool softBreak) {
    if (softBreak) {
        if (!cmark_node_set_type(node, CMARK_NODE_TEXT)) return false;
        if (cmark_node_set_literal(node, "\x01\n")) return true;
        cmark_node_set_type(node, CMARK_NODE_SOFTBREAK);
        return false;
    }
    const std::string_view literal = MarkdownTree::literal(node);
    if (literal.find("==") != std::string_view::npos || !Unicode::isValidUTF8(literal)) return false;
    std::string marked(1, runMarker);
    marked += literal;
    return cmark_node_set_literal(node, marked.c_str()) != 0;
}

// A block's projection with what rendering it needs: where its pending spans and marked runs go.
struct Projected {
    BlockProjection block;
    std::vector<std::size_t> pendingSegments;  // the segment of each pending span
    std::vector<MarkedRun> marked;

    std::size_t heldBytes() const {
        std::size_t bytes = projectionBytes(block.projection) +
                            block.pending.capacity() * sizeof(PendingMapSpan) +
                            pendingSegments.capacity() * sizeof(std::size_t) + marked.capacity() * sizeof(MarkedRun);
        for (const auto& span : block.pending) bytes += textBytes(span.searchText);
        return bytes;
    }
};

// Where the escaped `text` stands in `html` from `at` on, it ends; npos where it does not.
std::size_t escapedEnd(std::string_view html, std::size_t at, std::string_view text) {
    for (const char& c : text) {
        std::string_view expected(&c, 1);
        switch (c) {
            case '&': expected = "&amp;"; break;
            case '<': expected = "&lt;"; break;
            case '>': expected = "&gt;"; break;
            case '"': expected = "&quot;"; break;
            default: break;
        }
        if (html.substr(at, expected.size()) != expected) return std::string_view::npos;
        at += expected.size();
    }
    return at;
}

void appendMapSpanOpeningTag(std::string& out, std::string_view id, Int length, std::uint32_t digest) {
    out += "<span data-lirvex-map=\"";
    out += id;
    out += "\" data-lirvex-map-length=\"";
    out += std::to_string(length);
    out += "\" data-lirvex-map-digest=\"";
    out += std::to_string(digest);
    out += "\">";
}

std::size_t decimalDigits(std::uint64_t value) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The marked runs' spans in place of their markers; none when the markers are not each followed
// by their run's text in order, or when some other marker stands in the HTML.
std::optional<std::string> spliceMarkedRuns(std::string_view html, const Projected& projected) {
    const auto& segments = projected.block.projection.segments;
    static constexpr std::string_view closing = "</span>";
    // The result's exact size, so that it is made once: the tag without its three values, the
    // values, and the closing tag, each in place of a marker.
    const std::size_t tag = mapSpanOpeningTag("", 0, 0).size() - 2;
    std::size_t size = html.size();
    for (const auto& run : projected.marked) {
        const auto& segment = segments[run.segment];
        size += tag + segment.id.size() + decimalDigits(static_cast<std::uint64_t>(segment.domUTF16Length)) +
                decimalDigits(segment.domDigest) + closing.size() - 1;
    }
    std::string out;
    out.reserve(size);
    std::size_t cursor = 0;
    for (const auto& run : projected.marked) {
        const std::size_t marker = html.find(runMarker, cursor);
        if (marker == std::string_view::npos) return std::nullopt;
        std::string_view text = run.softBreak ? std::string_view("\n") : MarkdownTree::literal(run.node);
        if (!run.softBreak) {
            if (text.empty() || text.front() != runMarker) return std::nullopt;
            text.remove_prefix(1);
        }
        const std::size_t end = escapedEnd(html, marker + 1, text);
        if (end == std::string_view::npos) return std::nullopt;
        const auto& segment = segments[run.segment];
        out.append(html.substr(cursor, marker - cursor));
        appendMapSpanOpeningTag(out, segment.id, segment.domUTF16Length, segment.domDigest);
        out.append(html.substr(marker + 1, end - marker - 1));
        out.append(closing);
        cursor = end;
    }
    if (html.find(runMarker, cursor) != std::string_view::npos) return std::nullopt;
    out.append(html.substr(cursor));
    return out;
}

// Gives the marked runs their wrappers after all, as projecting without markers would have.
void wrapMarkedRuns(Projected& projected) {
    auto& segments = projected.block.projection.segments;
    for (const auto& run : projected.marked) {
        if (run.softBreak) {
            cmark_node_set_type(run.node, CMARK_NODE_SOFTBREAK);
        } else if (const std::string_view marked = MarkdownTree::literal(run.node);
                   !marked.empty() && marked.front() == runMarker) {
            const std::string literal(marked.substr(1));
            cmark_node_set_literal(run.node, literal.c_str());
        }
        const auto& segment = segments[run.segment];
        if (wrapInMapSpan(run.node, segment.id, segment.domUTF16Length, segment.domDigest)) continue;
        const auto at = std::lower_bound(projected.pendingSegments.begin(), projected.pendingSegments.end(), run.segment);
        const auto index = at - projected.pendingSegments.begin();
        projected.pendingSegments.insert(at, run.segment);
        const std::u16string text =
            run.softBreak ? std::u16string(u"\n") : Unicode::toUTF16(MarkdownTree::literal(run.node));
        projected.block.pending.insert(projected.block.pending.begin() + index,
                                       PendingMapSpan{segment.id, MarkdownRenderer::escapeHTML(std::u16string_view(text)),
                                                      segment.domUTF16Length, segment.domDigest});
    }
    projected.marked.clear();
}

// The block's projection; with `markRuns`, the runs that can carry the marker carry it.
Projected project(cmark_node* block, const MarkdownSourceCoordinates& coordinates, std::u16string_view source,
                  bool markRuns) {
    Projected result;
    auto& projection = result.block.projection;
    projection.sourceRange = coordinates.range(block).value_or(NSRange{0, 0});
    projection.startLine = std::max(1, cmark_node_get_start_line(block));
    projection.isBlockOnly = true;
    if (projection.sourceRange.length < 1) return result;
    const auto runs = projectionRuns(block);
    if (!runs) return result;
    projection.segments.reserve(runs->size());
    // A node of a wrapper's type, only ever inserted to see whether a wrapper fits.
    std::unique_ptr<cmark_node, void (*)(cmark_node*)> probe(
        markRuns ? cmark_node_new_with_mem(CMARK_NODE_CUSTOM_INLINE, MarkdownTree::ParseArena::nodeAllocator())
                 : nullptr,
        cmark_node_free);
    if (probe) {
        // A marker is part of its text's literal, which the range of an inline node around it may be
        // checked against; such ranges are taken first, as the text was parsed. (After a snapshot
        // every range is known already.)
        MarkdownTree::forEachNode(block, [&](cmark_node* node) {
            if ((cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE &&
                cmark_node_first_child(node)) {
                coordinates.range(node);
            }
        });
    }
    SoftBreakRanges breaks(*runs, coordinates, projection.sourceRange, source);
    const Int blockStart = projection.sourceRange.location;
    const Int limit = std::min(projection.sourceRange.upperBound(), static_cast<Int>(source.size()));
    for (std::size_t index = 0; index < runs->size(); ++index) {
        const Run& run = (*runs)[index];
        if (run.text.empty()) continue;
        std::optional<TextMatch> match;
        if (run.type == "softbreak") {
            const auto range = breaks.at(index);
            if (!range || range->length == 0 || range->upperBound() > static_cast<Int>(source.size())) continue;
            const auto text = source.substr(static_cast<std::size_t>(range->location), static_cast<std::size_t>(range->length));
            if (text == u"\n") {
                match = TextMatch{*range, MarkdownDOMProjectionMapping::identity()};
            } else if (text == u"\r" || text == u"\r\n") {
                match = TextMatch{*range, MarkdownDOMProjectionMapping::verifiedBoundaries({{0, 0}, {1, range->length}})};
            } else {
                continue;
            }
        } else {
            const auto r = coordinates.range(run.node);
            if (!r) continue;
            std::vector<Int> candidates{r->location};
            if (blockStart < r->location && source[static_cast<std::size_t>(r->location - 1)] == u'\\') {
                candidates.insert(candidates.begin(), r->location - 1);
            }
            if ((run.type == "code" || run.type == "code_block") && r->location >= 0 &&
                r->upperBound() <= static_cast<Int>(source.size())) {
                const auto inside = source.substr(static_cast<std::size_t>(r->location), static_cast<std::size_t>(r->length));
                const auto found = inside.find(run.text);
                if (found != std::u16string_view::npos) candidates.push_back(r->location + static_cast<Int>(found));
            }
            std::vector<Int> tried;
            for (const Int candidate : candidates) {
                if (std::find(tried.begin(), tried.end(), candidate) != tried.end()) continue;
                tried.push_back(candidate);
                if ((match = matchDOMText(run.text, source, candidate, limit))) break;
            }
            if (!match) continue;
        }
        MarkdownDOMProjectionSegment segment;
        segment.id = MarkdownDOMProjectionSegment::identifier(projection.segments.size());
        segment.sourceRange = match->range;
        segment.domUTF16Length = static_cast<Int>(run.text.size());
        segment.domDigest = MarkdownDOMProjectionDigest::text(std::u16string_view(run.text));
        segment.mapping = std::move(match->mapping);
        const std::size_t segmentIndex = projection.segments.size();
        const bool marked = probe && (run.type == "text" || run.type == "softbreak") &&
                            canWrap(run.node, probe.get()) && markRun(run.node, run.type == "softbreak");
        if (marked) {
            result.marked.push_back({run.node, segmentIndex, run.type == "softbreak"});
        } else if (run.type == "code_block" ||
                   !wrapInMapSpan(run.node, segment.id, segment.domUTF16Length, segment.domDigest)) {
            result.block.pending.push_back({segment.id, MarkdownRenderer::escapeHTML(std::u16string_view(run.text)),
                                            segment.domUTF16Length, segment.domDigest});
            result.pendingSegments.push_back(segmentIndex);
        }
        projection.segments.push_back(std::move(segment));
    }
    projection.isBlockOnly = projection.segments.empty();
    return result;
}

// What a block step needs of the document it belongs to.
struct DocumentContext {
    std::u16string_view source;
    const MarkdownSourceCoordinates* coordinates = nullptr;  // none for a prefix over the threshold
    std::optional<MarkdownTree::SourceText> highlightSource;  // only while the highlight pass runs
    bool rangesOnly = false;
    cmark_llist* extensions = nullptr;
    bool markRuns = false;  // no text of the document can render the run marker
    PassMemory* memory = nullptr;
};

// Projects, runs the content passes on and renders one top-level block. None when what the block
// holds passes what the passes may still hold, or when its HTML render is stopped for want of
// memory: a block left empty would show the document with a hole in it.
std::optional<std::pair<std::string, MarkdownDOMBlockProjection>> renderBlock(cmark_node* block,
                                                                              DocumentContext& context) {
    Projected projected;
    if (context.rangesOnly) {
        const auto range = context.coordinates ? context.coordinates->range(block) : std::nullopt;
        projected.block.projection.sourceRange = range.value_or(NSRange{0, 0});
        projected.block.projection.startLine = std::max(1, cmark_node_get_start_line(block));
        projected.block.projection.isBlockOnly = true;
    } else {
        projected = project(block, *context.coordinates, context.source, context.markRuns);
    }
    if (!context.memory->hold(projected.heldBytes())) return std::nullopt;
    if (context.coordinates && !context.memory->holdCoordinates(*context.coordinates)) return std::nullopt;
    const unsigned kinds = (context.highlightSource ? PassNodes::highlightTexts : 0u) |
                           (context.coordinates ? PassNodes::flowParagraphs : 0u) | PassNodes::emphases |
                           PassNodes::codeBlocks;
    const auto nodes = PassNodes::gather(block, kinds);
    if (context.highlightSource) MarkdownTree::applyHighlights(nodes.texts, *context.highlightSource);
    if (context.coordinates) {
        MarkdownTree::SourceText flowSource(context.source, *context.coordinates);
        MarkdownTree::wrapResourceFlows(nodes.paragraphs, flowSource);
    }
    MarkdownTree::tagEmphasisLanguage(nodes.emphasisScripts);
    MarkdownTree::normalizeMermaidFences(nodes.codes);
    std::optional<std::string> html = MarkdownTree::renderHTML(block, context.extensions);
    if (!html) return std::nullopt;
    bool rewritten = false;
    if (!projected.marked.empty()) {
        // The spans hold no source positions, so the positions can be rewritten before they go in,
        // while the text is the smaller, unless pending spans are first placed by searching it.
        if (projected.block.pending.empty()) {
            html = MarkdownRenderer::rewriteSourcePositions(*html);
            rewritten = true;
        }
        if (auto spliced = spliceMarkedRuns(*html, projected)) {
            html = std::move(spliced);
        } else {
            wrapMarkedRuns(projected);
            html = MarkdownTree::renderHTML(block, context.extensions);
            if (!html) return std::nullopt;
            rewritten = false;
        }
    }
    // Each step makes a new text, and the one before goes as soon as it is replaced; a step with
    // nothing to change in this block is not taken.
    std::string fragment = std::move(*html);
    html.reset();
    if (!projected.block.pending.empty()) fragment = insertMapSpans(fragment, projected.block.pending);
    if (!rewritten) fragment = MarkdownRenderer::rewriteSourcePositions(fragment);
    if (MarkdownRenderer::resourceFlowAttributes(block)) {
        fragment = MarkdownRenderer::markResourceFlowParagraph(fragment, block);
    }
    if (!nodes.codes.empty()) fragment = MarkdownTree::applyCodeHighlighting(fragment, nodes.codes);
    if (!context.memory->hold(textBytes(fragment))) return std::nullopt;
    return std::pair{std::move(fragment), std::move(projected.block.projection)};
}

bool startsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string mapSpanOpeningTag(std::string_view id, Int length, std::uint32_t digest) {
    std::string tag;
    appendMapSpanOpeningTag(tag, id, length, digest);
    return tag;
}

std::optional<std::pair<std::u16string, Int>> decodeEntity(std::u16string_view source, Int at) {
    if (at < 0 || at >= static_cast<Int>(source.size()) || source[static_cast<std::size_t>(at)] != u'&') {
        return std::nullopt;
    }
    const std::u16string_view window = source.substr(static_cast<std::size_t>(at), 32);
    const auto semicolon = window.find(u';');
    if (semicolon == std::u16string_view::npos) return std::nullopt;
    const std::u16string_view entity = window.substr(0, semicolon + 1);
    const Int end = at + static_cast<Int>(entity.size());
    if (entity == u"&amp;") return std::pair{std::u16string(u"&"), end};
    if (entity == u"&lt;") return std::pair{std::u16string(u"<"), end};
    if (entity == u"&gt;") return std::pair{std::u16string(u">"), end};
    if (entity == u"&quot;") return std::pair{std::u16string(u"\""), end};
    if (entity == u"&apos;") return std::pair{std::u16string(u"'"), end};
    if (!startsWith(entity, u"&#")) return std::nullopt;
    const bool hex = entity.size() > 2 && (entity[2] == u'x' || entity[2] == u'X');
    const std::u16string_view digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
    if (digits.empty()) return std::nullopt;
    std::uint64_t code = 0;
    for (char16_t c : digits) {
        int value = -1;
        if (c >= u'0' && c <= u'9') value = c - u'0';
        else if (hex && c >= u'a' && c <= u'f') value = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F') value = c - u'A' + 10;
        if (value < 0) return std::nullopt;
        code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(value);
        if (code > 0xFFFFFFFFu) return std::nullopt;
    }
    if (code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    std::u16string text;
    if (code >= 0x10000) {
        text.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
        text.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
        text.push_back(static_cast<char16_t>(code));
    }
    return std::pair{std::move(text), end};
}

std::optional<TextMatch> matchDOMText(std::u16string_view literal, std::u16string_view source, Int start, Int limit) {
    const Int n = static_cast<Int>(literal.size());
    limit = std::min(limit, static_cast<Int>(source.size()));
    if (start < 0) return std::nullopt;
    if (start + n <= limit) {
        const std::u16string_view window = source.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(n));
        if (window.find_first_of(u"&\\") == std::u16string_view::npos && window == literal) {
            return TextMatch{{start, n}, MarkdownDOMProjectionMapping::identity()};
        }
    }
    std::vector<MarkdownDOMProjectionBoundary> boundaries{{0, 0}};
    Int i = 0;
    Int j = start;
    bool consumed = false;
    auto unit = [&](Int k) { return source[static_cast<std::size_t>(k)]; };
    while (j < limit && i < n) {
        if (unit(j) == u'\\' && j + 1 < limit && unit(j + 1) == literal[static_cast<std::size_t>(i)]) {
            boundaries.push_back({i + 1, j + 2 - start});
            i += 1;
            j += 2;
            consumed = true;
            continue;
        }
        if (unit(j) == u'&') {
            if (auto entity = decodeEntity(source, j)) {
                const auto& [text, end] = *entity;
                const Int length = static_cast<Int>(text.size());
                if (end <= limit && i + length <= n && literal.substr(static_cast<std::size_t>(i), text.size()) == text) {
                    boundaries.push_back({i + length, end - start});
                    i += length;
                    j = end;
                    consumed = true;
                    continue;
                }
            }
        }
        if (unit(j) != literal[static_cast<std::size_t>(i)]) return std::nullopt;
        boundaries.push_back({i + 1, j + 1 - start});
        ++i;
        ++j;
    }
    if (i < n) return std::nullopt;
    return TextMatch{{start, j - start},
                     consumed ? MarkdownDOMProjectionMapping::verifiedBoundaries(std::move(boundaries))
                              : MarkdownDOMProjectionMapping::identity()};
}

BlockProjection domProjection(cmark_node* block, const MarkdownSourceCoordinates& coordinates,
                              std::u16string_view source) {
    return project(block, coordinates, source, false).block;
}

std::string insertMapSpans(std::string_view html, const std::vector<PendingMapSpan>& spans) {
    if (spans.empty()) return std::string(html);
    // The HTML is searched in UTF-16 units, as the page measures text.
    const std::u16string units = Unicode::toUTF16(html);
    std::u16string out;
    out.reserve(units.size() + 96 * spans.size());
    std::size_t next = 0;
    std::size_t cursor = 0;
    while (cursor < units.size()) {
        if (units[cursor] == u'<') {
            const auto close = units.find(u'>', cursor);
            if (close == std::u16string::npos) {
                out.append(units, cursor, std::u16string::npos);
                break;
            }
            out.append(units, cursor, close + 1 - cursor);
            cursor = close + 1;
            continue;
        }
        std::size_t runEnd = units.find(u'<', cursor);
        if (runEnd == std::u16string::npos) runEnd = units.size();
        const std::u16string_view run(units.data() + cursor, runEnd - cursor);
        std::size_t offset = 0;
        while (next < spans.size()) {
            const auto& span = spans[next];
            const auto found = span.searchText.empty() ? std::u16string_view::npos : run.find(span.searchText, offset);
            if (found == std::u16string_view::npos) break;
            out.append(run.substr(offset, found - offset));
            out += Unicode::toUTF16(mapSpanOpeningTag(span.id, span.domUTF16Length, span.domDigest));
            out.append(span.searchText);
            out += u"</span>";
            offset = found + span.searchText.size();
            ++next;
        }
        out.append(run.substr(offset));
        cursor = runEnd;
    }
    return Unicode::toUTF8(out);
}

namespace {

// The entry points' bodies. Running out of memory anywhere in one leaves it as an exception, and
// every part it made goes with its frames: the tree, what the passes drew, the document so far.
// The entry point then gives the refusal a text past its allowance gets.

MarkdownBlockDocument blockDocument(std::string_view markdown, const std::string& documentID,
                                    std::uint64_t generation, std::uint64_t revision) {
    const MarkdownTree::WorkScope work;
    auto parsed = MarkdownRenderer::parse(markdown);
    if (!parsed) return {};
    PassMemory memory(parsed->passBudget());
    const std::u16string source = Unicode::toUTF16(markdown);
    const MarkdownSourceCoordinates coordinates(markdown);
    if (!memory.hold(textBytes(source)) || !memory.holdCoordinates(coordinates)) return {};
    MarkdownBlockDocument document;
    // Built on the tree as parsed, before any pass changes it.
    document.semanticSnapshot = EditorSemanticSnapshot::build(
        parsed->root(), identityOf(documentID, generation, revision), source, coordinates, memory.allowance());
    if (!document.semanticSnapshot || !memory.holdCoordinates(coordinates)) return {};
    document.outline = document.semanticSnapshot->outline();
    std::size_t outlineBytes = document.outline.capacity() * sizeof(OutlineItem);
    for (const auto& item : document.outline) outlineBytes += textBytes(item.title);
    if (!memory.hold(outlineBytes)) return {};
    DocumentContext context{source, &coordinates, std::nullopt,
                            static_cast<Int>(source.size()) > blockOnlyThreshold, parsed->extensions(),
                            !mayRenderRunMarker(markdown), &memory};
    if (MarkdownRenderer::containsHighlightMarker(markdown)) context.highlightSource.emplace(source, coordinates);
    for (cmark_node* block = cmark_node_first_child(parsed->root()); block; block = cmark_node_next(block)) {
        auto rendered = renderBlock(block, context);
        if (!rendered || !memory.holdCoordinates(coordinates) ||
            !memory.hold(sizeof(std::string) + sizeof(MarkdownDOMBlockProjection))) {
            return {};
        }
        document.blocks.push_back(std::move(rendered->first));
        document.domProjections.push_back(std::move(rendered->second));
    }
    return document;
}

MarkdownBlockDocumentPrefix blockPrefixDocument(std::string_view markdown, Int minimumSourceLines,
                                                Int maximumBlocks, Int maximumHTMLUTF8Bytes) {
    minimumSourceLines = std::max<Int>(minimumSourceLines, 1);
    maximumBlocks = std::max<Int>(maximumBlocks, 1);
    maximumHTMLUTF8Bytes = std::max<Int>(maximumHTMLUTF8Bytes, 1);
    MarkdownBlockDocumentPrefix prefix;
    const auto t0 = std::chrono::steady_clock::now();
    const MarkdownTree::WorkScope work;
    auto parsed = MarkdownRenderer::parse(markdown);
    if (!parsed) return prefix;
    const auto t1 = std::chrono::steady_clock::now();
    prefix.parseNanoseconds = nanosecondsSince(t0, t1);
    const auto t2 = std::chrono::steady_clock::now();
    PassMemory memory(parsed->passBudget());
    const std::u16string source = Unicode::toUTF16(markdown);
    const bool overThreshold = static_cast<Int>(source.size()) > blockOnlyThreshold;
    const bool highlights = MarkdownRenderer::containsHighlightMarker(markdown);
    // Over the threshold the blocks get no coordinates; the highlight pass makes its own when needed.
    std::optional<MarkdownSourceCoordinates> coordinates;
    if (!overThreshold || highlights) coordinates.emplace(markdown);
    if (!memory.hold(textBytes(source)) || (coordinates && !memory.holdCoordinates(*coordinates))) return {};
    // The whole document comes after the first screen with its snapshot, whose lines are the one
    // part of it that can grow far faster than the text. They are weighed here, on the whole tree,
    // so that a text the whole document's render refuses is refused before any of it is shown,
    // rather than shown in part and then failed.
    if (!memory.hold(MarkdownTree::snapshotLinesBytes(parsed->root(), markdown))) return {};
    // Marking a block first asks the ranges of its inline containers, which without a snapshot the
    // passes would ask later; the highlight pass changes texts some of those ranges are checked
    // against, so with it the runs keep their wrappers and every range is asked when it was.
    DocumentContext context{source, overThreshold ? nullptr : &*coordinates, std::nullopt, overThreshold,
                            parsed->extensions(), !highlights && !mayRenderRunMarker(markdown), &memory};
    if (highlights) context.highlightSource.emplace(source, *coordinates);
    Int highestEndLine = 0;
    Int bytes = 0;
    for (cmark_node* block = cmark_node_first_child(parsed->root()); block; block = cmark_node_next(block)) {
        auto rendered = renderBlock(block, context);
        if (!rendered || (coordinates && !memory.holdCoordinates(*coordinates)) ||
            !memory.hold(sizeof(std::string) + sizeof(MarkdownDOMBlockProjection))) {
            return {};
        }
        auto& [fragment, projection] = *rendered;
        bytes += static_cast<Int>(fragment.size());
        prefix.document.blocks.push_back(std::move(fragment));
        prefix.document.domProjections.push_back(std::move(projection));
        const Int endLine = cmark_node_get_end_line(block);
        if (!cmark_node_next(block)) {
            prefix.hasMoreBlocks = false;
            break;
        }
        highestEndLine = std::max(highestEndLine, endLine);
        if (static_cast<Int>(prefix.document.blocks.size()) >= maximumBlocks || highestEndLine >= minimumSourceLines ||
            bytes >= maximumHTMLUTF8Bytes) {
            prefix.hasMoreBlocks = true;
            break;
        }
    }
    prefix.blockGenerationNanoseconds = nanosecondsSince(t2, std::chrono::steady_clock::now());
    return prefix;
}

std::optional<EditorSemanticSnapshot> snapshotOf(std::string_view markdown, const std::string& documentID,
                                                 std::uint64_t generation, std::uint64_t revision,
                                                 const std::function<bool()>& shouldCancel) {
    const MarkdownTree::WorkScope work;
    auto parsed = MarkdownRenderer::parse(markdown);
    if (!parsed) return std::nullopt;
    if (shouldCancel && shouldCancel()) return std::nullopt;
    PassMemory memory(parsed->passBudget());
    const std::u16string source = Unicode::toUTF16(markdown);
    const MarkdownSourceCoordinates coordinates(markdown);
    if (!memory.hold(textBytes(source)) || !memory.holdCoordinates(coordinates)) return std::nullopt;
    return EditorSemanticSnapshot::build(parsed->root(), identityOf(documentID, generation, revision), source,
                                         coordinates, memory.allowance());
}

}  // namespace

MarkdownBlockDocument renderBlockDocument(std::string_view markdown, const std::string& documentID,
                                          std::uint64_t generation, std::uint64_t revision) {
    try {
        return blockDocument(markdown, documentID, generation, revision);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

MarkdownBlockDocumentPrefix renderBlockPrefixDocument(std::string_view markdown, const std::string&, std::uint64_t,
                                                      std::uint64_t, Int minimumSourceLines, Int maximumBlocks,
                                                      Int maximumHTMLUTF8Bytes) {
    try {
        return blockPrefixDocument(markdown, minimumSourceLines, maximumBlocks, maximumHTMLUTF8Bytes);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::optional<EditorSemanticSnapshot> semanticSnapshot(std::string_view markdown, const std::string& documentID,
                                                       std::uint64_t generation, std::uint64_t revision,
                                                       const std::function<bool()>& shouldCancel) {
    try {
        return snapshotOf(markdown, documentID, generation, revision, shouldCancel);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::vector<MarkdownSemanticRange> semanticRanges(std::string_view markdown) {
    try {
        const auto snapshot = snapshotOf(markdown, "", 0, 0, nullptr);
        return snapshot ? snapshot->ranges() : std::vector<MarkdownSemanticRange>{};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace lirvex::MarkdownBlockRendering
