#pragma once

// The blocks of one parse and the description of every source line, as the semantic snapshot
// holds them. Plain values: positions are UTF-16 offsets into the Markdown source, lines 1-based.

#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/NSRange.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace lirvex {

// The kind of one block; only a heading carries a payload, its level.
struct MarkdownSemanticBlockKind {
    enum class Case {
        paragraph,
        heading,
        blockQuote,
        list,
        listItem,
        codeBlock,
        htmlBlock,
        thematicBreak,
        table,
        tableHeader,
        tableRow,
        tableCell,
        footnoteDefinition,
    };

    Case kind = Case::paragraph;
    std::int64_t headingLevel = 0;  // 1 to 6 for a heading, 0 for every other case

    static MarkdownSemanticBlockKind heading(std::int64_t level) { return {Case::heading, level}; }
    static MarkdownSemanticBlockKind of(Case kind) { return {kind, 0}; }

    friend bool operator==(const MarkdownSemanticBlockKind&, const MarkdownSemanticBlockKind&) = default;
};

struct MarkdownSemanticBlock {
    MarkdownSemanticBlockKind kind;
    NSRange range;
    std::int64_t startLine = 0;
    std::int64_t endLine = 0;  // inclusive

    friend bool operator==(const MarkdownSemanticBlock&, const MarkdownSemanticBlock&) = default;
};

struct MarkdownSemanticLine {
    // What surrounds a run of empty lines; every line of the run carries the same value.
    struct SeparatorContext {
        std::optional<std::int64_t> previousHeadingLevel;
        std::optional<std::int64_t> nextHeadingLevel;
        std::vector<MarkdownSemanticBlockKind> previousBlockKinds;
        std::vector<MarkdownSemanticBlockKind> nextBlockKinds;
        std::int64_t lineCount = 0;

        friend bool operator==(const SeparatorContext&, const SeparatorContext&) = default;
    };

    std::int64_t number = 0;
    NSRange contentRange;  // without the line break
    std::vector<MarkdownSemanticBlockKind> blockKinds;
    std::optional<NSRange> leadingMarkerRange;
    std::optional<SeparatorContext> separatorContext;  // only on the lines of a run of empty lines

    friend bool operator==(const MarkdownSemanticLine&, const MarkdownSemanticLine&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::MarkdownSemanticBlockKind> {
    std::size_t operator()(const lirvex::MarkdownSemanticBlockKind& k) const {
        lirvex::ValueHasher hasher;
        hasher.add(k.kind);
        if (k.kind == lirvex::MarkdownSemanticBlockKind::Case::heading) hasher.add(k.headingLevel);
        return hasher.value();
    }
};

template <>
struct std::hash<lirvex::MarkdownSemanticBlock> {
    std::size_t operator()(const lirvex::MarkdownSemanticBlock& b) const {
        return lirvex::ValueHasher().add(b.kind).add(b.range).add(b.startLine).add(b.endLine).value();
    }
};

template <>
struct std::hash<lirvex::MarkdownSemanticLine::SeparatorContext> {
    std::size_t operator()(const lirvex::MarkdownSemanticLine::SeparatorContext& c) const {
        return lirvex::ValueHasher()
            .add(c.previousHeadingLevel)
            .add(c.nextHeadingLevel)
            .add(c.previousBlockKinds)
            .add(c.nextBlockKinds)
            .add(c.lineCount)
            .value();
    }
};

template <>
struct std::hash<lirvex::MarkdownSemanticLine> {
    std::size_t operator()(const lirvex::MarkdownSemanticLine& l) const {
        return lirvex::ValueHasher()
            .add(l.number)
            .add(l.contentRange)
            .add(l.blockKinds)
            .add(l.leadingMarkerRange)
            .add(l.separatorContext)
            .value();
    }
};
