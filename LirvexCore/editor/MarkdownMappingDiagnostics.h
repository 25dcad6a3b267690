#pragma once

// How well the parser's reported positions mapped onto the source, and the identity of a
// snapshot's source mapping built from it.

#include "LirvexCore/editor/MarkdownParserConfiguration.h"
#include "LirvexCore/editor/ValueHashing.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lirvex {

// A parser node whose reported position failed verification against the source.
struct MarkdownRejectedSourcePosition {
    std::string nodeType;  // the parser's type name; empty when it reports none
    std::int64_t startLine = 0;
    std::int64_t startColumn = 0;  // 1-based, in bytes of UTF-8
    std::int64_t endLine = 0;
    std::int64_t endColumn = 0;

    friend bool operator==(const MarkdownRejectedSourcePosition& a, const MarkdownRejectedSourcePosition& b) {
        return detail::sameText(a.nodeType, b.nodeType) && a.startLine == b.startLine &&
               a.startColumn == b.startColumn && a.endLine == b.endLine && a.endColumn == b.endColumn;
    }
};

struct MarkdownMappingDiagnostics {
    std::int64_t positionedNodeCount = 0;
    std::int64_t verifiedNodeCount = 0;
    std::vector<MarkdownRejectedSourcePosition> rejectedPositions;  // in walk order

    std::int64_t rejectedNodeCount() const { return static_cast<std::int64_t>(rejectedPositions.size()); }
    bool isComplete() const { return positionedNodeCount == verifiedNodeCount && rejectedPositions.empty(); }

    friend bool operator==(const MarkdownMappingDiagnostics&, const MarkdownMappingDiagnostics&) = default;
};

// Equal mapping identities mean the same text, parser settings, mapping scheme and outcome.
struct EditorSemanticMappingIdentity {
    EditorSemanticSnapshotIdentity semanticIdentity;
    std::int64_t utf16Length = 0;
    std::int64_t schemaVersion = 0;
    MarkdownMappingDiagnostics diagnostics;

    friend bool operator==(const EditorSemanticMappingIdentity&, const EditorSemanticMappingIdentity&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::MarkdownRejectedSourcePosition> {
    std::size_t operator()(const lirvex::MarkdownRejectedSourcePosition& p) const {
        return lirvex::ValueHasher()
            .add(p.nodeType)
            .add(p.startLine)
            .add(p.startColumn)
            .add(p.endLine)
            .add(p.endColumn)
            .value();
    }
};

template <>
struct std::hash<lirvex::MarkdownMappingDiagnostics> {
    std::size_t operator()(const lirvex::MarkdownMappingDiagnostics& d) const {
        return lirvex::ValueHasher()
            .add(d.positionedNodeCount)
            .add(d.verifiedNodeCount)
            .add(d.rejectedPositions)
            .value();
    }
};

template <>
struct std::hash<lirvex::EditorSemanticMappingIdentity> {
    std::size_t operator()(const lirvex::EditorSemanticMappingIdentity& m) const {
        return lirvex::ValueHasher()
            .add(m.semanticIdentity)
            .add(m.utf16Length)
            .add(m.schemaVersion)
            .add(m.diagnostics)
            .value();
    }
};
