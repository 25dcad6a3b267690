#pragma once

// Pipe tables and the image groups of resource paragraphs, as the semantic snapshot holds them.

#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

enum class MarkdownTableAlignment { none, left, center, right };

template <>
struct RawValueTable<MarkdownTableAlignment> {
    static constexpr std::array<std::pair<MarkdownTableAlignment, std::string_view>, 4> cases{{
        {MarkdownTableAlignment::none, "none"},
        {MarkdownTableAlignment::left, "left"},
        {MarkdownTableAlignment::center, "center"},
        {MarkdownTableAlignment::right, "right"},
    }};
};

// The parser's column alignment character: 'l', 'c', 'r'; anything else is no alignment.
constexpr MarkdownTableAlignment tableAlignment(char parserAlignment) {
    switch (parserAlignment) {
        case 'l': return MarkdownTableAlignment::left;
        case 'c': return MarkdownTableAlignment::center;
        case 'r': return MarkdownTableAlignment::right;
        default: return MarkdownTableAlignment::none;
    }
}

struct MarkdownSemanticTableCell {
    NSRange range;  // the content without the spaces and tabs around it

    friend bool operator==(const MarkdownSemanticTableCell&, const MarkdownSemanticTableCell&) = default;
};

struct MarkdownSemanticTableRow {
    NSRange range;
    bool isHeader = false;
    std::vector<MarkdownSemanticTableCell> cells;  // one per column

    friend bool operator==(const MarkdownSemanticTableRow&, const MarkdownSemanticTableRow&) = default;
};

struct MarkdownSemanticTable {
    NSRange range;
    NSRange delimiterRange;  // the row of dashes and colons under the header
    std::vector<MarkdownTableAlignment> alignments;
    std::vector<MarkdownSemanticTableRow> rows;  // header first, then the body rows

    friend bool operator==(const MarkdownSemanticTable&, const MarkdownSemanticTable&) = default;
};

// The images of one resource group; a group without images has none.
struct MarkdownSemanticImageGroup {
    NSRange range;  // the whole resource group, attachments included
    std::vector<MarkdownSemanticImage> images;

    friend bool operator==(const MarkdownSemanticImageGroup&, const MarkdownSemanticImageGroup&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::MarkdownTableAlignment> {
    // The one value here that hashes its raw text rather than its case position.
    std::size_t operator()(lirvex::MarkdownTableAlignment a) const {
        return std::hash<std::string_view>{}(lirvex::rawValue(a));
    }
};

template <>
struct std::hash<lirvex::MarkdownSemanticTableCell> {
    std::size_t operator()(const lirvex::MarkdownSemanticTableCell& c) const {
        return lirvex::ValueHasher().add(c.range).value();
    }
};

template <>
struct std::hash<lirvex::MarkdownSemanticTableRow> {
    std::size_t operator()(const lirvex::MarkdownSemanticTableRow& r) const {
        return lirvex::ValueHasher().add(r.range).add(r.isHeader).add(r.cells).value();
    }
};

template <>
struct std::hash<lirvex::MarkdownSemanticTable> {
    std::size_t operator()(const lirvex::MarkdownSemanticTable& t) const {
        lirvex::ValueHasher hasher;
        hasher.add(t.range).add(t.delimiterRange).add(t.alignments.size());
        for (auto alignment : t.alignments) hasher.add(std::hash<lirvex::MarkdownTableAlignment>{}(alignment));
        return hasher.add(t.rows).value();
    }
};

template <>
struct std::hash<lirvex::MarkdownSemanticImage> {
    std::size_t operator()(const lirvex::MarkdownSemanticImage& i) const {
        return lirvex::ValueHasher()
            .add(i.range)
            .add(i.destination)
            .add(i.alternativeText)
            .add(i.title)
            .add(i.outerLinkDestination)
            .value();
    }
};

template <>
struct std::hash<lirvex::MarkdownSemanticImageGroup> {
    std::size_t operator()(const lirvex::MarkdownSemanticImageGroup& g) const {
        return lirvex::ValueHasher().add(g.range).add(g.images).value();
    }
};
