#include "LirvexCore/markdown/MarkdownBlockDocument.h"

#include "LirvexCore/editor/MarkdownFenceLanguage.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/markdown/MarkdownRenderer.h"
#include "LirvexCore/markdown/MarkdownSourceCoordinates.h"
#include "LirvexCore/markdown/MarkdownTree.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>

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

std::optional<NSRange> softBreakRange(std::size_t index, const std::vector<Run>& runs, NSRange block,
                                      std::u16string_view source, const MarkdownSourceCoordinates& coordinates) {
    Int start = block.location;
    Int end = block.upperBound();
    for (std::size_t i = index; i-- > 0;) {
        if (runs[i].type == "softbreak") continue;
        if (const auto r = coordinates.range(runs[i].node)) {
            start = std::max(block.location, r->upperBound());
            break;
        }
    }
    for (std::size_t i = index + 1; i < runs.size(); ++i) {
        if (runs[i].type == "softbreak") continue;
        if (const auto r = coordinates.range(runs[i].node)) {
            end = std::min(block.upperBound(), r->location);
            break;
        }
    }
    if (start < 0 || start >= end || end > static_cast<Int>(source.size())) return std::nullopt;
    std::optional<NSRange> found;
    for (Int i = start; i < end; ++i) {
        const char16_t c = source[static_cast<std::size_t>(i)];
        if (c != u'\n' && c != u'\r') continue;
        if (found) return std::nullopt;
        const Int length = c == u'\r' && i + 1 < end && source[static_cast<std::size_t>(i + 1)] == u'\n' ? 2 : 1;
        found = NSRange{i, length};
        i += length - 1;
    }
    return found;
}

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

// What a block step needs of the document it belongs to.
struct DocumentContext {
    std::u16string_view source;
    const MarkdownSourceCoordinates* coordinates = nullptr;  // none for a prefix over the threshold
    std::optional<MarkdownTree::SourceText> highlightSource;  // only while the highlight pass runs
    bool rangesOnly = false;
    cmark_llist* extensions = nullptr;
};

// Projects, runs the content passes on and renders one top-level block. The fragment is empty when
// the library gives no HTML, so fragments and projections stay aligned block for block.
std::pair<std::string, MarkdownDOMBlockProjection> renderBlock(cmark_node* block, DocumentContext& context) {
    BlockProjection projected;
    if (context.rangesOnly) {
        const auto range = context.coordinates ? context.coordinates->range(block) : std::nullopt;
        projected.projection.sourceRange = range.value_or(NSRange{0, 0});
        projected.projection.startLine = std::max(1, cmark_node_get_start_line(block));
        projected.projection.isBlockOnly = true;
    } else {
        projected = domProjection(block, *context.coordinates, context.source);
    }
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
    std::string fragment;
    if (const auto html = MarkdownTree::renderHTML(block, context.extensions)) {
        fragment = insertMapSpans(*html, projected.pending);
        fragment = MarkdownRenderer::rewriteSourcePositions(fragment);
        fragment = MarkdownRenderer::markResourceFlowParagraph(fragment, block);
        fragment = MarkdownTree::applyCodeHighlighting(fragment, nodes.codes);
    }
    return {std::move(fragment), std::move(projected.projection)};
}

bool startsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string mapSpanOpeningTag(std::string_view id, Int length, std::uint32_t digest) {
    std::string tag = "<span data-lirvex-map=\"";
    tag += id;
    tag += "\" data-lirvex-map-length=\"";
    tag += std::to_string(length);
    tag += "\" data-lirvex-map-digest=\"";
    tag += std::to_string(digest);
    tag += "\">";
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
    BlockProjection result;
    auto& projection = result.projection;
    projection.sourceRange = coordinates.range(block).value_or(NSRange{0, 0});
    projection.startLine = std::max(1, cmark_node_get_start_line(block));
    projection.isBlockOnly = true;
    if (projection.sourceRange.length < 1) return result;
    const auto runs = projectionRuns(block);
    if (!runs) return result;
    const Int blockStart = projection.sourceRange.location;
    const Int limit = std::min(projection.sourceRange.upperBound(), static_cast<Int>(source.size()));
    for (std::size_t index = 0; index < runs->size(); ++index) {
        const Run& run = (*runs)[index];
        if (run.text.empty()) continue;
        std::optional<TextMatch> match;
        if (run.type == "softbreak") {
            const auto range = softBreakRange(index, *runs, projection.sourceRange, source, coordinates);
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
        PendingMapSpan pending{segment.id, MarkdownRenderer::escapeHTML(std::u16string_view(run.text)),
                               segment.domUTF16Length, segment.domDigest};
        if (run.type == "code_block" ||
            !wrapInMapSpan(run.node, segment.id, segment.domUTF16Length, segment.domDigest)) {
            result.pending.push_back(std::move(pending));
        }
        projection.segments.push_back(std::move(segment));
    }
    projection.isBlockOnly = projection.segments.empty();
    return result;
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

MarkdownBlockDocument renderBlockDocument(std::string_view markdown, const std::string& documentID,
                                          std::uint64_t generation, std::uint64_t revision) {
    MarkdownBlockDocument document;
    auto parsed = MarkdownRenderer::parse(markdown);
    if (!parsed) return document;
    const std::u16string source = Unicode::toUTF16(markdown);
    const MarkdownSourceCoordinates coordinates(markdown);
    // Built on the tree as parsed, before any pass changes it.
    document.semanticSnapshot =
        EditorSemanticSnapshot::build(parsed->root(), identityOf(documentID, generation, revision), source, coordinates);
    document.outline = document.semanticSnapshot->outline();
    DocumentContext context{source, &coordinates, std::nullopt,
                            static_cast<Int>(source.size()) > blockOnlyThreshold, parsed->extensions()};
    if (MarkdownRenderer::containsHighlightMarker(markdown)) context.highlightSource.emplace(source, coordinates);
    for (cmark_node* block = cmark_node_first_child(parsed->root()); block; block = cmark_node_next(block)) {
        auto [fragment, projection] = renderBlock(block, context);
        document.blocks.push_back(std::move(fragment));
        document.domProjections.push_back(std::move(projection));
    }
    return document;
}

MarkdownBlockDocumentPrefix renderBlockPrefixDocument(std::string_view markdown, const std::string&, std::uint64_t,
                                                      std::uint64_t, Int minimumSourceLines, Int maximumBlocks,
                                                      Int maximumHTMLUTF8Bytes) {
    minimumSourceLines = std::max<Int>(minimumSourceLines, 1);
    maximumBlocks = std::max<Int>(maximumBlocks, 1);
    maximumHTMLUTF8Bytes = std::max<Int>(maximumHTMLUTF8Bytes, 1);
    MarkdownBlockDocumentPrefix prefix;
    const auto t0 = std::chrono::steady_clock::now();
    auto parsed = MarkdownRenderer::parse(markdown);
    if (!parsed) return prefix;
    const auto t1 = std::chrono::steady_clock::now();
    prefix.parseNanoseconds = nanosecondsSince(t0, t1);
    const auto t2 = std::chrono::steady_clock::now();
    const std::u16string source = Unicode::toUTF16(markdown);
    const bool overThreshold = static_cast<Int>(source.size()) > blockOnlyThreshold;
    const bool highlights = MarkdownRenderer::containsHighlightMarker(markdown);
    // Over the threshold the blocks get no coordinates; the highlight pass makes its own when needed.
    std::optional<MarkdownSourceCoordinates> coordinates;
    if (!overThreshold || highlights) coordinates.emplace(markdown);
    DocumentContext context{source, overThreshold ? nullptr : &*coordinates, std::nullopt, overThreshold,
                            parsed->extensions()};
    if (highlights) context.highlightSource.emplace(source, *coordinates);
    Int highestEndLine = 0;
    Int bytes = 0;
    for (cmark_node* block = cmark_node_first_child(parsed->root()); block; block = cmark_node_next(block)) {
        auto [fragment, projection] = renderBlock(block, context);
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

std::optional<EditorSemanticSnapshot> semanticSnapshot(std::string_view markdown, const std::string& documentID,
                                                       std::uint64_t generation, std::uint64_t revision,
                                                       const std::function<bool()>& shouldCancel) {
    auto parsed = MarkdownRenderer::parse(markdown);
    if (!parsed) return std::nullopt;
    if (shouldCancel && shouldCancel()) return std::nullopt;
    const std::u16string source = Unicode::toUTF16(markdown);
    const MarkdownSourceCoordinates coordinates(markdown);
    return EditorSemanticSnapshot::build(parsed->root(), identityOf(documentID, generation, revision), source,
                                         coordinates);
}

std::vector<MarkdownSemanticRange> semanticRanges(std::string_view markdown) {
    const auto snapshot = semanticSnapshot(markdown, "", 0, 0, nullptr);
    return snapshot ? snapshot->ranges() : std::vector<MarkdownSemanticRange>{};
}

}  // namespace lirvex::MarkdownBlockRendering
