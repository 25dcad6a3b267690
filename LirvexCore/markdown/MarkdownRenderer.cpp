#include "LirvexCore/markdown/MarkdownRenderer.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <mutex>

namespace lirvex {
namespace {

// The parser attaches exactly these, in this order, and the configuration lists exactly these:
// a change of one is a change of the other.
constexpr std::array<const char*, 5> extensionNames{"table", "strikethrough", "tasklist", "autolink", "tagfilter"};

void registerExtensions() {
    static std::once_flag once;
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

template <class String, class View>
String escaped(View text) {
    String out;
    out.reserve(text.size());
    for (auto c : text) {
        switch (c) {
            case '&': out.append({'&', 'a', 'm', 'p', ';'}); break;
            case '<': out.append({'&', 'l', 't', ';'}); break;
            case '>': out.append({'&', 'g', 't', ';'}); break;
            case '"': out.append({'&', 'q', 'u', 'o', 't', ';'}); break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

MarkdownParse::MarkdownParse(cmark_node* root, cmark_parser* parser) : root_(root), parser_(parser) {}

MarkdownParse::MarkdownParse(MarkdownParse&& other) noexcept : root_(other.root_), parser_(other.parser_) {
    other.root_ = nullptr;
    other.parser_ = nullptr;
}

MarkdownParse& MarkdownParse::operator=(MarkdownParse&& other) noexcept {
    if (this != &other) {
        release();
        root_ = other.root_;
        parser_ = other.parser_;
        other.root_ = nullptr;
        other.parser_ = nullptr;
    }
    return *this;
}

MarkdownParse::~MarkdownParse() { release(); }

void MarkdownParse::release() {
    // The tree first: the parser owns the extensions its nodes refer to.
    if (root_) cmark_node_free(root_);
    if (parser_) cmark_parser_free(parser_);
    root_ = nullptr;
    parser_ = nullptr;
}

cmark_llist* MarkdownParse::extensions() const {
    return parser_ ? cmark_parser_get_syntax_extensions(parser_) : nullptr;
}

const MarkdownParserConfiguration& MarkdownRenderer::parserConfiguration() {
    static const MarkdownParserConfiguration configuration = [] {
        const char* version = cmark_version_string();
        return MarkdownParserConfiguration{5, version ? version : "",
                                           std::vector<std::string>(extensionNames.begin(), extensionNames.end())};
    }();
    return configuration;
}

std::optional<MarkdownParse> MarkdownRenderer::parse(std::string_view markdown) {
    registerExtensions();
    cmark_parser* parser = cmark_parser_new(options);
    if (!parser) return std::nullopt;
    for (const char* name : extensionNames) {
        // A name the library does not know is left out; the parse goes on with the others.
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser, extension);
        }
    }
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* root = cmark_parser_finish(parser);
    if (!root) {
        cmark_parser_free(parser);
        return std::nullopt;
    }
    return MarkdownParse(root, parser);
}

std::string MarkdownRenderer::escapeHTML(std::string_view text) { return escaped<std::string>(text); }

std::u16string MarkdownRenderer::escapeHTML(std::u16string_view text) { return escaped<std::u16string>(text); }

}  // namespace lirvex
