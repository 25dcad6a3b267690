#pragma once

// Small helpers the renderer's passes share for reading and editing a parsed tree. Not part of
// the public headers.

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/markdown/MarkdownRenderer.h"
#include "LirvexCore/markdown/MarkdownParseArena.h"
#include "LirvexCore/markdown/MarkdownParseLimit.h"
#include "LirvexCore/markdown/MarkdownSourceCoordinates.h"

#include <cmark-gfm.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex::MarkdownTree {

// The node's type as the parser names it ("paragraph", "table_cell", …); empty for no node.
inline std::string_view typeName(cmark_node* node) {
    const char* name = node ? cmark_node_get_type_string(node) : nullptr;
    return name ? std::string_view(name) : std::string_view();
}

inline bool isType(cmark_node* node, cmark_node_type type) { return node && cmark_node_get_type(node) == type; }

inline std::string_view literal(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text ? std::string_view(text) : std::string_view();
}

inline std::string_view url(cmark_node* node) {
    const char* text = cmark_node_get_url(node);
    return text ? std::string_view(text) : std::string_view();
}

// The text without the tabs and Unicode space separators (general category Zs) at both ends.
inline std::string_view trimmedOfBlanks(std::string_view text) {
    auto isBlank = [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isBlank(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !isBlank(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Appends UTF-16 text as UTF-8, a lone surrogate as U+FFFD; with `escape`, the four characters the
// library's HTML writer escapes are written as it writes them. A plain loop: this runs once per
// code token, where a general converter's set-up would cost more than the text.
inline void appendUTF8(std::string& out, std::u16string_view text, bool escape) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c < 0x80) {
            if (escape) {
                switch (c) {
                    case '&': out += "&amp;"; continue;
                    case '<': out += "&lt;"; continue;
                    case '>': out += "&gt;"; continue;
                    case '"': out += "&quot;"; continue;
                    default: break;
                }
            }
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// An iterator over the subtree at `root`, freed however the walk ends: a walk that runs out of
// memory unwinds through it to its entry point. Empty when the library gives none.
using Iterator = std::unique_ptr<cmark_iter, void (*)(cmark_iter*)>;
inline Iterator iterate(cmark_node* root) { return Iterator(cmark_iter_new(root), cmark_iter_free); }

// Calls `visit` for every node of the subtree at `root`, the root first, in document order. The
// tree must not change during the walk; passes collect first and edit afterwards.
template <class Visit>
void forEachNode(cmark_node* root, Visit&& visit) {
    const Iterator iter = iterate(root);
    if (!iter) return;
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        if (event == CMARK_EVENT_ENTER) visit(cmark_iter_get_node(iter.get()));
    }
}

// Like `forEachNode`, but visits block nodes only: inline content is never entered. Iterative, so
// deeply nested containers cannot exhaust the stack.
template <class Visit>
void forEachBlock(cmark_node* root, Visit&& visit) {
    if (!root) return;
    auto isBlock = [](cmark_node* node) {
        return (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
    };
    if (!isBlock(root)) return;
    cmark_node* node = root;
    while (node) {
        visit(node);
        cmark_node* child = cmark_node_first_child(node);
        if (child && isBlock(child)) {
            node = child;
            continue;
        }
        while (node && node != root && !cmark_node_next(node)) node = cmark_node_parent(node);
        if (!node || node == root) return;
        node = cmark_node_next(node);
    }
}

// Whether a node stands inside inline code or a code block, carried down a walk in document order
// instead of asked of each node by walking up to the root: a text inside thousands of nested
// quotes would cost their depth each. Each node is taken once and let go once.
class CodeAncestry {
public:
    // `node` comes after every node entered before it in document order.
    bool enterIsInsideCode(cmark_node* node) {
        cmark_node* parent = cmark_node_parent(node);
        while (!open_.empty() && open_.back().node != parent) open_.pop_back();
        bool inside = false;
        if (!open_.empty()) {
            inside = open_.back().insideCode || isCode(parent);
        } else {
            // The walk's first node: what lies above it is asked once.
            for (cmark_node* ancestor = parent; ancestor && !inside; ancestor = cmark_node_parent(ancestor)) {
                inside = isCode(ancestor);
            }
        }
        open_.push_back({node, inside});
        return inside;
    }

private:
    struct Open {
        cmark_node* node = nullptr;
        bool insideCode = false;  // some ancestor is code
    };

    static bool isCode(cmark_node* node) {
        const auto type = cmark_node_get_type(node);
        return type == CMARK_NODE_CODE || type == CMARK_NODE_CODE_BLOCK;
    }

    std::vector<Open> open_;  // the last node entered and its ancestors, outermost first
};

// A node not yet in a tree, freed unless it is let go: setting its texts may run out of memory.
using NewNode = std::unique_ptr<cmark_node, void (*)(cmark_node*)>;

// A custom inline node whose HTML is `onEnter`, its children's HTML and `onExit`; none when the
// library refuses. New nodes come from the allocator of the tree being rendered.
inline cmark_node* newWrapper(const std::string& onEnter, const char* onExit) {
    NewNode node(cmark_node_new_with_mem(CMARK_NODE_CUSTOM_INLINE, ParseArena::nodeAllocator()), cmark_node_free);
    if (!node) return nullptr;
    if (!cmark_node_set_on_enter(node.get(), onEnter.c_str()) || !cmark_node_set_on_exit(node.get(), onExit)) {
        return nullptr;
    }
    return node.release();
}

inline cmark_node* newText(const std::string& text) {
    NewNode node(cmark_node_new_with_mem(CMARK_NODE_TEXT, ParseArena::nodeAllocator()), cmark_node_free);
    if (!node) return nullptr;
    if (!cmark_node_set_literal(node.get(), text.c_str())) return nullptr;
    return node.release();
}

// Moves the siblings from `first` through `last` (both children of one parent, `first` not after
// `last`) into `wrapper`, in order.
inline void moveSiblings(cmark_node* first, cmark_node* last, cmark_node* wrapper) {
    for (cmark_node* node = first; node;) {
        cmark_node* next = cmark_node_next(node);
        cmark_node_unlink(node);
        cmark_node_append_child(wrapper, node);
        if (node == last) break;
        node = next;
    }
}

// The Markdown text as UTF-16 and its source coordinates, either given by the caller or made on
// first use: most documents never need them (no "==", no resource beside other text), and making
// them costs a pass over the whole text.
class SourceText {
public:
    explicit SourceText(std::string_view markdown) : markdown_(markdown) {}
    SourceText(std::u16string_view source, const MarkdownSourceCoordinates& coordinates)
        : text_(source), coordinates_(&coordinates) {}

    std::u16string_view text() {
        if (!text_) {
            ownedText_ = Unicode::toUTF16(markdown_);
            text_ = ownedText_;
        }
        return *text_;
    }

    const MarkdownSourceCoordinates& coordinates() {
        if (!coordinates_) coordinates_ = &ownedCoordinates_.emplace(markdown_);
        return *coordinates_;
    }

private:
    std::string_view markdown_;
    std::optional<std::u16string_view> text_;
    std::u16string ownedText_;
    const MarkdownSourceCoordinates* coordinates_ = nullptr;
    std::optional<MarkdownSourceCoordinates> ownedCoordinates_;
};

// Bytes the work after a parse may still hold, taken part by part, and drawn from the process
// allowance through `draw` where one is given; once a part would pass either, nothing is left and
// every later part is refused too.
class Allowance {
public:
    explicit Allowance(std::size_t& left, Draw* draw = nullptr) : left_(left), draw_(draw) {}

    bool take(std::size_t bytes) {
        if (bytes > left_ || (draw_ && !draw_->add(bytes))) {
            left_ = 0;
            return false;
        }
        left_ -= bytes;
        return true;
    }

private:
    std::size_t& left_;
    Draw* draw_;
};

// What the lines of a text's semantic snapshot hold (EditorSemanticSnapshot::build): each line,
// each block's kind on every line of the block, and on every empty line the kinds of the lines
// around its run of empty lines. Unlike the snapshot's other parts it is not linear in the text: a
// paragraph inside a thousand quotes puts a thousand kinds on each line it continues to, and on
// each empty line after it. Made from the parser's own lines, without source coordinates, so that
// a first screen can weigh the whole document's snapshot before it shows anything; never less than
// the snapshot itself weighs, which leaves out the blocks whose positions it cannot verify.
std::size_t snapshotLinesBytes(cmark_node* root, std::string_view markdown);

// Kana and Han seen below an emphasis.
struct Scripts {
    bool kana = false;
    bool han = false;

    void add(std::string_view text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(text.size());
        for (std::int32_t at = 0; at < length && !kana;) {
            if (bytes[at] < 0x80) {
                ++at;
                continue;
            }
            UChar32 c = 0;
            U8_NEXT(bytes, at, length, c);
            if (c >= 0x3040 && c <= 0x30FF) {
                kana = true;
            } else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
                       (c >= 0x20000 && c <= 0x2FA1F)) {
                han = true;
            }
        }
    }
    void add(const Scripts& other) {
        kana = kana || other.kana;
        han = han || other.han;
    }
    std::optional<std::string> language() const {
        if (kana) return "ja";
        if (han) return "zh";
        return std::nullopt;
    }
};

// The nodes the passes act on below one node, in document order, gathered in one walk. No pass
// removes or invalidates a node another pass gathered, so one walk can serve them all.
struct PassNodes {
    enum Kind : unsigned { highlightTexts = 1, flowParagraphs = 2, emphases = 4, codeBlocks = 8, all = 15 };

    std::vector<cmark_node*> texts;       // text holding "==", outside code
    std::vector<cmark_node*> paragraphs;  // paragraphs that do not hold resources only
    std::vector<std::pair<cmark_node*, Scripts>> emphasisScripts;
    std::vector<cmark_node*> codes;

    static PassNodes gather(cmark_node* root, unsigned kinds);
};

// The library's HTML of a node with the renderer's options, drawn from the process allowance; none
// when the allowance or the system has not the memory for it.
std::optional<std::string> renderHTML(cmark_node* node, cmark_llist* extensions);

// One change to rendered HTML: the `removed` bytes at `at` give way to `text` and then `suffix`.
// The texts belong to the caller and must outlive the edit.
struct HTMLEdit {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::string_view text;
    std::string_view suffix;
};

// Applies edits that are sorted by position and do not overlap. The HTML is rewritten in place
// when no edit shortens it and its capacity holds the result, else copied once.
void applyEdits(std::string& html, const std::vector<HTMLEdit>& edits);
// Where the attributes of resource-only top-level paragraphs go into the whole document's HTML.
std::vector<HTMLEdit> resourceParagraphEdits(std::string_view html,
                                             const std::vector<MarkdownResourceParagraphEntry>& entries);
void applyHighlights(const std::vector<cmark_node*>& texts, SourceText& source);
void wrapResourceFlows(const std::vector<cmark_node*>& paragraphs, SourceText& source);
void tagEmphasisLanguage(const std::vector<std::pair<cmark_node*, Scripts>>& emphases);
void normalizeMermaidFences(const std::vector<cmark_node*>& codeBlocks);
std::string applyCodeHighlighting(std::string_view html, const std::vector<cmark_node*>& codeBlocks);

}  // namespace lirvex::MarkdownTree
