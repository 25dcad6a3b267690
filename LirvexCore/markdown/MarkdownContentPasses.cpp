// The content passes: highlighted text, resource flows and the attributes of resource-only
// paragraphs, and the language of emphasis. Each adds markup as custom inline nodes wrapped around
// existing inline nodes, so the text of the rendered HTML stays the same (the highlight markers
// alone are dropped).

#include "LirvexCore/markdown/MarkdownRenderer.h"

#include "LirvexCore/markdown/MarkdownResourceNodeClassification.h"
#include "LirvexCore/markdown/MarkdownTree.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

namespace lirvex {
namespace {

bool isWhiteSpace(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t unit) { return u_isUWhiteSpace(unit) != 0; });
}

// Unlinks and frees nodes a failed edit had already inserted, leaving the tree as it was.
void discard(const std::vector<cmark_node*>& nodes) {
    for (cmark_node* node : nodes) {
        cmark_node_unlink(node);
        cmark_node_free(node);
    }
}

// Replaces a text node by its pieces, the highlighted ones wrapped in `<mark>`. Either every piece
// goes in and the text node goes away, or the tree stays as it was.
void splitHighlights(cmark_node* target, std::u16string_view literal, const std::vector<NSRange>& pairs) {
    std::vector<cmark_node*> inserted;
    auto insert = [&](cmark_node* node) {
        if (node && cmark_node_insert_before(target, node)) {
            inserted.push_back(node);
            return true;
        }
        if (node) cmark_node_free(node);
        return false;
    };
    auto piece = [&](std::size_t from, std::size_t to) {
        return Unicode::toUTF8(literal.substr(from, to - from));
    };
    std::size_t cursor = 0;
    for (const auto& pair : pairs) {
        const auto location = static_cast<std::size_t>(pair.location);
        const auto end = static_cast<std::size_t>(pair.upperBound());
        if (location > cursor && !insert(MarkdownTree::newText(piece(cursor, location)))) return discard(inserted);
        cmark_node* mark = MarkdownTree::newWrapper("<mark>", "</mark>");
        cmark_node* inner = MarkdownTree::newText(piece(location + 2, end - 2));
        if (!mark || !inner || !cmark_node_append_child(mark, inner)) {
            if (inner) cmark_node_free(inner);
            if (mark) cmark_node_free(mark);
            return discard(inserted);
        }
        if (!insert(mark)) return discard(inserted);
        cursor = end;
    }
    if (cursor < literal.size() && !insert(MarkdownTree::newText(piece(cursor, literal.size())))) {
        return discard(inserted);
    }
    cmark_node_unlink(target);
    cmark_node_free(target);
}

struct Candidate {
    cmark_node* node = nullptr;
    NSRange range;
    std::int64_t line = 0;
    bool isImage = false;
};

// The direct children of a paragraph that may stand in a resource flow, in order, without their
// positions yet.
std::vector<Candidate> candidateNodes(cmark_node* paragraph) {
    std::vector<Candidate> candidates;
    for (cmark_node* child = cmark_node_first_child(paragraph); child; child = cmark_node_next(child)) {
        if (MarkdownTree::isType(child, CMARK_NODE_IMAGE)) {
            candidates.push_back({child, {}, 0, true});
        } else if (MarkdownTree::isType(child, CMARK_NODE_LINK)) {
            if (MarkdownResourceNodeClassification::wrappedImage(child)) {
                candidates.push_back({child, {}, 0, true});
            } else if (MarkdownResourceNodeClassification::isLocalDestination(MarkdownTree::url(child))) {
                candidates.push_back({child, {}, 0, false});
            }
        }
    }
    return candidates;
}

// Whether a line holds nothing but its candidates (sorted by location) and white space.
bool lineQualifies(std::int64_t line, const std::vector<Candidate>& candidates, MarkdownTree::SourceText& source) {
    const auto content = source.coordinates().lineRange(line);
    if (!content || content->location < 0 || content->length < 0) return false;
    const std::u16string_view text = source.text();
    const std::int64_t end = content->upperBound();
    if (end > static_cast<std::int64_t>(text.size())) return false;
    auto blank = [&](std::int64_t from, std::int64_t to) {
        return isWhiteSpace(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    };
    std::int64_t cursor = content->location;
    for (const auto& candidate : candidates) {
        if (candidate.range.location < cursor || candidate.range.upperBound() > end) return false;
        if (!blank(cursor, candidate.range.location)) return false;
        cursor = candidate.range.upperBound();
    }
    return blank(cursor, end);
}

void wrapGroup(const std::vector<const Candidate*>& group) {
    const auto images = std::count_if(group.begin(), group.end(), [](const Candidate* c) { return c->isImage; });
    const std::string onEnter = "<span class=\"lirvex-resource-flow\" data-lirvex-resource-count=\"" +
                                std::to_string(group.size()) + "\" data-lirvex-image-count=\"" +
                                std::to_string(images) + "\">";
    cmark_node* span = MarkdownTree::newWrapper(onEnter, "</span>");
    if (!span) return;
    cmark_node* first = group.front()->node;
    if (!cmark_node_insert_before(first, span)) {
        cmark_node_free(span);
        return;
    }
    MarkdownTree::moveSiblings(first, group.back()->node, span);
}

void wrapParagraphFlows(cmark_node* paragraph, MarkdownTree::SourceText& source) {
    auto candidates = candidateNodes(paragraph);
    if (candidates.empty()) return;
    const auto& coordinates = source.coordinates();
    std::map<std::int64_t, std::vector<Candidate>> byLine;
    for (auto& candidate : candidates) {
        const auto range = coordinates.range(candidate.node);
        if (!range || range->location < 0) continue;
        const auto line = coordinates.line(range->location);
        if (!line) continue;
        candidate.range = *range;
        candidate.line = *line;
        byLine[*line].push_back(candidate);
    }
    std::vector<std::vector<const Candidate*>> groups;
    std::int64_t previous = 0;
    for (auto& [line, onLine] : byLine) {
        std::stable_sort(onLine.begin(), onLine.end(),
                         [](const Candidate& a, const Candidate& b) { return a.range.location < b.range.location; });
        if (!lineQualifies(line, onLine, source)) continue;
        if (groups.empty() || line != previous + 1) groups.emplace_back();
        for (const auto& candidate : onLine) groups.back().push_back(&candidate);
        previous = line;
    }
    for (const auto& group : groups) wrapGroup(group);
}

std::string resourceAttributes(const MarkdownResourceNodeClassification& classification) {
    return "class=\"lirvex-resource-flow\" data-lirvex-resource-count=\"" + std::to_string(classification.items.size()) +
           "\" data-lirvex-image-count=\"" + std::to_string(classification.imageCount()) + "\"";
}

// Kana and Han seen below an emphasis.
struct Scripts {
    bool kana = false;
    bool han = false;

    void add(std::string_view text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(text.size());
        for (std::int32_t at = 0; at < length && !kana;) {
            UChar32 c = 0;
            U8_NEXT(bytes, at, length, c);
            if (c < 0x3040) continue;
            if (c <= 0x30FF) {
                kana = true;
            } else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
                       (c >= 0x20000 && c <= 0x2FA1F)) {
                han = true;
            }
        }
    }
    void add(const Scripts& other) {
        kana = kana || other.kana;
        han = han || other.han;
    }
    std::optional<std::string> language() const {
        if (kana) return "ja";
        if (han) return "zh";
        return std::nullopt;
    }
};

}  // namespace

namespace MarkdownTree {

void applyHighlights(cmark_node* block, SourceText& source) {
    std::vector<std::pair<cmark_node*, std::u16string>> targets;
    forEachNode(block, [&](cmark_node* node) {
        if (!isType(node, CMARK_NODE_TEXT)) return;
        const std::string_view text = literal(node);
        if (text.find("==") == std::string_view::npos || MarkdownRenderer::isInsideCode(node)) return;
        std::u16string units = Unicode::toUTF16(text);
        if (MarkdownRenderer::highlightPairs(units).empty()) return;
        // Text the parser changed (backslash escapes, entities) has no place in the source to
        // stand for, and is left alone.
        const auto range = source.coordinates().range(node);
        if (!range || range->location < 0) return;
        const std::u16string_view all = source.text();
        if (range->upperBound() > static_cast<std::int64_t>(all.size())) return;
        if (all.substr(static_cast<std::size_t>(range->location), static_cast<std::size_t>(range->length)) != units) {
            return;
        }
        targets.emplace_back(node, std::move(units));
    });
    for (const auto& [node, units] : targets) splitHighlights(node, units, MarkdownRenderer::highlightPairs(units));
}

void wrapResourceFlows(cmark_node* block, SourceText& source) {
    std::vector<cmark_node*> paragraphs;
    forEachBlock(block, [&](cmark_node* node) {
        if (isType(node, CMARK_NODE_PARAGRAPH) && !MarkdownResourceNodeClassification::classify(node)) {
            paragraphs.push_back(node);
        }
    });
    for (cmark_node* paragraph : paragraphs) wrapParagraphFlows(paragraph, source);
}

}  // namespace MarkdownTree

bool MarkdownRenderer::containsHighlightMarker(std::string_view markdown) {
    return markdown.find("==") != std::string_view::npos;
}

std::vector<NSRange> MarkdownRenderer::highlightPairs(std::u16string_view text) {
    std::vector<NSRange> pairs;
    if (text.size() < 5) return pairs;
    auto marker = [&](std::size_t from) {
        for (std::size_t i = from; i + 1 < text.size(); ++i) {
            if (text[i] == u'=' && text[i + 1] == u'=') return i;
        }
        return std::u16string_view::npos;
    };
    for (std::size_t from = 0;;) {
        const std::size_t i = marker(from);
        if (i == std::u16string_view::npos) break;
        const std::size_t j = marker(i + 2);
        // An empty pair (four signs in a row) ends the scan; what was found stands.
        if (j == std::u16string_view::npos || j == i + 2) break;
        pairs.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(j + 2 - i)});
        from = j + 2;
    }
    return pairs;
}

bool MarkdownRenderer::isInsideCode(cmark_node* node) {
    for (cmark_node* ancestor = node ? cmark_node_parent(node) : nullptr; ancestor; ancestor = cmark_node_parent(ancestor)) {
        const auto type = cmark_node_get_type(ancestor);
        if (type == CMARK_NODE_CODE || type == CMARK_NODE_CODE_BLOCK) return true;
    }
    return false;
}

void MarkdownRenderer::applyHighlights(cmark_node* block, std::u16string_view source,
                                       const MarkdownSourceCoordinates& coordinates) {
    MarkdownTree::SourceText text(source, coordinates);
    MarkdownTree::applyHighlights(block, text);
}

void MarkdownRenderer::wrapResourceFlows(cmark_node* block, std::u16string_view source,
                                         const MarkdownSourceCoordinates& coordinates) {
    MarkdownTree::SourceText text(source, coordinates);
    MarkdownTree::wrapResourceFlows(block, text);
}

std::optional<std::string> MarkdownRenderer::resourceFlowAttributes(cmark_node* node) {
    const auto classification = MarkdownResourceNodeClassification::classify(node);
    if (!classification) return std::nullopt;
    return resourceAttributes(*classification);
}

std::string MarkdownRenderer::markResourceFlowParagraph(std::string_view html, cmark_node* block) {
    const auto attributes = resourceFlowAttributes(block);
    std::string out(html);
    if (!attributes) return out;
    if (const auto at = out.find("<p "); at != std::string::npos) {
        out.insert(at + 3, *attributes + " ");
    } else if (const auto bare = out.find("<p>"); bare != std::string::npos) {
        out.replace(bare, 3, "<p " + *attributes + ">");
    }
    return out;
}

std::vector<MarkdownResourceParagraphEntry> MarkdownRenderer::resourceParagraphEntries(cmark_node* root) {
    std::vector<MarkdownResourceParagraphEntry> entries;
    for (cmark_node* child = root ? cmark_node_first_child(root) : nullptr; child; child = cmark_node_next(child)) {
        if (!MarkdownTree::isType(child, CMARK_NODE_PARAGRAPH)) continue;
        if (auto attributes = resourceFlowAttributes(child)) {
            entries.push_back({std::max(1, cmark_node_get_start_line(child)), std::move(*attributes)});
        }
    }
    return entries;
}

std::string MarkdownRenderer::markResourceFlowParagraphs(std::string_view html,
                                                         const std::vector<MarkdownResourceParagraphEntry>& entries) {
    if (entries.empty()) return std::string(html);
    // The first `<p data-line="L"` of each entry's line, found in one scan; an insertion creates no
    // new such tag, so this equals searching for each entry in turn.
    static constexpr std::string_view tag = "<p data-line=\"";
    std::unordered_map<std::int64_t, std::size_t> wanted;
    for (const auto& entry : entries) wanted.emplace(entry.line, std::string_view::npos);
    std::size_t unresolved = wanted.size();
    for (std::size_t at = html.find(tag); at != std::string_view::npos && unresolved > 0; at = html.find(tag, at + 1)) {
        std::size_t cursor = at + tag.size();
        std::int64_t line = 0;
        const std::size_t digits = cursor;
        while (cursor < html.size() && html[cursor] >= '0' && html[cursor] <= '9' && cursor - digits < 18) {
            line = line * 10 + (html[cursor] - '0');
            ++cursor;
        }
        if (cursor == digits || cursor >= html.size() || html[cursor] != '"') continue;
        // A leading zero would make another text than the entry's; such a tag is not the entry's.
        if (html[digits] == '0') continue;
        const auto found = wanted.find(line);
        if (found != wanted.end() && found->second == std::string_view::npos) {
            found->second = at;
            --unresolved;
        }
    }
    std::vector<std::pair<std::size_t, const std::string*>> insertions;
    for (const auto& entry : entries) {
        auto found = wanted.find(entry.line);
        if (found->second == std::string_view::npos) continue;
        insertions.emplace_back(found->second, &entry.attributes);
        found->second = std::string_view::npos;  // a second entry for the same line finds nothing new
    }
    std::sort(insertions.begin(), insertions.end());
    std::string out;
    out.reserve(html.size() + 128 * insertions.size());
    std::size_t copied = 0;
    for (const auto& [at, attributes] : insertions) {
        out.append(html.substr(copied, at + 3 - copied));
        out.append(*attributes);
        out.push_back(' ');
        copied = at + 3;
    }
    out.append(html.substr(copied));
    return out;
}

std::optional<std::string> MarkdownRenderer::emphasisLanguage(cmark_node* emphasis) {
    Scripts scripts;
    MarkdownTree::forEachNode(emphasis, [&](cmark_node* node) {
        if (const char* literal = cmark_node_get_literal(node)) scripts.add(literal);
    });
    return scripts.language();
}

void MarkdownRenderer::tagEmphasisLanguage(cmark_node* node) {
    // One walk: each emphasis's scripts are those of its own literals plus those of the emphasis
    // nested in it, passed up when that one is left, so nesting costs nothing extra.
    std::vector<std::pair<cmark_node*, Scripts>> emphases;
    std::vector<std::size_t> open;
    cmark_iter* iter = cmark_iter_new(node);
    if (!iter) return;
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* current = cmark_iter_get_node(iter);
        const bool isEmphasis = MarkdownTree::isType(current, CMARK_NODE_EMPH);
        if (event == CMARK_EVENT_ENTER) {
            if (isEmphasis) {
                emphases.emplace_back(current, Scripts{});
                open.push_back(emphases.size() - 1);
            } else if (!open.empty()) {
                if (const char* literal = cmark_node_get_literal(current)) emphases[open.back()].second.add(literal);
            }
        } else if (event == CMARK_EVENT_EXIT && isEmphasis && !open.empty() && emphases[open.back()].first == current) {
            const Scripts done = emphases[open.back()].second;
            open.pop_back();
            if (!open.empty()) emphases[open.back()].second.add(done);
        }
    }
    cmark_iter_free(iter);
    for (const auto& [emphasis, scripts] : emphases) {
        const auto language = scripts.language();
        if (!language) continue;
        cmark_node* tagged = MarkdownTree::newWrapper("<em lang=\"" + *language + "\">", "</em>");
        if (!tagged) continue;
        if (!cmark_node_insert_before(emphasis, tagged)) {
            cmark_node_free(tagged);
            continue;
        }
        if (cmark_node* first = cmark_node_first_child(emphasis)) {
            MarkdownTree::moveSiblings(first, cmark_node_last_child(emphasis), tagged);
        }
        cmark_node_unlink(emphasis);
        cmark_node_free(emphasis);
    }
}

}  // namespace lirvex
