#pragma once

// Markdown to HTML on the CommonMark parser, plus the system's own passes: highlights, resource
// flows, emphasis language, Mermaid fences, `data-line` on every block and code highlighting. Each
// pass is its own operation because the loading pipeline runs them one by one on its own blocks.
// The tree passes change the tree below the node they are given, in place.

#include "LirvexCore/editor/MarkdownParserConfiguration.h"
#include "LirvexCore/foundation/NSRange.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct cmark_node;
struct cmark_parser;
struct _cmark_llist;

namespace lirvex {

// The memory a document's parses may hold: MarkdownReferenceBudget::memoryCap of its whole text.
// A parse may hold what the budget has left, and no more than the process's allowance has left
// (MarkdownReferenceBudget::processAllowance), which every parse under way draws from; it spends
// what it held at its peak, or all it was allowed when it is refused. A document parsed in parts one after another (a notebook's Markdown cells) gives each
// part a budget of its own with `part`. A part's parse is gone before the next one starts, so the
// document spends on each part only what it keeps of it: the document then never holds more than
// its own allowance at once, and a refused part takes nothing from the parts after it.
class MarkdownParseBudget {
public:
    explicit MarkdownParseBudget(std::size_t textBytes);

    std::size_t remaining() const { return remaining_; }
    void spend(std::size_t bytes);

    // The budget of a part `textBytes` long: what a text of its size may hold, and no more than
    // this budget has left. What the part's parse spends stays in the part; the caller spends here
    // what it keeps once the part is parsed.
    MarkdownParseBudget part(std::size_t textBytes) const;

private:
    std::size_t remaining_;
};

// One parse: the document root, the extension list to render it with, and the parser that owns
// that list. Frees the root and then the parser.
class MarkdownParse {
public:
    MarkdownParse(cmark_node* root, cmark_parser* parser, std::size_t passBudget);

    // Every Markdown parse of the library comes through here: a parser with `options` and the
    // named extensions attached in order (a name the library does not know is left out), fed the
    // whole text in one call. No value when the parse passed the memory its budget has left (the
    // text's own budget when none is given) or what the process's allowance has left, when the
    // system refused it memory, or when the parser cannot be created or finished. The tree has an
    // allocator of its own (MarkdownTree::ParseLimit::heapAllocator), which frees its nodes; the
    // renderer's HTML of it comes through MarkdownTree::renderHTML.
    static std::optional<MarkdownParse> of(std::string_view markdown, int options,
                                           std::span<const char* const> extensions);
    static std::optional<MarkdownParse> of(std::string_view markdown, int options,
                                           std::span<const char* const> extensions, MarkdownParseBudget& budget);
    // The same parse for a caller that only reads the tree and keeps nothing of it: `use` is given
    // the root while the tree lives, in memory of the parse's own that goes at once when it returns,
    // never node by node. A parse refused at its cap is dropped the same way, so that many refused
    // one after another (a notebook's cells) neither pay for freeing each node nor leave the heap in
    // pieces for what comes next. False, without a call of `use`, where `of` gives no value.
    static bool read(std::string_view markdown, int options, std::span<const char* const> extensions,
                     MarkdownParseBudget& budget, const std::function<void(cmark_node*)>& use);
    MarkdownParse(MarkdownParse&& other) noexcept;
    MarkdownParse& operator=(MarkdownParse&& other) noexcept;
    MarkdownParse(const MarkdownParse&) = delete;
    MarkdownParse& operator=(const MarkdownParse&) = delete;
    ~MarkdownParse();

    cmark_node* root() const { return root_; }
    cmark_parser* parser() const { return parser_; }
    // What the work after the parse (projections, passes, HTML) may hold besides the tree: as much
    // as the budget allowed the parse. Past it the document is refused as a parse past its cap is.
    // It is not what the parse left: linear work on a tree near its cap would then refuse texts
    // that an entry point with lighter work after the same parse shows, and one text would get
    // two verdicts; work that grows faster than the text is still stopped within the cap.
    std::size_t passBudget() const { return passBudget_; }
    // The extensions attached to the parser, for every HTML render of this tree.
    _cmark_llist* extensions() const;

private:
    void release();

    cmark_node* root_ = nullptr;
    cmark_parser* parser_ = nullptr;
    std::size_t passBudget_ = 0;
    // What the parse drew from the process's allowance (MarkdownReferenceBudget::processAllowance),
    // given back with the tree.
    std::size_t drawn_ = 0;
};

class MarkdownSourceCoordinates;

// A top-level paragraph that holds only resources: its start line and the attributes its opening
// tag gets in the whole-document HTML.
struct MarkdownResourceParagraphEntry {
    std::int64_t line = 1;
    std::string attributes;

    friend bool operator==(const MarkdownResourceParagraphEntry&, const MarkdownResourceParagraphEntry&) = default;
};

struct MarkdownRenderer {
    // Source positions, footnotes, raw HTML passed through: for the parser and every HTML render.
    static constexpr int options = 139266;

    // Schema 5, the linked library's own version text, and the extensions the parser attaches, in
    // attachment order. Built once per process.
    static const MarkdownParserConfiguration& parserConfiguration();

    // Feeds the whole text in one call. No value when the parser cannot be created or finished, or
    // when the parse passes its bounds (MarkdownReferenceBudget).
    static std::optional<MarkdownParse> parse(std::string_view markdown);

    // "&", "<", ">" and the double quote as the library's HTML writer writes them in text and code.
    static std::string escapeHTML(std::string_view text);
    static std::u16string escapeHTML(std::u16string_view text);

    // The whole document as HTML; the empty string when the text cannot be parsed or is refused.
    std::string render(std::string_view markdown) const;
    // The same, with no value when the text is refused (MarkdownReferenceBudget, or memory the
    // system would not give anywhere in the parse, the passes or the HTML) or cannot be parsed.
    std::optional<std::string> renderWithinBudget(std::string_view markdown) const;
    // One HTML fragment per top-level block, in document order; none when the text cannot be parsed
    // or is refused, as `renderWithinBudget` refuses it.
    std::vector<std::string> renderBlocks(std::string_view markdown) const;

    // --- The passes, shared with the block rendering and the loading pipeline.

    // Fences whose info is exactly Mermaid get the info "mermaid"; those whose first word only is
    // Mermaid get "text", so the page draws diagrams for exact Mermaid fences alone.
    static void normalizeMermaidFences(cmark_node* node);
    // cmark's `data-sourcepos="L:C-L:C"` becomes `data-line="L"`.
    static std::string rewriteSourcePositions(std::string_view html);
    // Splices token spans into the code of every fenced block below `block` with a known language.
    static std::string applyCodeHighlighting(std::string_view html, cmark_node* block);

    // True when the text holds "==" anywhere: otherwise the highlight pass is never run.
    static bool containsHighlightMarker(std::string_view markdown);
    // Text between "==" pairs becomes `<mark>`; `source` is the whole Markdown text.
    static void applyHighlights(cmark_node* block, std::u16string_view source,
                                const MarkdownSourceCoordinates& coordinates);
    // The "==" pairs of a text in order, each range covering both markers.
    static std::vector<NSRange> highlightPairs(std::u16string_view text);
    // Some ancestor is an inline code span or a code block. Walks up to the root: a pass asking it
    // of every node it walks carries the answer down instead.
    static bool isInsideCode(cmark_node* node);
    // Runs of lines holding only images and attachment links, inside paragraphs that also hold
    // other text, each wrapped in one resource-flow span.
    static void wrapResourceFlows(cmark_node* block, std::u16string_view source,
                                  const MarkdownSourceCoordinates& coordinates);
    // The class and counts of a paragraph that holds only resources; nothing for any other node.
    static std::optional<std::string> resourceFlowAttributes(cmark_node* node);
    // The attributes of a resource-only top-level paragraph onto its opening tag in its own HTML.
    static std::string markResourceFlowParagraph(std::string_view html, cmark_node* block);
    // Taken on the fresh tree, before any pass; applied to the whole document's HTML after the
    // source-line rewrite.
    static std::vector<MarkdownResourceParagraphEntry> resourceParagraphEntries(cmark_node* root);
    static std::string markResourceFlowParagraphs(std::string_view html,
                                                  const std::vector<MarkdownResourceParagraphEntry>& entries);
    // Single emphasis over Japanese or Chinese text becomes `<em lang="ja">` or `<em lang="zh">`.
    static void tagEmphasisLanguage(cmark_node* node);
    // "ja" when any kana stands in the emphasis, else "zh" when any Han ideograph does.
    static std::optional<std::string> emphasisLanguage(cmark_node* emphasis);

private:
    // What `renderWithinBudget` and `renderBlocks` make; std::bad_alloc where memory runs out after
    // the parse, which they turn into their refusal.
    static std::optional<std::string> renderedDocument(std::string_view markdown);
    static std::vector<std::string> renderedBlocks(std::string_view markdown);
};

}  // namespace lirvex
