// The content passes: highlighted text, resource flows and the attributes of resource-only
// paragraphs, and the language of emphasis. Each adds markup as custom inline nodes wrapped around
// existing inline nodes, so the text of the rendered HTML stays the same (the highlight markers
// alone are dropped).

#include "LirvexCore/markdown/MarkdownRenderer.h"

#include "LirvexCore/markdown/MarkdownResourceNodeClassification.h"
#include "LirvexCore/markdown/MarkdownTree.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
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
        std::string text;
        MarkdownTree::appendUTF8(text, literal.substr(from, to - from), false);
        return text;
    };
    std::size_t cursor = 0;
    for (const auto& pair : pairs) {
        const auto location = static_cast<std::size_t>(pair.location);
        const auto end = static_cast<std::size_t>(pair.upperBound());
        if (location > cursor && !insert(MarkdownTree::newText(piece(cursor, location)))) return discard(inserted);
        // The texts are made before the nodes, so that running out of memory leaves no node
        // outside the tree.
        const std::string innerText = piece(location + 2, end - 2);
        // Owned until it is in the tree: making the text after it may run out of memory.
        MarkdownTree::NewNode mark(MarkdownTree::newWrapper("<mark>", "</mark>"), cmark_node_free);
        cmark_node* inner = mark ? MarkdownTree::newText(innerText) : nullptr;
        if (!mark || !inner || !cmark_node_append_child(mark.get(), inner)) {
            if (inner) cmark_node_free(inner);
            return discard(inserted);
        }
        if (!insert(mark.release())) return discard(inserted);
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

}  // namespace

namespace MarkdownTree {

PassNodes PassNodes::gather(cmark_node* root, unsigned kinds) {
    PassNodes nodes;
    auto block = [&](cmark_node* node) {
        const auto type = cmark_node_get_type(node);
        if (type == CMARK_NODE_CODE_BLOCK && (kinds & codeBlocks)) {
            nodes.codes.push_back(node);
        } else if (type == CMARK_NODE_PARAGRAPH && (kinds & flowParagraphs) &&
                   !MarkdownResourceNodeClassification::classify(node)) {
            nodes.paragraphs.push_back(node);
        }
    };
    if (!(kinds & (highlightTexts | emphases))) {
        forEachBlock(root, block);
        return nodes;
    }
    const Iterator iter = iterate(root);
    if (!iter) return nodes;
    // Each emphasis's scripts are those of its own literals plus those of the emphasis nested in
    // it, passed up when that one is left, so nesting costs nothing extra.
    std::vector<std::size_t> open;
    CodeAncestry ancestry;
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        const auto type = cmark_node_get_type(node);
        const bool insideCode = event == CMARK_EVENT_ENTER && ancestry.enterIsInsideCode(node);
        if (type == CMARK_NODE_EMPH && (kinds & emphases)) {
            if (event == CMARK_EVENT_ENTER) {
                nodes.emphasisScripts.emplace_back(node, Scripts{});
                open.push_back(nodes.emphasisScripts.size() - 1);
            } else if (!open.empty()) {
                const Scripts done = nodes.emphasisScripts[open.back()].second;
                open.pop_back();
                if (!open.empty()) nodes.emphasisScripts[open.back()].second.add(done);
            }
            continue;
        }
        if (event != CMARK_EVENT_ENTER) continue;
        if ((type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK) {
            block(node);
            continue;
        }
        // Reading a literal copies it out of the parser's buffer, so only where a pass needs it.
        const bool highlightable = type == CMARK_NODE_TEXT && (kinds & highlightTexts);
        if (open.empty() && !highlightable) continue;
        const char* text = cmark_node_get_literal(node);
        if (!text) continue;
        if (!open.empty()) nodes.emphasisScripts[open.back()].second.add(text);
        if (highlightable && std::strstr(text, "==") && !insideCode) {
            nodes.texts.push_back(node);
        }
    }
    return nodes;
}

void applyHighlights(const std::vector<cmark_node*>& texts, SourceText& source) {
    std::vector<std::pair<cmark_node*, std::u16string>> targets;
    for (cmark_node* node : texts) {
        std::u16string units = Unicode::toUTF16(literal(node));
        if (MarkdownRenderer::highlightPairs(units).empty()) continue;
        // Text the parser changed (backslash escapes, entities) has no place in the source to
        // stand for, and is left alone.
        const auto range = source.coordinates().range(node);
        if (!range || range->location < 0) continue;
        const std::u16string_view all = source.text();
        if (range->upperBound() > static_cast<std::int64_t>(all.size())) continue;
        if (all.substr(static_cast<std::size_t>(range->location), static_cast<std::size_t>(range->length)) != units) {
            continue;
        }
        targets.emplace_back(node, std::move(units));
    }
    for (const auto& [node, units] : targets) splitHighlights(node, units, MarkdownRenderer::highlightPairs(units));
}

void wrapResourceFlows(const std::vector<cmark_node*>& paragraphs, SourceText& source) {
    for (cmark_node* paragraph : paragraphs) wrapParagraphFlows(paragraph, source);
}

void tagEmphasisLanguage(const std::vector<std::pair<cmark_node*, Scripts>>& emphases) {
    for (const auto& [emphasis, scripts] : emphases) {
        const auto language = scripts.language();
        if (!language) continue;
        cmark_node* tagged = newWrapper("<em lang=\"" + *language + "\">", "</em>");
        if (!tagged) continue;
        if (!cmark_node_insert_before(emphasis, tagged)) {
            cmark_node_free(tagged);
            continue;
        }
        if (cmark_node* first = cmark_node_first_child(emphasis)) {
            moveSiblings(first, cmark_node_last_child(emphasis), tagged);
        }
        cmark_node_unlink(emphasis);
        cmark_node_free(emphasis);
    }
}

}  // namespace MarkdownTree

bool MarkdownRenderer::containsHighlightMarker(std::string_view markdown) {
    return markdown.find("==") != std::string_view::npos;
}

std::vector<NSRange> MarkdownRenderer::highlightPairs(std::u16string_view text) {
    std::vector<NSRange> pairs;
    if (text.size() < 5) return pairs;
    constexpr std::size_t none = std::u16string_view::npos;
    // The next run of two or more signs at or after `from`, as [start, end). Scans resume at the
    // end of a run, so a run is always seen whole.
    struct Run {
        std::size_t start = none, end = none;
        std::size_t length() const { return end - start; }
    };
    auto nextRun = [&](std::size_t from) {
        for (std::size_t i = from; i + 1 < text.size(); ++i) {
            if (text[i] != u'=' || text[i + 1] != u'=') continue;
            std::size_t end = i + 2;
            while (end < text.size() && text[end] == u'=') ++end;
            return Run{i, end};
        }
        return Run{};
    };
    auto space = [](char16_t unit) { return u_isUWhiteSpace(unit) != 0; };
    // Letters and digits of writing that puts spaces between words. Chinese and Japanese run their
    // words together, so a mark there sits between two ideographs and must still count.
    auto wordCharacter = [](UChar32 c) {
        if (!u_isalnum(c)) return false;
        const auto lineBreak = u_getIntPropertyValue(c, UCHAR_LINE_BREAK);
        return lineBreak != U_LB_IDEOGRAPHIC && lineBreak != U_LB_CONDITIONAL_JAPANESE_STARTER;
    };
    auto wordBefore = [&](std::size_t at) {
        if (at == 0) return false;
        UChar32 c = 0;
        U16_PREV(text.data(), 0, at, c);
        return wordCharacter(c);
    };
    auto wordAt = [&](std::size_t at) {
        if (at >= text.size()) return false;
        UChar32 c = 0;
        U16_NEXT(text.data(), at, text.size(), c);
        return wordCharacter(c);
    };
    // A marker is exactly two signs: prose and code write "==" and "===" as operators, quoted or
    // between operands, and only markers that hug the marked text from outside a word count, as
    // with strikethrough's tildes and emphasis. A run of four or more, the empty pair, ends the
    // scan; what was found stands.
    auto opener = [&](std::size_t from) {
        for (Run run = nextRun(from); run.start != none; run = nextRun(run.end)) {
            if (run.length() >= 4) break;
            if (run.length() == 2 && run.end < text.size() && !space(text[run.end]) && !wordBefore(run.start)) {
                return run.start;
            }
        }
        return none;
    };
    auto closer = [&](std::size_t from) {
        for (Run run = nextRun(from); run.start != none; run = nextRun(run.end)) {
            if (run.length() == 2 && !space(text[run.start - 1]) && !wordAt(run.end)) return run.start;
        }
        return none;
    };
    for (std::size_t from = 0;;) {
        const std::size_t i = opener(from);
        if (i == none) break;
        const std::size_t j = closer(i + 2);
        if (j == none) break;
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
    using MarkdownTree::PassNodes;
    MarkdownTree::applyHighlights(PassNodes::gather(block, PassNodes::highlightTexts).texts, text);
}

void MarkdownRenderer::wrapResourceFlows(cmark_node* block, std::u16string_view source,
                                         const MarkdownSourceCoordinates& coordinates) {
    MarkdownTree::SourceText text(source, coordinates);
    using MarkdownTree::PassNodes;
    MarkdownTree::wrapResourceFlows(PassNodes::gather(block, PassNodes::flowParagraphs).paragraphs, text);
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
    std::string out(html);
    MarkdownTree::applyEdits(out, MarkdownTree::resourceParagraphEdits(html, entries));
    return out;
}

std::vector<MarkdownTree::HTMLEdit> MarkdownTree::resourceParagraphEdits(
    std::string_view html, const std::vector<MarkdownResourceParagraphEntry>& entries) {
    std::vector<HTMLEdit> edits;
    if (entries.empty()) return edits;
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
    for (const auto& entry : entries) {
        auto found = wanted.find(entry.line);
        if (found->second == std::string_view::npos) continue;
        edits.push_back({found->second + 3, 0, entry.attributes, " "});
        found->second = std::string_view::npos;  // a second entry for the same line finds nothing new
    }
    std::sort(edits.begin(), edits.end(), [](const HTMLEdit& a, const HTMLEdit& b) { return a.at < b.at; });
    return edits;
}

std::optional<std::string> MarkdownRenderer::emphasisLanguage(cmark_node* emphasis) {
    MarkdownTree::Scripts scripts;
    MarkdownTree::forEachNode(emphasis, [&](cmark_node* node) {
        if (const char* literal = cmark_node_get_literal(node)) scripts.add(literal);
    });
    return scripts.language();
}

void MarkdownRenderer::tagEmphasisLanguage(cmark_node* node) {
    using MarkdownTree::PassNodes;
    MarkdownTree::tagEmphasisLanguage(PassNodes::gather(node, PassNodes::emphases).emphasisScripts);
}

}  // namespace lirvex
