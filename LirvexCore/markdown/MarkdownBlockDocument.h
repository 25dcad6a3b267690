#pragma once

// The reading page's view of a document: the HTML of every top-level block, each with the DOM
// projection that maps its displayed text back onto the source, the outline and the semantic
// snapshot; and the text-mapping steps that make the projections.

#include "LirvexCore/editor/MarkdownDOMProjection.h"
#include "LirvexCore/markdown/EditorSemanticSnapshot.h"
#include "LirvexCore/markdown/MarkdownOutline.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct cmark_node;

namespace lirvex {

class MarkdownSourceCoordinates;

struct MarkdownBlockDocument {
    std::vector<std::string> blocks;  // entry i of both lists belongs to the i-th top-level block
    std::vector<MarkdownDOMBlockProjection> domProjections;
    std::vector<OutlineItem> outline;
    std::optional<EditorSemanticSnapshot> semanticSnapshot;  // none in a prefix or when the parse fails
};

struct MarkdownBlockDocumentPrefix {
    MarkdownBlockDocument document;
    bool hasMoreBlocks = false;  // a limit stopped rendering while blocks remained
    std::uint64_t parseNanoseconds = 0;
    std::uint64_t blockGenerationNanoseconds = 0;
};

namespace MarkdownBlockRendering {

// Above this many UTF-16 units a text's blocks are projected by their ranges only.
inline constexpr std::int64_t blockOnlyThreshold = 524288;

MarkdownBlockDocument renderBlockDocument(std::string_view markdown, const std::string& documentID,
                                          std::uint64_t generation, std::uint64_t revision);
// The first blocks, up to whichever limit is reached first; each limit is at least 1, and the
// block that reaches it is included. None when the text is refused, as by the whole document's
// render: the parse, or the whole document's snapshot lines (MarkdownTree::snapshotLinesBytes) with
// what the first blocks hold. The identity arguments are accepted for symmetry only.
MarkdownBlockDocumentPrefix renderBlockPrefixDocument(std::string_view markdown, const std::string& documentID,
                                                      std::uint64_t generation, std::uint64_t revision,
                                                      std::int64_t minimumSourceLines, std::int64_t maximumBlocks,
                                                      std::int64_t maximumHTMLUTF8Bytes);
// `shouldCancel` is asked exactly once, right after the parse.
std::optional<EditorSemanticSnapshot> semanticSnapshot(std::string_view markdown, const std::string& documentID,
                                                       std::uint64_t generation, std::uint64_t revision,
                                                       const std::function<bool()>& shouldCancel);
std::vector<MarkdownSemanticRange> semanticRanges(std::string_view markdown);

// --- The text-mapping steps.

// A segment whose text could not be wrapped in the tree, placed in the block's HTML instead.
struct PendingMapSpan {
    std::string id;
    std::u16string searchText;  // the displayed text escaped as the HTML writer escapes it
    std::int64_t domUTF16Length = 0;
    std::uint32_t domDigest = 0;
};

struct BlockProjection {
    MarkdownDOMBlockProjection projection;
    std::vector<PendingMapSpan> pending;
};

struct TextMatch {
    NSRange range;
    MarkdownDOMProjectionMapping mapping;
};

// Projects a top-level block and wraps its projected texts in text-mapping spans in the tree.
BlockProjection domProjection(cmark_node* block, const MarkdownSourceCoordinates& coordinates,
                              std::u16string_view source);
std::string insertMapSpans(std::string_view html, const std::vector<PendingMapSpan>& spans);
// The source range from `start` whose rendered text is `literal`, through escapes and entities.
std::optional<TextMatch> matchDOMText(std::u16string_view literal, std::u16string_view source, std::int64_t start,
                                      std::int64_t limit);
// The text of the character reference at `at` and where it ends.
std::optional<std::pair<std::u16string, std::int64_t>> decodeEntity(std::u16string_view source, std::int64_t at);
// The opening tag of a text-mapping span.
std::string mapSpanOpeningTag(std::string_view id, std::int64_t length, std::uint32_t digest);

}  // namespace MarkdownBlockRendering
}  // namespace lirvex
