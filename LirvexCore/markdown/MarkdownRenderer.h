#pragma once

// Markdown to HTML on the CommonMark parser. This part holds the parse that every entry point and
// the loading pipeline share, the parser configuration that keys semantic identities, and the
// escaping the library's HTML writer applies to text and code.

#include "LirvexCore/editor/MarkdownParserConfiguration.h"

#include <optional>
#include <string>
#include <string_view>

struct cmark_node;
struct cmark_parser;
struct _cmark_llist;

namespace lirvex {

// One parse: the document root, the extension list to render it with, and the parser that owns
// that list. Frees the root and then the parser.
class MarkdownParse {
public:
    MarkdownParse(cmark_node* root, cmark_parser* parser);
    MarkdownParse(MarkdownParse&& other) noexcept;
    MarkdownParse& operator=(MarkdownParse&& other) noexcept;
    MarkdownParse(const MarkdownParse&) = delete;
    MarkdownParse& operator=(const MarkdownParse&) = delete;
    ~MarkdownParse();

    cmark_node* root() const { return root_; }
    cmark_parser* parser() const { return parser_; }
    // The extensions attached to the parser, for every HTML render of this tree.
    _cmark_llist* extensions() const;

private:
    void release();

    cmark_node* root_ = nullptr;
    cmark_parser* parser_ = nullptr;
};

struct MarkdownRenderer {
    // Source positions, footnotes, raw HTML passed through: for the parser and every HTML render.
    static constexpr int options = 139266;

    // Schema 5, the linked library's own version text, and the extensions the parser attaches, in
    // attachment order. Built once per process.
    static const MarkdownParserConfiguration& parserConfiguration();

    // Feeds the whole text in one call. No value when the parser cannot be created or finished.
    static std::optional<MarkdownParse> parse(std::string_view markdown);

    // "&", "<", ">" and the double quote as the library's HTML writer writes them in text and code.
    static std::string escapeHTML(std::string_view text);
    static std::u16string escapeHTML(std::u16string_view text);
};

}  // namespace lirvex
