#pragma once

// Read-only reference material: Markdown turned into its plain reading text, with the permissions
// that go with each way of rendering Markdown.

#include <string>
#include <string_view>

namespace lirvex {

enum class MarkdownRenderProfile { document, referenceReadOnly };

// Every permission is the document's alone.
inline bool allowsRawHTML(MarkdownRenderProfile profile) { return profile == MarkdownRenderProfile::document; }
inline bool allowsWriteBack(MarkdownRenderProfile profile) { return profile == MarkdownRenderProfile::document; }
inline bool allowsSubresources(MarkdownRenderProfile profile) { return profile == MarkdownRenderProfile::document; }
inline bool allowsTaskMutation(MarkdownRenderProfile profile) { return profile == MarkdownRenderProfile::document; }

struct ReferenceMarkdownContent {
    std::string text;
    MarkdownRenderProfile profile = MarkdownRenderProfile::referenceReadOnly;

    friend bool operator==(const ReferenceMarkdownContent&, const ReferenceMarkdownContent&) = default;
};

namespace ReferenceMarkdownRenderer {

// The text content in document order without the Markdown syntax: soft line breaks become spaces,
// hard ones line feeds, and blocks are separated by an empty line; raw HTML is left out. The input
// comes back unchanged when it cannot be parsed. The result is always read-only reference
// material, whatever profile is passed.
ReferenceMarkdownContent render(std::string_view markdown, MarkdownRenderProfile profile);

}  // namespace ReferenceMarkdownRenderer
}  // namespace lirvex
