/*
 * Reads tables and resource groups (images and local attachments) out of a parsed cmark-gfm tree,
 * with every range taken from coordinates_ and checked against source_. A table keeps only rows
 * whose cell count matches its column count, and only tables that start with a header row followed
 * by a delimiter line inside the table. A resource group is read from a paragraph classified as a
 * whole, or failing that, from lineResourceClassifications, which joins consecutive lines that
 * hold nothing but images and links. An item with no range drops its whole group.
 */
#include "LirvexCore/markdown/MarkdownSnapshotCollections.h"

#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/markdown/MarkdownSourceCoordinates.h"
#include "LirvexCore/markdown/MarkdownTree.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <optional>

namespace lirvex {
namespace {

using Int = std::int64_t;
using MarkdownTree::literal;
using MarkdownTree::url;

using MarkdownTree::forEachNode;
using MarkdownTree::typeName;

// An empty title counts as none.
std::optional<std::string> nonEmptyTitle(cmark_node* node) {
    const char* title = cmark_node_get_title(node);
    if (!title || !*title) return std::nullopt;
    return std::string(title);
}

}  // namespace

// A table is skipped if it has no range, no columns or no alignments.
std::vector<MarkdownSemanticTable> MarkdownSnapshotCollections::collectTables(cmark_node* root) const {
    std::vector<MarkdownSemanticTable> tables;
    forEachNode(root, [&](cmark_node* table) {
        if (typeName(table) != "table") return;
        const auto R = coordinates_.range(table);
        if (!R) return;
        const auto columns = cmark_gfm_extensions_get_table_columns(table);
        const std::uint8_t* alignmentBytes = cmark_gfm_extensions_get_table_alignments(table);
        if (columns == 0 || !alignmentBytes) return;
        MarkdownSemanticTable result;
        result.range = *R;
        for (std::uint16_t i = 0; i < columns; ++i) {
            result.alignments.push_back(tableAlignment(static_cast<char>(alignmentBytes[i])));
        }
        std::optional<Int> headerLine;
        for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
            const auto rowRange = coordinates_.range(row);
            if (!rowRange) continue;
            MarkdownSemanticTableRow entry{*rowRange, false, {}};
            for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
                const auto cellRange = coordinates_.range(cell);
                if (!cellRange) continue;
                Int start = cellRange->location;
                Int end = cellRange->upperBound();
                // Each cell is trimmed of spaces and tabs: a cell "  a " at [10,14) becomes
                // [12,13).
                auto blank = [&](Int i) { return source_[static_cast<std::size_t>(i)] == u' ' || source_[static_cast<std::size_t>(i)] == u'\t'; };
                while (start < end && blank(start)) ++start;
                while (end > start && blank(end - 1)) --end;
                // An all-blank cell becomes an empty range at its end instead of at its start.
                if (start == end) start = end = cellRange->upperBound();
                entry.cells.push_back({NSRange{start, end - start}});
            }
            // A row whose cell count differs from the column count, perhaps because a cell had no
            // range, is dropped entirely.
            if (entry.cells.size() != columns) continue;
            if (cmark_gfm_extensions_get_table_row_is_header(row) != 0) {
                entry.isHeader = true;
                // When several rows are headers, the last one's line wins; the delimiter is read
                // from the line after it.
                headerLine = coordinates_.line(rowRange->location);
            }
            result.rows.push_back(std::move(entry));
        }
        if (result.rows.empty() || !result.rows.front().isHeader || !headerLine) return;
        const auto D = coordinates_.lineRange(*headerLine + 1);
        // The line after the header must lie inside the table's range, or the table is dropped.
        if (!D || D->location < R->location || D->upperBound() > R->upperBound()) return;
        result.delimiterRange = *D;
        tables.push_back(std::move(result));
    });
    return tables;
}

MarkdownSnapshotResources MarkdownSnapshotCollections::collectResources(cmark_node* root) const {
    MarkdownSnapshotResources result;
    forEachNode(root, [&](cmark_node* paragraph) {
        if (typeName(paragraph) != "paragraph") return;
        std::vector<MarkdownResourceNodeClassification> classifications;
        if (auto whole = MarkdownResourceNodeClassification::classify(paragraph)) {
            classifications.push_back(std::move(*whole));
        } else {
            classifications = lineResourceClassifications(paragraph);
        }
        for (const auto& classification : classifications) {
            std::vector<MarkdownSemanticResourceItem> items;
            std::vector<Int> lines;
            bool complete = true;
            for (const auto& item : classification.items) {
                cmark_node* node = std::holds_alternative<MarkdownResourceNodeClassification::ImageNode>(item)
                                       ? std::get<MarkdownResourceNodeClassification::ImageNode>(item).source
                                       : std::get<MarkdownResourceNodeClassification::Attachment>(item).node;
                const auto range = coordinates_.range(node);
                // One item without a range drops the whole classification, so a group never covers
                // only part of its line.
                if (!range) {
                    complete = false;
                    break;
                }
                if (const auto* image = std::get_if<MarkdownResourceNodeClassification::ImageNode>(&item)) {
                    MarkdownSemanticImage entry{*range, std::string(url(image->image)), plainText(image->image),
                                                nonEmptyTitle(image->image), std::nullopt};
                    if (image->outerLink && !url(image->outerLink).empty()) {
                        entry.outerLinkDestination = std::string(url(image->outerLink));
                    }
                    items.push_back(MarkdownSemanticResourceItem::image(std::move(entry)));
                } else {
                    items.push_back(MarkdownSemanticResourceItem::attachment(
                        {*range, std::string(url(node)), plainText(node), nonEmptyTitle(node)}));
                }
                const auto line = coordinates_.line(range->location);
                // Falls back to the parser's start line, clamped to at least 1, when the
                // coordinates cannot map the offset.
                lines.push_back(line ? *line : std::max<Int>(1, cmark_node_get_start_line(node)));
            }
            if (!complete || items.empty()) continue;
            MarkdownSemanticResourceGroup group;
            const Int start = items.front().range().location;
            // The group spans from the first item's start to the last item's end, in
            // classification order; consecutive repeats are removed from sourceLines, so items on
            // one line list it once.
            group.range = NSRange{start, items.back().range().upperBound() - start};
            for (Int line : lines) {
                if (group.sourceLines.empty() || group.sourceLines.back() != line) group.sourceLines.push_back(line);
            }
            MarkdownSemanticImageGroup images{group.range, {}};
            for (const auto& item : items) {
                if (const auto* image = std::get_if<MarkdownSemanticImage>(&item.value)) {
                    images.images.push_back(*image);
                } else {
                    result.attachments.push_back(std::get<MarkdownSemanticAttachment>(item.value));
                }
            }
            group.items = std::move(items);
            result.resourceGroups.push_back(std::move(group));
            if (!images.images.empty()) result.imageGroups.push_back(std::move(images));
        }
    });
    return result;
}

// The candidates are images, links wrapping exactly one image, and links to local targets: not
// empty, not '#', not mailto:, and either unparseable, without a scheme, or using the file scheme.
// A line qualifies when its candidates, sorted by start, lie inside its content with only
// whitespace before, between and after them.
std::vector<MarkdownResourceNodeClassification> MarkdownSnapshotCollections::lineResourceClassifications(
    cmark_node* paragraph) const {
    struct Candidate {
        MarkdownResourceNodeClassification::Item item;
        NSRange range;
    };
    std::map<Int, std::vector<Candidate>> byLine;
    for (cmark_node* child = cmark_node_first_child(paragraph); child; child = cmark_node_next(child)) {
        // An optional rather than a default-constructed variant: clang 14 wrongly deems the
        // variant of these nested structs not default-constructible.
        std::optional<MarkdownResourceNodeClassification::Item> item;
        cmark_node* source = child;
        const std::string_view type = typeName(child);
        if (type == "image") {
            item = MarkdownResourceNodeClassification::ImageNode{child, child, nullptr};
        } else if (type == "link") {
            cmark_node* first = cmark_node_first_child(child);
            if (typeName(first) == "image" && !cmark_node_next(first)) {
                item = MarkdownResourceNodeClassification::ImageNode{child, first, child};
            } else {
                const std::string_view destination = url(child);
                if (destination.empty() || destination.front() == '#' || destination.starts_with("mailto:")) continue;
                const auto parsed = URL::parse(destination);
                if (parsed && !parsed->scheme.empty() && parsed->scheme != "file") continue;
                item = MarkdownResourceNodeClassification::Attachment{child};
            }
        } else {
            continue;
        }
        const auto range = coordinates_.range(source);
        if (!range || range->location < 0) continue;
        const auto line = coordinates_.line(range->location);
        if (!line) continue;
        // The range used is the link's own, including when it wraps an image, since source is
        // never reassigned.
        byLine[*line].push_back({*item, *range});
    }
    auto whiteSpaceOnly = [&](Int from, Int to) {
        for (Int i = from; i < to; ++i) {
            if (!u_isUWhiteSpace(source_[static_cast<std::size_t>(i)])) return false;
        }
        return true;
    };
    std::vector<MarkdownResourceNodeClassification> result;
    Int previousLine = -1;
    for (auto& [line, candidates] : byLine) {
        const auto content = coordinates_.lineRange(line);
        if (!content) continue;
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.range.location < b.range.location; });
        Int c = content->location;
        bool qualifies = true;
        for (const auto& candidate : candidates) {
            if (candidate.range.location < c || candidate.range.upperBound() > content->upperBound() ||
                !whiteSpaceOnly(c, candidate.range.location)) {
                qualifies = false;
                break;
            }
            c = candidate.range.upperBound();
        }
        if (!qualifies || !whiteSpaceOnly(c, content->upperBound())) continue;
        if (result.empty() || line != previousLine + 1) result.emplace_back();
        for (auto& candidate : candidates) result.back().items.push_back(candidate.item);
        previousLine = line;
    }
    return result;
}

// Joins the text and code literals of the node's descendants, each break becoming one space, so
// the alt text of ![a `b`](u) gives "ab". The node itself is skipped.
std::string MarkdownSnapshotCollections::plainText(cmark_node* node) {
    std::string text;
    forEachNode(node, [&](cmark_node* descendant) {
        if (descendant == node) return;
        const std::string_view type = typeName(descendant);
        if (type == "text" || type == "code") {
            text += literal(descendant);
        } else if (type == "softbreak" || type == "linebreak") {
            text += ' ';
        }
    });
    return text;
}

}  // namespace lirvex
