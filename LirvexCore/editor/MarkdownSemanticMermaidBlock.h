#pragma once

// Closed Mermaid fences of a parse, with the seeds the page needs to map a diagram's source lines
// back onto the Markdown.

#include "LirvexCore/editor/MarkdownSemanticBlock.h"
#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

struct MarkdownMermaidSourceLineSeed {
    NSRange relativeContentRange;  // counted from the start of the block's range; (0, 0) when outside
    std::vector<MarkdownSemanticBlockKind> blockKinds;
    std::optional<std::string> leadingMarker;  // the container prefix of the line, when inside the block

    friend bool operator==(const MarkdownMermaidSourceLineSeed& a, const MarkdownMermaidSourceLineSeed& b) {
        return a.relativeContentRange == b.relativeContentRange && a.blockKinds == b.blockKinds &&
               detail::sameText(a.leadingMarker, b.leadingMarker);
    }
};

struct MarkdownMermaidSourceGeometrySeed {
    std::string displaySource;  // the block's whole source, fences and container prefixes included
    std::vector<MarkdownMermaidSourceLineSeed> lines;

    friend bool operator==(const MarkdownMermaidSourceGeometrySeed& a, const MarkdownMermaidSourceGeometrySeed& b) {
        return detail::sameText(a.displaySource, b.displaySource) && a.lines == b.lines;
    }
};

struct MarkdownSemanticMermaidBlock {
    NSRange range;         // the whole fenced block
    NSRange contentRange;  // from the line after the opening fence to the closing fence's line
    std::string literal;   // the content as the parser gives it
    std::int64_t startLine = 0;
    std::int64_t endLine = 0;
    std::optional<MarkdownMermaidSourceGeometrySeed> sourceGeometrySeed;

    friend bool operator==(const MarkdownSemanticMermaidBlock& a, const MarkdownSemanticMermaidBlock& b) {
        return a.range == b.range && a.contentRange == b.contentRange && detail::sameText(a.literal, b.literal) &&
               a.startLine == b.startLine && a.endLine == b.endLine && a.sourceGeometrySeed == b.sourceGeometrySeed;
    }
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::MarkdownMermaidSourceLineSeed> {
    std::size_t operator()(const lirvex::MarkdownMermaidSourceLineSeed& s) const {
        return lirvex::ValueHasher().add(s.relativeContentRange).add(s.blockKinds).add(s.leadingMarker).value();
    }
};

template <>
struct std::hash<lirvex::MarkdownMermaidSourceGeometrySeed> {
    std::size_t operator()(const lirvex::MarkdownMermaidSourceGeometrySeed& s) const {
        return lirvex::ValueHasher().add(s.displaySource).add(s.lines).value();
    }
};

template <>
struct std::hash<lirvex::MarkdownSemanticMermaidBlock> {
    std::size_t operator()(const lirvex::MarkdownSemanticMermaidBlock& b) const {
        return lirvex::ValueHasher()
            .add(b.range)
            .add(b.contentRange)
            .add(b.literal)
            .add(b.startLine)
            .add(b.endLine)
            .add(b.sourceGeometrySeed)
            .value();
    }
};
