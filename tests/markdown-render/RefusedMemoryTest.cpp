// Memory the system will not give ends the work it was asked for, never the process. A parse, its
// passes and its HTML each ask the C heap for memory through the parser's allocators; where the
// heap refuses (under a memory limit, with other threads holding the rest), the entry point gives
// its refusal, or what it gives when nothing is refused: never a part of a document, never an
// exception, never an abort. Outside a parse, the allocators throw std::bad_alloc through the
// library's C frames, for the entry points to turn into their refusal.
//
// The refusals are made one at a time on the test's thread (ParseLimit::RefusedAllocation), each
// allocation of a run in turn: the sanitizer's allocator, which the suite runs on, ends the
// process where the system refuses it memory.
#include "LirvexCore/LirvexCore.h"
#include "LirvexCore/markdown/MarkdownParseLimit.h"
#include "LirvexCore/markdown/MarkdownTree.h"
#include "tests/support/MarkdownTexts.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using MarkdownTree::ParseLimit;

// Headings, emphasis, strikethrough, a link and an autolink, a table, a footnote, highlights and
// highlighted code: the parse, each pass and the extensions' HTML all allocate.
std::string richText() {
    return test::repeated(
        "# A heading\n\nSome *prose*, ~~struck~~ and ==marked== words, a [link](https://example.com) and "
        "www.example.org.[^1]\n\n| name | value |\n|------|-------|\n| a | 1 |\n\n"
        "```cpp\nint main() { return 0; }\n```\n\n[^1]: A note.\n\n",
        20);
}

std::string fragmentsJoined(const std::vector<std::string>& fragments) {
    std::string all;
    for (const auto& fragment : fragments) all += fragment;
    return all;
}

struct RefusedEntryPoint {
    const char* name;
    // What the entry point gives for the text: its refusal as nullopt.
    std::function<std::optional<std::string>(const std::string&)> run;
};

const RefusedEntryPoint refusedEntryPoints[] = {
    {"render within budget", [](const std::string& t) { return MarkdownRenderer().renderWithinBudget(t); }},
    {"render",
     [](const std::string& t) -> std::optional<std::string> {
         std::string html = MarkdownRenderer().render(t);
         if (html.empty()) return std::nullopt;
         return html;
     }},
    {"blocks",
     [](const std::string& t) -> std::optional<std::string> {
         const auto blocks = MarkdownRenderer().renderBlocks(t);
         if (blocks.empty()) return std::nullopt;
         return fragmentsJoined(blocks);
     }},
    // A block whose HTML render is stopped refuses the whole document rather than leaving a hole.
    {"reading path",
     [](const std::string& t) -> std::optional<std::string> {
         const auto document = MarkdownBlockRendering::renderBlockDocument(t, "doc", 1, 1);
         if (document.blocks.empty()) return std::nullopt;
         return fragmentsJoined(document.blocks);
     }},
    {"long-lived tree and its HTML",
     [](const std::string& t) -> std::optional<std::string> {
         const auto parsed = MarkdownRenderer::parse(t);
         if (!parsed) return std::nullopt;
         return MarkdownTree::renderHTML(parsed->root(), parsed->extensions());
     }},
};

// Each system allocation of each entry point's run is refused in turn, from the first to past the
// last: every run gives the refusal or the whole of what the run without refusals gives, and from
// the run whose refusal never comes, the whole.
TEST(RefusedMemory, EveryAllocationOfAnEntryPointRefusedInTurnGivesItsRefusal) {
    const std::string text = richText();
    for (const RefusedEntryPoint& entry : refusedEntryPoints) {
        SCOPED_TRACE(entry.name);
        const auto whole = entry.run(text);
        ASSERT_TRUE(whole.has_value());
        int refused = 0;
        bool refusalMissed = false;
        for (std::size_t nth = 1; nth <= 100000 && !refusalMissed; ++nth) {
            std::optional<std::string> given;
            {
                const ParseLimit::RefusedAllocation refusal(nth);
                given = entry.run(text);
                refusalMissed = !refusal.came();
            }
            if (refusalMissed) {
                EXPECT_EQ(given, whole) << "with no allocation refused";
            } else if (!given) {
                ++refused;
            } else {
                EXPECT_EQ(*given, *whole) << "allocation " << nth << " refused";
            }
        }
        EXPECT_TRUE(refusalMissed) << "every allocation up to the last tried was refused";
        EXPECT_GT(refused, 0);
    }
}

// Outside a parse, the library's own functions pass the allocators' std::bad_alloc on to their
// caller and the process goes on. The library may leave what it was changing half changed (a
// literal's new length over its old text), so the tree is only freed afterwards, never read.
TEST(RefusedMemory, OutsideAParseTheLibraryPassesTheRefusalOn) {
    auto parsed = MarkdownRenderer::parse("Some text.\n");
    ASSERT_TRUE(parsed.has_value());
    cmark_node* text = cmark_node_first_child(cmark_node_first_child(parsed->root()));
    ASSERT_STREQ(cmark_node_get_literal(text), "Some text.");
    {
        const ParseLimit::RefusedAllocation refusal(1);
        EXPECT_THROW(cmark_node_new_with_mem(CMARK_NODE_TEXT, ParseLimit::heapAllocator()), std::bad_alloc);
        EXPECT_TRUE(refusal.came());
    }
    {
        const ParseLimit::RefusedAllocation refusal(1);
        EXPECT_THROW(cmark_node_set_literal(text, std::string(100, 'x').c_str()), std::bad_alloc);
        EXPECT_TRUE(refusal.came());
    }
    parsed.reset();
    EXPECT_EQ(MarkdownRenderer().render("Some text.\n"), "<p data-line=\"1\">Some text.</p>\n");
}

}  // namespace
}  // namespace lirvex
