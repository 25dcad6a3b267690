#include "LirvexCore/markdown/MarkdownRenderer.h"

#include "LirvexCore/editor/MarkdownFenceLanguage.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/markdown/MarkdownParseLimit.h"
#include "LirvexCore/markdown/MarkdownReferenceBudget.h"
#include "LirvexCore/markdown/MarkdownTree.h"
#include "LirvexCore/markdown/SyntaxTokenizer.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace lirvex {
namespace {

// The parser attaches exactly these, in this order, and the configuration lists exactly these:
// a change of one is a change of the other.
constexpr std::array<const char*, 5> extensionNames{"table", "strikethrough", "tasklist", "autolink", "tagfilter"};

// The library's registry of extensions is process-wide and its registration is not safe to run
// twice at once; parses on every thread read it afterwards.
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

// The library's HTML of a node, in blocks of the heap allocator, and what rendering it drew from the
// process allowance: both are held until it goes, the buffer given back to the heap first.
class RenderedHTML {
public:
    RenderedHTML(char* buffer, MarkdownTree::Draw draw) : draw_(std::move(draw)), buffer_(buffer) {}
    const char* get() const { return buffer_.get(); }

private:
    struct Free {
        void operator()(char* buffer) const { MarkdownTree::ParseLimit::heapAllocator()->free(buffer); }
    };
    MarkdownTree::Draw draw_;
    std::unique_ptr<char, Free> buffer_;
};

struct RenderRequest {
    cmark_node* node = nullptr;
    cmark_llist* extensions = nullptr;
    char* html = nullptr;
};

// Only the library's calls: a render stopped for want of memory leaves this frame without
// unwinding.
void runRender(void* context) {
    auto& request = *static_cast<RenderRequest*>(context);
    request.html = cmark_render_html_with_mem(request.node, MarkdownRenderer::options, request.extensions,
                                              MarkdownTree::ParseLimit::heapAllocator());
}

// The library's HTML of a node; none when the process allowance has not the memory for it or the
// system refuses some of it. The render draws from the allowance as a parse does, and has no cap
// of its own: its HTML grows with the tree, which its parse's cap already bounds. What the render
// allocates besides the HTML (its walk over the tree, its list of extensions) is freed as it ends;
// a stopped render's blocks are freed by its limit, and it never changes the tree.
std::optional<RenderedHTML> renderedHTML(cmark_node* node, cmark_llist* extensions) {
    RenderRequest request{node, extensions};
    MarkdownTree::ParseLimit limit(SIZE_MAX);
    if (!limit.run(runRender, &request) || !request.html) return std::nullopt;
    return RenderedHTML(request.html, limit.takeDraw());
}

bool isASCIIWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first piece of the info split at white space, empty pieces dropped.
std::string_view firstWord(std::string_view info) {
    std::size_t start = 0;
    while (start < info.size() && isASCIIWhiteSpace(info[start])) ++start;
    std::size_t end = start;
    while (end < info.size() && !isASCIIWhiteSpace(info[end])) ++end;
    return info.substr(start, end - start);
}

// The library passes ill-formed UTF-8 of the input through to its HTML; the HTML we hand out is
// always well-formed, with U+FFFD where a sequence was not.
std::string wellFormed(std::string html) {
    if (Unicode::isValidUTF8(html)) return html;
    return Unicode::toUTF8(Unicode::toUTF16(html));
}

// The rewritten HTML with room for `room` more bytes, so that the edits of the later passes can
// be made in place.
std::string rewrittenSourcePositions(std::string_view html, std::size_t room) {
    static constexpr std::string_view pattern = "data-sourcepos=\"";
    std::string out;
    out.reserve(html.size() + room);
    std::size_t copied = 0;
    for (std::size_t at = html.find(pattern); at != std::string_view::npos; at = html.find(pattern, at + 1)) {
        std::size_t cursor = at + pattern.size();
        const std::size_t digitsStart = cursor;
        while (cursor < html.size() && html[cursor] >= '0' && html[cursor] <= '9') ++cursor;
        if (cursor == digitsStart || cursor >= html.size() || html[cursor] != ':') continue;
        const std::size_t closing = html.find('"', cursor);
        if (closing == std::string_view::npos) continue;
        out.append(html.substr(copied, at - copied));
        out.append("data-line=\"");
        out.append(html.substr(digitsStart, cursor - digitsStart));
        out.push_back('"');
        copied = closing + 1;
        at = closing;
    }
    out.append(html.substr(copied));
    return wellFormed(std::move(out));
}

// One code block to highlight: where it starts, its text as the HTML writer escapes it, and the
// same text as token spans.
struct HighlightedCode {
    int line = 0;
    std::string search;
    std::string replacement;
};

std::string highlightedCodeHTML(std::u16string_view code, const std::vector<SyntaxToken>& tokens) {
    std::string out;
    out.reserve(code.size() + 24 * tokens.size());
    for (const auto& token : tokens) {
        const auto text =
            code.substr(static_cast<std::size_t>(token.range.location), static_cast<std::size_t>(token.range.length));
        if (token.slot == SyntaxSlot::plain) {
            MarkdownTree::appendUTF8(out, text, true);
            continue;
        }
        out += "<span class=\"";
        out += cssClass(token.slot);
        out += "\">";
        MarkdownTree::appendUTF8(out, text, true);
        out += "</span>";
    }
    return out;
}

std::vector<HighlightedCode> highlightedCodeBlocks(const std::vector<cmark_node*>& codeBlocks) {
    std::vector<HighlightedCode> pairs;
    for (cmark_node* node : codeBlocks) {
        const char* literal = cmark_node_get_literal(node);
        if (!literal) continue;
        const char* info = cmark_node_get_fence_info(node);
        const auto language = MarkdownFenceLanguage::language(info ? info : "");
        if (!language) continue;
        const std::u16string code = Unicode::toUTF16(literal);
        const auto tokens = SyntaxTokenizer::tokenize(code, language);
        // Code over the tokenizer's limits comes back as one plain token: nothing to colour.
        if (std::none_of(tokens.begin(), tokens.end(), [](const SyntaxToken& t) { return t.slot != SyntaxSlot::plain; })) {
            continue;
        }
        std::string search;
        MarkdownTree::appendUTF8(search, code, true);
        pairs.push_back({cmark_node_get_start_line(node), std::move(search), highlightedCodeHTML(code, tokens)});
    }
    return pairs;
}

// Where the text of the code block starting on `line` begins in the HTML, searching from `from`:
// just after the `<code …>` tag that follows that block's `<pre …>` tag, and only when the block's
// escaped text stands there in full. Anchoring on the block's own tags keeps a block from taking
// the tokens of another block, or of a paragraph, that happens to hold the same text.
std::optional<std::size_t> codeTextStart(std::string_view html, std::size_t from, int line, std::string_view search) {
    const std::string lineAttribute = "data-line=\"" + std::to_string(line) + "\"";
    const std::string sourcePosAttribute = "data-sourcepos=\"" + std::to_string(line) + ":";
    for (std::size_t pre = html.find("<pre", from); pre != std::string_view::npos; pre = html.find("<pre", pre + 4)) {
        const std::size_t preEnd = html.find('>', pre);
        if (preEnd == std::string_view::npos) return std::nullopt;
        const std::string_view tag = html.substr(pre, preEnd - pre);
        if (tag.find(lineAttribute) == std::string_view::npos && tag.find(sourcePosAttribute) == std::string_view::npos) {
            continue;
        }
        if (html.substr(preEnd + 1, 5) != "<code") continue;
        const std::size_t codeEnd = html.find('>', preEnd + 1);
        if (codeEnd == std::string_view::npos) return std::nullopt;
        std::size_t start = codeEnd + 1;
        std::string_view close = "</code>";
        // The block renderer wraps the code text in its text-mapping span; the tokens go inside it.
        if (html.substr(start, 22) == "<span data-lirvex-map=") {
            const std::size_t spanEnd = html.find('>', start);
            if (spanEnd == std::string_view::npos) return std::nullopt;
            start = spanEnd + 1;
            close = "</span></code>";
        }
        if (html.substr(start, search.size()) == search && html.substr(start + search.size(), close.size()) == close) {
            return start;
        }
    }
    return std::nullopt;
}

// The splices of the highlighted code blocks into HTML, in order; the edits refer to `pairs`.
std::vector<MarkdownTree::HTMLEdit> codeEdits(std::string_view html, const std::vector<HighlightedCode>& pairs) {
    std::vector<MarkdownTree::HTMLEdit> edits;
    std::size_t cursor = 0;
    for (const auto& pair : pairs) {
        const auto start = codeTextStart(html, cursor, pair.line, pair.search);
        if (!start) continue;
        edits.push_back({*start, pair.search.size(), pair.replacement, {}});
        cursor = *start + pair.search.size();
    }
    return edits;
}

struct ParsedText {
    cmark_node* root = nullptr;
    cmark_parser* parser = nullptr;
};

// What one parse is asked to do, and what it made before it finished or was stopped.
struct ParseRequest {
    std::string_view markdown;
    int options = 0;
    std::span<const char* const> extensions;
    cmark_mem* allocator = nullptr;
    ParsedText made;
};

// Only the library's calls: a parse stopped at its memory cap leaves this frame without unwinding.
void runParser(void* context) {
    auto& request = *static_cast<ParseRequest*>(context);
    cmark_parser* parser = cmark_parser_new_with_mem(request.options, request.allocator);
    if (!parser) return;
    request.made.parser = parser;
    for (const char* name : request.extensions) {
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser, extension);
        }
    }
    cmark_parser_feed(parser, request.markdown.data(), request.markdown.size());
    request.made.root = cmark_parser_finish(parser);
}

// The memory of the parser that takes a stopped parse's characters out: a few hundred bytes, taken
// from the frame that takes them out, so that a thread the system has just refused memory still
// takes them out. Blocks are never freed one by one; the frame goes with all of them.
struct FrameMemory {
    static constexpr std::size_t headerBytes = 16;
    alignas(std::max_align_t) std::array<char, 8192> bytes;
    std::size_t used = 0;
};

thread_local FrameMemory* frameMemory = nullptr;

void* frameCalloc(std::size_t count, std::size_t size) {
    FrameMemory& memory = *frameMemory;
    const std::size_t room = memory.bytes.size() - memory.used - FrameMemory::headerBytes;
    if (memory.used + FrameMemory::headerBytes > memory.bytes.size() || (size != 0 && count > room / size)) {
        throw std::bad_alloc();
    }
    const std::size_t capacity = (count * size + FrameMemory::headerBytes - 1) & ~(FrameMemory::headerBytes - 1);
    if (capacity > room) throw std::bad_alloc();
    char* block = memory.bytes.data() + memory.used + FrameMemory::headerBytes;
    std::memcpy(block - FrameMemory::headerBytes, &capacity, sizeof capacity);
    std::memset(block, 0, capacity);
    memory.used += FrameMemory::headerBytes + capacity;
    return block;
}

void* frameRealloc(void* block, std::size_t size) {
    if (!block) return frameCalloc(1, size);
    std::size_t capacity = 0;
    std::memcpy(&capacity, static_cast<char*>(block) - FrameMemory::headerBytes, sizeof capacity);
    if (size <= capacity) return block;
    void* grown = frameCalloc(1, size);
    std::memcpy(grown, block, capacity);
    return grown;
}

void frameFree(void*) {}

// The library keeps the characters its extensions make special in tables of each thread (a patch
// of ours, applied by scripts/setup): a parse with extensions adds its extensions' characters for
// its inline pass and takes them out after it. A parse stopped at its cap skips the taking out and
// would leave them for the next parse on its thread; this takes them out of this thread's tables
// through a parser of its own, as the stopped parser's memory is gone.
void takeOutSpecialCharacters(int options, std::span<const char* const> extensions) {
    FrameMemory memory;
    cmark_mem allocator{frameCalloc, frameRealloc, frameFree};
    FrameMemory* const outer = frameMemory;
    frameMemory = &memory;
    try {
        cmark_parser* parser = cmark_parser_new_with_mem(options, &allocator);
        for (const char* name : extensions) {
            if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
                cmark_parser_attach_syntax_extension(parser, extension);
            }
        }
        cmark_manage_extensions_special_characters(parser, false);
        cmark_parser_free(parser);
    } catch (const std::bad_alloc&) {
        // Not reached: the parser and its list of extensions take a tenth of the frame's memory.
    }
    frameMemory = outer;
}

struct BudgetedParse {
    ParsedText text;
    std::size_t passBudget = 0;
    MarkdownTree::Draw draw;
};

// The one parse behind every entry point. A parser with the extensions attached in order; a name
// the library does not know is left out and the parse goes on with the others. The parse may hold
// no more than what `budget` has left (MarkdownReferenceBudget) and what the process allowance has
// left (ProcessAllowance); it spends what the parse held at its peak, and keeps that much drawn
// from the process allowance until the tree goes. A parse past either, one the system refuses
// memory, or one that cannot finish, is freed here. The library itself bounds what link
// references may copy.
std::optional<BudgetedParse> parseWithinBudget(std::string_view markdown, int options,
                                               std::span<const char* const> extensions, cmark_mem* allocator,
                                               MarkdownParseBudget& budget) {
    registerExtensions();
    ParseRequest request{markdown, options, extensions, allocator, {}};
    const std::size_t allowance = budget.remaining();
    MarkdownTree::ParseLimit limit(allowance);
    const bool finished = limit.run(runParser, &request);
    budget.spend(finished ? limit.peak() : budget.remaining());
    if (!finished) {
        takeOutSpecialCharacters(options, extensions);
        return std::nullopt;
    }
    const ParsedText parsed = request.made;
    if (!parsed.parser) return std::nullopt;
    if (!parsed.root) {
        cmark_parser_free(parsed.parser);
        return std::nullopt;
    }
    return BudgetedParse{parsed, allowance, limit.takeDraw()};
}

// A parse whose tree lives in `arena` and goes with it: the entry points that drop the tree before
// they return never free it node by node.
struct ArenaParse {
    cmark_node* root = nullptr;
    cmark_llist* extensions = nullptr;
    MarkdownTree::Draw draw;
};

std::optional<ArenaParse> parseInArena(std::string_view markdown, MarkdownTree::ParseArena& arena) {
    MarkdownParseBudget budget(markdown.size());
    auto parsed = parseWithinBudget(markdown, MarkdownRenderer::options, extensionNames, arena.allocator(), budget);
    if (!parsed) return std::nullopt;
    return ArenaParse{parsed->text.root, cmark_parser_get_syntax_extensions(parsed->text.parser),
                      std::move(parsed->draw)};
}

}  // namespace

std::optional<std::string> MarkdownTree::renderHTML(cmark_node* node, cmark_llist* extensions) {
    try {
        const auto buffer = renderedHTML(node, extensions);
        if (!buffer) return std::nullopt;
        return std::string(buffer->get());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

MarkdownParseBudget::MarkdownParseBudget(std::size_t textBytes)
    : remaining_(MarkdownReferenceBudget::memoryCap(textBytes)) {}

void MarkdownParseBudget::spend(std::size_t bytes) { remaining_ -= std::min(bytes, remaining_); }

MarkdownParseBudget MarkdownParseBudget::part(std::size_t textBytes) const {
    MarkdownParseBudget part(textBytes);
    part.remaining_ = std::min(part.remaining_, remaining_);
    return part;
}

MarkdownParse::MarkdownParse(cmark_node* root, cmark_parser* parser, std::size_t passBudget)
    : root_(root), parser_(parser), passBudget_(passBudget) {}

MarkdownParse::MarkdownParse(MarkdownParse&& other) noexcept
    : root_(other.root_), parser_(other.parser_), passBudget_(other.passBudget_), drawn_(other.drawn_) {
    other.root_ = nullptr;
    other.parser_ = nullptr;
    other.drawn_ = 0;
}

MarkdownParse& MarkdownParse::operator=(MarkdownParse&& other) noexcept {
    if (this != &other) {
        release();
        root_ = other.root_;
        parser_ = other.parser_;
        passBudget_ = other.passBudget_;
        drawn_ = other.drawn_;
        other.root_ = nullptr;
        other.parser_ = nullptr;
        other.drawn_ = 0;
    }
    return *this;
}

MarkdownParse::~MarkdownParse() { release(); }

void MarkdownParse::release() {
    // The tree first: the parser owns the extensions its nodes refer to.
    if (root_) cmark_node_free(root_);
    if (parser_) cmark_parser_free(parser_);
    MarkdownTree::ProcessAllowance::giveBack(drawn_);
    root_ = nullptr;
    parser_ = nullptr;
    drawn_ = 0;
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

std::optional<MarkdownParse> MarkdownParse::of(std::string_view markdown, int options,
                                               std::span<const char* const> extensions) {
    MarkdownParseBudget budget(markdown.size());
    return of(markdown, options, extensions, budget);
}

std::optional<MarkdownParse> MarkdownParse::of(std::string_view markdown, int options,
                                               std::span<const char* const> extensions, MarkdownParseBudget& budget) {
    std::optional<BudgetedParse> parsed;
    try {
        parsed = parseWithinBudget(markdown, options, extensions, MarkdownTree::ParseLimit::heapAllocator(), budget);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!parsed) return std::nullopt;
    MarkdownParse parse(parsed->text.root, parsed->text.parser, parsed->passBudget);
    parse.drawn_ = parsed->draw.release();
    return parse;
}

bool MarkdownParse::read(std::string_view markdown, int options, std::span<const char* const> extensions,
                         MarkdownParseBudget& budget, const std::function<void(cmark_node*)>& use) {
    const MarkdownTree::WorkScope work;
    MarkdownTree::ParseArena arena;
    std::optional<BudgetedParse> parsed;
    try {
        parsed = parseWithinBudget(markdown, options, extensions, arena.allocator(), budget);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!parsed) return false;
    use(parsed->text.root);
    return true;
}

std::optional<MarkdownParse> MarkdownRenderer::parse(std::string_view markdown) {
    return MarkdownParse::of(markdown, options, extensionNames);
}

std::string MarkdownRenderer::escapeHTML(std::string_view text) { return escaped<std::string>(text); }

std::u16string MarkdownRenderer::escapeHTML(std::u16string_view text) { return escaped<std::u16string>(text); }

void MarkdownRenderer::normalizeMermaidFences(cmark_node* node) {
    using MarkdownTree::PassNodes;
    MarkdownTree::normalizeMermaidFences(PassNodes::gather(node, PassNodes::codeBlocks).codes);
}

void MarkdownTree::normalizeMermaidFences(const std::vector<cmark_node*>& codeBlocks) {
    for (cmark_node* block : codeBlocks) {
        const char* info = cmark_node_get_fence_info(block);
        if (!info || !*info) continue;
        if (MarkdownFenceLanguage::isMermaid(info)) {
            cmark_node_set_fence_info(block, "mermaid");
        } else if (MarkdownFenceLanguage::isMermaid(firstWord(info))) {
            cmark_node_set_fence_info(block, "text");
        }
    }
}

std::string MarkdownRenderer::rewriteSourcePositions(std::string_view html) { return rewrittenSourcePositions(html, 0); }

std::string MarkdownRenderer::applyCodeHighlighting(std::string_view html, cmark_node* block) {
    using MarkdownTree::PassNodes;
    return MarkdownTree::applyCodeHighlighting(html, PassNodes::gather(block, PassNodes::codeBlocks).codes);
}

std::string MarkdownTree::applyCodeHighlighting(std::string_view html, const std::vector<cmark_node*>& codeBlocks) {
    const auto pairs = highlightedCodeBlocks(codeBlocks);
    std::string out(html);
    applyEdits(out, codeEdits(html, pairs));
    return out;
}

void MarkdownTree::applyEdits(std::string& html, const std::vector<HTMLEdit>& edits) {
    if (edits.empty()) return;
    std::size_t size = html.size();
    bool grows = true;
    for (const auto& edit : edits) {
        size = size + edit.text.size() + edit.suffix.size() - edit.removed;
        grows = grows && edit.text.size() + edit.suffix.size() >= edit.removed;
    }
    if (size > html.capacity() || !grows) {
        std::string out;
        out.reserve(size);
        std::size_t copied = 0;
        for (const auto& edit : edits) {
            out.append(html, copied, edit.at - copied);
            out.append(edit.text);
            out.append(edit.suffix);
            copied = edit.at + edit.removed;
        }
        out.append(html, copied);
        html = std::move(out);
        return;
    }
    // In place from the end: each piece moves right by what the edits before it add.
    const std::size_t original = html.size();
    html.resize(size);
    char* data = html.data();
    std::size_t sourceEnd = original;
    std::size_t targetEnd = size;
    // Written from its end backwards; an empty text may have no storage to copy from.
    auto put = [&](std::string_view text) {
        targetEnd -= text.size();
        if (!text.empty()) std::memcpy(data + targetEnd, text.data(), text.size());
    };
    for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
        const std::size_t tail = sourceEnd - (edit->at + edit->removed);
        targetEnd -= tail;
        std::memmove(data + targetEnd, data + edit->at + edit->removed, tail);
        put(edit->suffix);
        put(edit->text);
        sourceEnd = edit->at;
    }
}

std::string MarkdownRenderer::render(std::string_view markdown) const {
    return renderWithinBudget(markdown).value_or(std::string());
}

std::optional<std::string> MarkdownRenderer::renderWithinBudget(std::string_view markdown) const {
    try {
        return renderedDocument(markdown);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::string> MarkdownRenderer::renderedDocument(std::string_view markdown) {
    using MarkdownTree::PassNodes;
    const MarkdownTree::WorkScope work;
    MarkdownTree::ParseArena arena;
    const auto parsed = parseInArena(markdown, arena);
    if (!parsed) return std::nullopt;
    cmark_node* root = parsed->root;
    const auto entries = resourceParagraphEntries(root);
    MarkdownTree::SourceText source(markdown);
    // One walk gathers what every pass works on; the passes then run in their order.
    const auto kinds = containsHighlightMarker(markdown) ? PassNodes::all : PassNodes::all & ~PassNodes::highlightTexts;
    const auto nodes = PassNodes::gather(root, kinds);
    MarkdownTree::applyHighlights(nodes.texts, source);
    MarkdownTree::wrapResourceFlows(nodes.paragraphs, source);
    MarkdownTree::tagEmphasisLanguage(nodes.emphasisScripts);
    MarkdownTree::normalizeMermaidFences(nodes.codes);
    const auto code = highlightedCodeBlocks(nodes.codes);
    // The HTML is copied once, by the source-line rewrite, with room for what the attributes of
    // resource paragraphs and the code tokens add; those go in without another copy.
    std::size_t room = 0;
    for (const auto& entry : entries) room += entry.attributes.size() + 1;
    for (const auto& pair : code) room += pair.replacement.size() - std::min(pair.search.size(), pair.replacement.size());
    std::string result;
    {
        const auto buffer = renderedHTML(root, parsed->extensions);
        if (!buffer) return {};
        result = rewrittenSourcePositions(buffer->get(), room);
    }
    // Both sets of edits are found on the same text: an attribute insertion lands only right after
    // a `<p `, never inside a code block's escaped text or its tags, so it moves the code splices
    // without changing where they are found.
    auto edits = MarkdownTree::resourceParagraphEdits(result, entries);
    const auto splices = codeEdits(result, code);
    if (!splices.empty()) {
        edits.insert(edits.end(), splices.begin(), splices.end());
        std::sort(edits.begin(), edits.end(),
                  [](const MarkdownTree::HTMLEdit& a, const MarkdownTree::HTMLEdit& b) { return a.at < b.at; });
    }
    MarkdownTree::applyEdits(result, edits);
    return result;
}

std::vector<std::string> MarkdownRenderer::renderBlocks(std::string_view markdown) const {
    try {
        return renderedBlocks(markdown);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<std::string> MarkdownRenderer::renderedBlocks(std::string_view markdown) {
    using MarkdownTree::PassNodes;
    const MarkdownTree::WorkScope work;
    MarkdownTree::ParseArena arena;
    const auto parsed = parseInArena(markdown, arena);
    if (!parsed) return {};
    MarkdownTree::SourceText source(markdown);
    const auto kinds = containsHighlightMarker(markdown) ? PassNodes::all : PassNodes::all & ~PassNodes::highlightTexts;
    std::vector<std::string> fragments;
    for (cmark_node* child = cmark_node_first_child(parsed->root); child; child = cmark_node_next(child)) {
        const auto nodes = PassNodes::gather(child, kinds);
        MarkdownTree::normalizeMermaidFences(nodes.codes);
        MarkdownTree::applyHighlights(nodes.texts, source);
        MarkdownTree::wrapResourceFlows(nodes.paragraphs, source);
        MarkdownTree::tagEmphasisLanguage(nodes.emphasisScripts);
        const auto html = renderedHTML(child, parsed->extensions);
        // A block left out would be a document shown with a part missing.
        if (!html) return {};
        std::string fragment = rewriteSourcePositions(html->get());
        fragment = markResourceFlowParagraph(fragment, child);
        fragments.push_back(MarkdownTree::applyCodeHighlighting(fragment, nodes.codes));
    }
    return fragments;
}

}  // namespace lirvex
