// Random Markdown through the parse and the source coordinates: nothing crashes, every range a
// node gets lies inside the text and starts and ends on a scalar boundary, line lookups agree with
// the lines, and the tokens of every fenced code block tile its literal.
// Links: lirvex_markdown
#include "LirvexCore/markdown/Markdown.h"
#include "LirvexCore/editor/MarkdownFenceLanguage.h"
#include "LirvexCore/foundation/Unicode.h"
#include "fuzz/FuzzSupport.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using lirvex::fuzz::check;

// The UTF-16 offsets where scalars begin, plus the text's length, in order.
std::vector<std::int64_t> scalarBoundaries(const lirvex::MarkdownSourceCoordinates& coordinates) {
    std::vector<std::int64_t> boundaries;
    // Entries below zero mark bytes that do not open a scalar and are dropped; the rest keep the
    // table's rising order, which the binary search in isBoundary relies on.
    for (std::int64_t offset : coordinates.byteToUTF16()) {
        if (offset >= 0) boundaries.push_back(offset);
    }
    return boundaries;
}

bool isBoundary(const std::vector<std::int64_t>& boundaries, std::int64_t offset) {
    return std::binary_search(boundaries.begin(), boundaries.end(), offset);
}

void checkTokens(cmark_node* node) {
    // A node with no literal has nothing to tokenize; a missing fence info is passed on as an
    // empty string when choosing the language.
    const char* literal = cmark_node_get_literal(node);
    if (!literal) return;
    const char* info = cmark_node_get_fence_info(node);
    const std::u16string code = lirvex::Unicode::toUTF16(literal);
    const auto tokens = lirvex::SyntaxTokenizer::tokenize(code, lirvex::MarkdownFenceLanguage::language(info ? info : ""));
    // Each token must start exactly where the previous one ended and be non-empty, and the last
    // must end at the code's UTF-16 length. For the code "ab", tokens (0,1) and (1,1) pass, while
    // (0,1) followed by (2,0) fails.
    std::int64_t at = 0;
    for (const auto& token : tokens) {
        check(token.range.location == at && token.range.length > 0, "tokens are consecutive and not empty");
        at = token.range.upperBound();
    }
    check(at == static_cast<std::int64_t>(code.size()), "tokens cover the code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parse = lirvex::MarkdownRenderer::parse(text);
    check(parse.has_value(), "the parse finishes");
    const lirvex::MarkdownSourceCoordinates coordinates(text);
    const auto boundaries = scalarBoundaries(coordinates);
    // The last boundary is the text's end, so it is taken as the UTF-16 length and then compared
    // with a direct conversion.
    const std::int64_t length = boundaries.back();
    check(length == static_cast<std::int64_t>(lirvex::Unicode::toUTF16(text).size()),
          "the UTF-16 length is that of the text");

    // Lines are numbered from 1. Both a line's start and its upper bound must map back to that
    // same number.
    for (std::int64_t number = 1; number <= static_cast<std::int64_t>(coordinates.lines().size()); ++number) {
        const auto line = coordinates.lineRange(number);
        check(line.has_value(), "every line has a range");
        check(coordinates.line(line->location) == number && coordinates.line(line->upperBound()) == number,
              "a line's start and content end belong to it");
    }

    cmark_iter* iter = cmark_iter_new(parse->root());
    for (auto event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter);
        const auto range = coordinates.range(node);
        // Asking a second time must give the same answer as the first lookup, whether or not a
        // memo holds it.
        check(range == coordinates.range(node), "the memo answers as the first lookup did");
        if (range) {
            check(range->location >= 0 && range->length >= 0 && range->upperBound() <= length,
                  "a range lies inside the text");
            check(isBoundary(boundaries, range->location) && isBoundary(boundaries, range->upperBound()),
                  "a range starts and ends on a scalar boundary");
            // Each per-line piece of a node's range is checked on its own against the text's
            // length.
            for (const auto& lineRange : coordinates.lineRanges(*range)) {
                check(lineRange.location >= 0 && lineRange.upperBound() <= length, "line ranges lie inside the text");
            }
        }
        // These two results are ignored: the calls are made only so that every node passes through
        // them.
        coordinates.repairedLines(node);
        coordinates.isInTableInterruptedParagraph(node);
        if (cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) checkTokens(node);
    }
    // The iterator is released only after the walk reaches CMARK_EVENT_DONE.
    cmark_iter_free(iter);
    return 0;
}
