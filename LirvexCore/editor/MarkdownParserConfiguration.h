#pragma once

// The parser settings a semantic description was made with, and the key a snapshot is built for
// and installed under. A snapshot made under another parser library, extension set or mapping
// scheme fails the identity comparison.

#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lirvex {

struct MarkdownParserConfiguration {
    std::int64_t schemaVersion = 0;       // version of the semantic mapping scheme
    std::string libraryVersion;           // the parser library's version text as it reports it
    std::vector<std::string> extensions;  // in attachment order

    friend bool operator==(const MarkdownParserConfiguration& a, const MarkdownParserConfiguration& b) {
        return a.schemaVersion == b.schemaVersion && detail::sameText(a.libraryVersion, b.libraryVersion) &&
               sameTexts(a.extensions, b.extensions);
    }
};

struct EditorSemanticSnapshotIdentity {
    std::string documentID;
    std::uint64_t generation = 0;  // the editor's document generation the text is current under
    std::uint64_t revision = 0;    // the revision of the source text
    MarkdownParserConfiguration parserConfiguration;

    friend bool operator==(const EditorSemanticSnapshotIdentity& a, const EditorSemanticSnapshotIdentity& b) {
        return detail::sameText(a.documentID, b.documentID) && a.generation == b.generation &&
               a.revision == b.revision && a.parserConfiguration == b.parserConfiguration;
    }
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::MarkdownParserConfiguration> {
    std::size_t operator()(const lirvex::MarkdownParserConfiguration& c) const {
        return lirvex::ValueHasher().add(c.schemaVersion).add(c.libraryVersion).add(c.extensions).value();
    }
};

template <>
struct std::hash<lirvex::EditorSemanticSnapshotIdentity> {
    std::size_t operator()(const lirvex::EditorSemanticSnapshotIdentity& i) const {
        return lirvex::ValueHasher()
            .add(i.documentID)
            .add(i.generation)
            .add(i.revision)
            .add(i.parserConfiguration)
            .value();
    }
};
