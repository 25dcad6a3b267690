// Link references expand only so far: the library copies a definition's destination and title
// into the links that use it until the copies would pass the larger of the text's size and 100,000
// bytes, and leaves the uses after that as written. Every parse gives a text the same links, as the
// library alone gives them. The inputs stay a few kilobytes: one definition of about 2 KB, used a
// few dozen times.
//
// Past that, texts that ask the parser to build far more than they hold (whatever they do it with)
// are refused, or expanded only as far as the library allows, by every entry point with bounded
// memory and output, measured in a child process by the kernel; ordinary texts whose definitions
// are laid out in any way the library takes render as the library renders them.
#include "LirvexCore/LirvexCore.h"
#include "tests/support/MarkdownTexts.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The address sanitizer's own allocator stands in for the C heap in the test build; it says what it
// holds for each block through these calls of its public interface.
#if defined(__SANITIZE_ADDRESS__)
#define LIRVEX_HEAP_COUNTED_BY_SANITIZER 1
extern "C" {
void __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void*, std::size_t),
                                               void (*onFree)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

namespace lirvex {
namespace {

const std::string budgetDestination = "https://example.com/" + std::string(1981, 'x');

// A definition of `label` with the 2,001-byte destination, then `uses` copies of `use` on one line.
std::string budgetText(int uses, const std::string& use = "[a]", const std::string& label = "a") {
    std::string text = "[" + label + "]: " + budgetDestination + "\n\n";
    for (int i = 0; i < uses; ++i) text += use + " ";
    return text + "\n";
}

// Refused by the parse every entry point goes through.
bool refused(const std::string& text) { return !MarkdownRenderer::parse(text).has_value(); }

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The library alone, with no memory cap and the table extension attached: the judge of what a text
// expands.
std::string libraryAloneHTML(const std::string& markdown) {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* root = cmark_parser_finish(parser);
    const std::unique_ptr<char, decltype(&std::free)> html(
        cmark_render_html(root, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser)), &std::free);
    cmark_node_free(root);
    cmark_parser_free(parser);
    return html.get();
}

// 61 uses of the 2,001-byte destination: 49 of them copy 98,049 bytes, and a 50th would pass the
// 100,000 bytes this 2,262-byte text may copy, so the last 12 stay as written, in every parse.
TEST(MarkdownReferenceBudget, ExpansionStopsAtTheLibrarysBoundInEveryParse) {
    const std::string text = "# Title [a]\n\n" + budgetText(60);
    const std::string link = "<a href=\"" + budgetDestination + "\">a</a>";
    EXPECT_FALSE(refused(text));
    EXPECT_EQ(countOf(libraryAloneHTML(text), "<a href=\"" + budgetDestination + "\">"), 49u);
    const std::string html = MarkdownRenderer().render(text);
    EXPECT_EQ(countOf(html, link), 49u);
    EXPECT_EQ(countOf(html, "[a]"), 12u);
    std::size_t blockLinks = 0;
    for (const auto& block : MarkdownRenderer().renderBlocks(text)) blockLinks += countOf(block, link);
    EXPECT_EQ(blockLinks, 49u);
    EXPECT_EQ(MarkdownOutline::extract(text), (std::vector<OutlineItem>{{1, "Title a", 1}}));
    EXPECT_EQ(countOf(ReferenceMarkdownRenderer::render(text, MarkdownRenderProfile::document).text, "[a]"), 12u);
}

// 40 uses copy 80,040 bytes: under the budget, every use is a link to the whole destination.
TEST(MarkdownReferenceBudget, ExpansionUnderTheBudgetRendersAsBefore) {
    const std::string text = budgetText(40);
    EXPECT_FALSE(refused(text));
    const std::string link = "<a href=\"" + budgetDestination + "\">a</a>";
    EXPECT_EQ(countOf(MarkdownRenderer().render(text), link), 40u);
    EXPECT_EQ(countOf(MarkdownRenderer().renderBlocks(text).at(0), link), 40u);
    EXPECT_TRUE(MarkdownRenderer::parse(text).has_value());
}

// A longer text may expand more: 60 uses under 200 KB of prose stay within that text's budget.
TEST(MarkdownReferenceBudget, TheBudgetGrowsWithTheText) {
    std::string prose;
    while (prose.size() < 200000) prose += "Plain words that only make the text longer.\n\n";
    const std::string text = prose + budgetText(60);
    EXPECT_FALSE(refused(text));
    EXPECT_EQ(countOf(MarkdownRenderer().render(text), "<a href=\"" + budgetDestination + "\">"), 60u);
}

// Every way of naming the definition counts, however the label is written: the parser folds
// case (also beyond ASCII), joins white space and takes the label after the link text. Each is
// copied 49 times of 60.
TEST(MarkdownReferenceBudget, EveryFormOfUseCounts) {
    struct Case {
        const char* name;
        std::string use;
        std::string label;
    };
    const Case cases[] = {
        {"shortcut, other case", "[A]", "a"},
        {"collapsed", "[a][]", "a"},
        {"full", "[text][a]", "a"},
        {"image", "![alt][a]", "a"},
        {"white space inside", "[ one   two ]", "One Two"},
        {"Chinese label", "[\xE9\x93\xBE\xE6\x8E\xA5]", "\xE9\x93\xBE\xE6\x8E\xA5"},
        {"Kelvin sign folds to k", "[k]", "\xE2\x84\xAA"},
        {"label over two lines", "[one\ntwo]", "one two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = budgetText(60, c.use, c.label);
        EXPECT_FALSE(refused(text));
        EXPECT_EQ(countOf(libraryAloneHTML(text), budgetDestination), 49u);
        EXPECT_EQ(countOf(MarkdownRenderer().render(text), budgetDestination), 49u);
    }
}

// However the definition is written, its whole destination and title count: 60 uses get as many
// links as 100,000 bytes hold copies of both.
TEST(MarkdownReferenceBudget, EveryFormOfDefinitionCounts) {
    const std::string x(1981, 'x');
    struct Case {
        const char* name;
        std::string definition;
        std::size_t copied;  // destination and title, as the parser reads them
    };
    const Case cases[] = {
        {"pointed, with an escaped >", "[a]: <https://example.com/\\>" + x + ">", 20 + 1 + 1981},
        {"long title", "[a]: /u \"" + x + "\"", 2 + 1981},
        {"title over two lines", "[a]: /u\n\"" + x.substr(0, 900) + "\n" + x.substr(0, 1100) + "\"", 2 + 900 + 1 + 1100},
        {"destination on the next line", "[a]:\nhttps://example.com/" + x, 20 + 1981},
        {"inside a quote", "> [a]: https://example.com/" + x, 20 + 1981},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.definition + "\n\n";
        for (int i = 0; i < 60; ++i) text += "[a] ";
        const std::size_t links = 100000 / c.copied;
        EXPECT_FALSE(refused(text));
        EXPECT_EQ(countOf(libraryAloneHTML(text), "<a href="), links);
        EXPECT_EQ(countOf(MarkdownRenderer().render(text), "<a href="), links);
    }
}

// A definition is no use of itself: the examples render whole, as the library renders them, and a
// reference used once is no more than its own definition.
TEST(MarkdownReferenceBudget, ADefinitionIsNoUseOfItself) {
    const std::string longDestination = "/" + std::string(41666, 'a');
    const std::string imageText = "![x]\n\n[x]: " + longDestination + "\n";
    EXPECT_FALSE(refused(imageText));
    EXPECT_EQ(MarkdownRenderer().render(imageText),
              "<p class=\"lirvex-resource-flow\" data-lirvex-resource-count=\"1\" data-lirvex-image-count=\"1\" "
              "data-line=\"1\"><img src=\"" + longDestination + "\" alt=\"x\" /></p>\n");

    // 83 uses of a 1,000-byte destination copy 83,000 bytes, however the definitions are laid out.
    const std::string destination = "https://example.com/" + std::string(980, 'd');
    std::string uses;
    for (int i = 0; i < 83; ++i) uses += "[d] ";
    struct Layout {
        const char* name;
        std::string text;
    };
    const Layout layouts[] = {
        {"after the text", uses + "\n\n[d]: " + destination + "\n"},
        {"at the start", "[d]: " + destination + "\n\n" + uses + "\n"},
        {"right under a heading", "# Links\n[d]: " + destination + "\n\n" + uses + "\n"},
        {"a run of definitions", uses + "\n\n[e]: /e\n[d]: <" + destination + ">\n[f]: /f 'F'\n"},
        {"title on the next line", uses + "\n\n[d]: " + destination + "\n  \"Title\"\n[e]: /e\n"},
        {"CRLF lines", uses + "\r\n\r\n[d]: " + destination + "\r\n"},
        {"in a list item", "- " + uses + "\n\n  [d]: " + destination + "\n"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        EXPECT_FALSE(refused(layout.text));
        EXPECT_EQ(countOf(libraryAloneHTML(layout.text), "<a href=\"" + destination + "\""), 83u);
        EXPECT_EQ(countOf(MarkdownRenderer().render(layout.text), "<a href=\"" + destination + "\""), 83u);
    }
}

// Meeting notes whose 23 pasted images are data URIs defined as references, each used once: 1.33 MB
// of destinations in a 1.4 MB file.
TEST(MarkdownReferenceBudget, ImagesDefinedAsReferencesRenderWhole) {
    std::string notes = "# Weekly meeting\n\n";
    std::string definitions;
    std::vector<std::string> images;
    for (int i = 0; i < 23; ++i) {
        const std::string number = std::to_string(i + 1);
        images.push_back("data:image/png;base64,iVBORw0KGgo" + std::string(57800, static_cast<char>('A' + i)));
        notes += "## Item " + number + "\n\n" + std::string(2800, 'n') + " said the chart shows it:\n\n![chart " +
                 number + "][image" + number + "]\n\n";
        definitions += "[image" + number + "]: " + images.back() + "\n";
    }
    const std::string text = notes + definitions;
    ASSERT_GT(text.size(), 1'390'000u);
    EXPECT_FALSE(refused(text));
    const std::string html = MarkdownRenderer().render(text);
    for (const auto& image : images) EXPECT_EQ(countOf(html, "<img src=\"" + image + "\""), 1u);
}

// A `[label]:` the parser does not take for a definition is a use like any other: each of these,
// written 60 times under one 2,001-byte definition, is expanded by the library as far as its bound,
// 49 times, and so by every parse.
TEST(MarkdownReferenceBudget, ALabelThatDefinesNothingIsAUse) {
    struct Case {
        const char* name;
        std::string lines;
        const char* separator;
    };
    const Case cases[] = {
        {"after a paragraph's first line", "Text\n[a]: /u", "\n\n"},
        {"words after the destination", "[a]: /u and more", "\n\n"},
        {"a heading underline for a destination", "[a]:\n---", "\n\n"},
        {"a table's header row", "[a]: /u\n| - |", "\n\n"},
        {"a title read on past its escaped quote", "[a]: /u \"t\\\\\"", "\n"},
        {"a title with more after it", "[a]: /u \"t\" more", "\n\n"},
        {"a label after a bracket that opens nothing", "x][a]: /u", " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = budgetText(0);
        for (int i = 0; i < 60; ++i) text += c.lines + c.separator;
        EXPECT_EQ(countOf(libraryAloneHTML(text), "<a href=\"" + budgetDestination + "\""), 49u);
        EXPECT_FALSE(refused(text));
        EXPECT_EQ(countOf(MarkdownRenderer().render(text), "<a href=\"" + budgetDestination + "\""), 49u);
    }
}

// Brackets that name no definition cost nothing: many inline links and other labels beside one
// long definition stay far under the budget.
TEST(MarkdownReferenceBudget, BracketsThatNameNoDefinitionAreFree) {
    std::string text = budgetText(1);
    for (int i = 0; i < 2000; ++i) text += "[link " + std::to_string(i) + "](https://example.org/" + std::to_string(i) + ") [b] ";
    EXPECT_FALSE(refused(text));
    EXPECT_EQ(countOf(MarkdownRenderer().render(text), "<a href=\"https://example.org/"), 2000u);

    // Labels compare as the parser folds them, Chinese ones and those over two lines too: bracketed
    // words that name another label or none are free beside a long image used once.
    std::string notes = "![\xE5\x9B\xBE 1][\xE5\x9B\xBE" "1]\n\n";
    for (int i = 0; i < 500; ++i) notes += "[\xE6\xB3\xA8\xE6\x84\x8F] [wrapped\nwords] [\xE5\x9B\xBE 2] ";
    notes += "\n\n[\xE5\x9B\xBE" "1]: data:image/png;base64," + std::string(60000, 'Q') + "\n";
    EXPECT_FALSE(refused(notes));
    EXPECT_EQ(countOf(MarkdownRenderer().render(notes), "<img src=\"data:image/png;base64,"), 1u);
}

using test::paddedTable;
using test::repeated;

// A kilobyte-sized field of the process's status file (VmRSS, VmHWM), in bytes.
std::size_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
    return 0;
}

struct ChildUsage {
    std::size_t peakGrowth = 0;  // the most resident memory above the child's start
    std::size_t output = 0;      // the bytes `work` made
};

// Whether writing "5" to clear_refs resets the process's resident-memory peak to what it holds.
bool peakCanBeReset() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good() && statusBytes("VmHWM") <= statusBytes("VmRSS") + (64u << 10);
}

// Runs `work` in a forked child whose resident-memory peak is reset first, so that the peak the
// kernel reports afterwards is what the work added. Nothing when the child dies.
std::optional<ChildUsage> measureInChild(const std::function<std::size_t()>& work) {
    int channel[2];
    if (::pipe(channel) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        ChildUsage usage;
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t start = statusBytes("VmHWM");
        usage.output = work();
        usage.peakGrowth = statusBytes("VmHWM") - start;
        const bool sent = ::write(channel[1], &usage, sizeof usage) == static_cast<ssize_t>(sizeof usage);
        ::_exit(sent ? 0 : 4);
    }
    ::close(channel[1]);
    ChildUsage usage;
    const bool received = pid > 0 && ::read(channel[0], &usage, sizeof usage) == static_cast<ssize_t>(sizeof usage);
    ::close(channel[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return usage;
}

struct Entry {
    const char* name;
    std::function<std::size_t(const std::string&)> produce;  // the bytes it makes of a text
};

// Every Markdown entry point of the library.
const Entry entries[] = {
    {"whole-document render", [](const std::string& text) { return MarkdownRenderer().render(text).size(); }},
    {"block render",
     [](const std::string& text) {
         std::size_t bytes = 0;
         for (const auto& block : MarkdownRenderer().renderBlocks(text)) bytes += block.size();
         return bytes;
     }},
    {"reading path",
     [](const std::string& text) {
         std::size_t bytes = 0;
         for (const auto& block : MarkdownBlockRendering::renderBlockDocument(text, "bomb", 1, 1).blocks) {
             bytes += block.size();
         }
         return bytes;
     }},
    {"reference render",
     [](const std::string& text) {
         return ReferenceMarkdownRenderer::render(text, MarkdownRenderProfile::document).text.size();
     }},
    {"outline", [](const std::string& text) { return MarkdownOutline::extract(text).size(); }},
};

// A notebook of one Markdown cell holding the text, prepared for display.
std::size_t producedAsNotebookCell(const std::string& text) {
    const nlohmann::json notebook = {
        {"nbformat", 4},
        {"nbformat_minor", 5},
        {"metadata", nlohmann::json::object()},
        {"cells", {{{"cell_type", "markdown"}, {"id", "c1"}, {"metadata", nlohmann::json::object()}, {"source", text}}}}};
    const auto parsed = NotebookParser::parse(notebook.dump(), {}, [] { return false; });
    const auto prepared = PreparedNotebookBuilder::prepare(parsed, [] { return false; });
    std::size_t bytes = 0;
    for (const auto& cell : prepared.cells) bytes += cell.displayedSource.size();
    return bytes;
}

// Within twice the parse's memory cap (the allocator's own overhead, the sanitizers') and room for
// the program's own structures. A refused text gives nothing, or itself where it is shown as
// written; an expanded one its text escaped (at most six bytes a byte, for "&quot;") and the copies
// the library allows (the larger of the text's size and 100,000 bytes, each byte at most three in
// a percent-encoded destination).
void expectBounded(const std::string& text, const std::function<std::size_t()>& work) {
    const auto usage = measureInChild(work);
    ASSERT_TRUE(usage.has_value()) << "the child died";
    EXPECT_LE(usage->peakGrowth, 2 * MarkdownReferenceBudget::memoryCap(text.size()) + (64u << 20));
    EXPECT_LE(usage->output, 6 * text.size() + 3 * std::max<std::size_t>(text.size(), 100000));
}

// Each of these makes a parser without bounds copy one long destination hundreds of megabytes'
// worth (or, the tables, pad their rows to hundreds of megabytes of cells).
TEST(ParseBounds, ExpansionBombsStayWithinBoundedMemoryAndOutput) {
    const std::string a100k(100000, 'a');
    // A label over two CRLF lines, as its uses write it too: the parser joins the lines as one.
    const std::string crlfLabel = std::string(400, 'l') + "\r\n" + std::string(397, 'm');
    struct Bomb {
        const char* name;
        std::string text;
        bool notebook = false;
        bool refused = false;  // else the library's own bound stops the copies
    };
    const Bomb bombs[] = {
        {"a label of quote markers only", "[>]: /" + a100k + "\n\n" + repeated("[>] ", 2000)},
        {"a pointed destination run on by a backslash before its line end",
         "[x]: <\\\n" + a100k + ">\n\n" + repeated("[x] ", 2000)},
        {"uses across CRLF lines", "[" + crlfLabel + "]: /" + a100k + "\r\n\r\n" + repeated("[" + crlfLabel + "]\r\n", 300)},
        {"NUL bytes in the destination", "[n]: /" + std::string(30000, '\0') + "\n\n" + repeated("[n] ", 400)},
        {"one long destination used thousands of times", "[>]: /" + std::string(200000, 'b') + "\n\n" + repeated("[>]", 2500)},
        {"a table whose rows are padded to a wide header",
         paddedTable(1000, 1000), false, true},
        {"tables padded to a wide header one after another",
         repeated(paddedTable(500, 1000) + "\n", 8), false, true},
        {"a notebook cell", "[>]: /" + a100k + "\n\n" + repeated("[>] ", 2000), true},
    };
    if (!peakCanBeReset()) GTEST_SKIP() << "the kernel cannot reset a process's peak resident memory";
    for (const auto& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        EXPECT_EQ(MarkdownRenderer::parse(bomb.text).has_value(), !bomb.refused);
        if (bomb.notebook) {
            expectBounded(bomb.text, [&] { return producedAsNotebookCell(bomb.text); });
            continue;
        }
        for (const auto& entry : entries) {
            SCOPED_TRACE(entry.name);
            expectBounded(bomb.text, [&] { return entry.produce(bomb.text); });
        }
    }
}

#if defined(LIRVEX_HEAP_COUNTED_BY_SANITIZER)
// The bytes the heap holds for the thread counting them, and the most it held.
struct HeapCount {
    std::size_t held = 0;
    std::size_t peak = 0;
};
thread_local HeapCount* heapCount = nullptr;

void countAllocation(const volatile void*, std::size_t size) {
    if (HeapCount* count = heapCount) {
        count->held += size;
        count->peak = std::max(count->peak, count->held);
    }
}

void countFree(const volatile void* block) {
    if (HeapCount* count = heapCount) count->held -= std::min(__sanitizer_get_allocated_size(block), count->held);
}
#endif

// What an entry point made of a text, and the most it added to what the C heap holds.
struct HeldRun {
    bool rendered = false;
    std::size_t peak = 0;
};

// Runs `work`, counting what the C heap holds: in the sanitizer build every block the allocator
// hands out on a fresh thread (a thread that rendered before keeps spare memory), counted at each
// allocation; elsewhere the resident-memory peak of a forked child. Nothing when it cannot be told.
std::optional<HeldRun> heldWhile(const std::function<bool()>& work) {
#if defined(LIRVEX_HEAP_COUNTED_BY_SANITIZER)
    static const bool hooked = [] {
        __sanitizer_install_malloc_and_free_hooks(countAllocation, countFree);
        return true;
    }();
    (void)hooked;
    HeapCount count;
    HeldRun run;
    std::thread([&] {
        heapCount = &count;
        run.rendered = work();
        heapCount = nullptr;
    }).join();
    run.peak = count.peak;
    return run;
#else
    if (!peakCanBeReset()) return std::nullopt;
    const auto usage = measureInChild([&] { return std::size_t{work() ? 1u : 0u}; });
    if (!usage) return std::nullopt;
    return HeldRun{usage->output == 1, usage->peakGrowth};
#endif
}

// A parse holds, at its peak, no more than a tenth over its cap of what the C heap holds for it,
// whichever allocator its tree has. Padded tables one after another make a tree of small blocks
// (cells), where the heap's header and rounding on each block used to take a heap-allocated parse
// to 1.28 times its cap, and an arena's doubling chunks took its parse to 1.22 times.
TEST(ParseBounds, AParseHoldsWhatItsCapAllowsOnEveryAllocator) {
    const std::string text = repeated(paddedTable(1000, 100) + "\n", 12);
    const std::size_t cap = MarkdownReferenceBudget::memoryCap(text.size());
    struct HeldEntry {
        const char* name;
        std::function<bool()> renders;
    };
    const HeldEntry heldEntries[] = {
        {"reading path (heap)",
         [&] { return !MarkdownBlockRendering::renderBlockDocument(text, "tables", 1, 1).blocks.empty(); }},
        {"semantic ranges (heap)", [&] { return !MarkdownBlockRendering::semanticRanges(text).empty(); }},
        {"whole-document render (arena)", [&] { return MarkdownRenderer().renderWithinBudget(text).has_value(); }},
        {"block render (arena)", [&] { return !MarkdownRenderer().renderBlocks(text).empty(); }},
    };
    for (const auto& entry : heldEntries) {
        SCOPED_TRACE(entry.name);
        const auto run = heldWhile(entry.renders);
        if (!run) GTEST_SKIP() << "the kernel cannot reset a process's peak resident memory";
        // Refused: the parse went up to its cap.
        EXPECT_FALSE(run->rendered);
        EXPECT_LE(run->peak, cap + cap / 10) << run->peak / 1024 << " KiB against a cap of " << cap / 1024 << " KiB";
    }
}

// A definition of 50 KB or more used once is an ordinary document however it is laid out: each
// renders with its one link or image whole, as the library renders it.
TEST(ParseBounds, LongDefinitionsUsedOnceRenderInEveryLayout) {
    const std::string destination = "https://example.com/" + std::string(52000, 'd');
    const std::string link = "href=\"" + destination + "\"";
    const std::string image = "data:image/png;base64," + std::string(60000, 'Q');
    struct Layout {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Layout layouts[] = {
        {"followed by a text line", "[d]: " + destination + "\nThen text that uses [d].\n", link},
        {"followed by a --- line", "See [d].\n\n[d]: " + destination + "\n---\n", link},
        {"followed by an HTML comment line", "See [d].\n\n[d]: " + destination + "\n<!-- end -->\n", link},
        {"in a block quote", "> [d]: " + destination + "\n>\n> See [d].\n", link},
        {"a title with an escaped quote", "See [d].\n\n[d]: " + destination + " \"a \\\"quoted\\\" title\"\n", link},
        {"its label also in a code span", "See [d] and `[d]`.\n\n[d]: " + destination + "\n", link},
        {"a data-URI image followed by a line of text", "![chart][img]\n\n[img]: " + image + "\nThe chart above.\n",
         "src=\"" + image + "\""},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_EQ(countOf(libraryAloneHTML(layout.text), layout.expected), 1u);
        const auto html = MarkdownRenderer().renderWithinBudget(layout.text);
        ASSERT_TRUE(html.has_value());
        EXPECT_EQ(countOf(*html, layout.expected), 1u);
        std::size_t blockOccurrences = 0;
        for (const auto& block : MarkdownRenderer().renderBlocks(layout.text)) {
            blockOccurrences += countOf(block, layout.expected);
        }
        EXPECT_EQ(blockOccurrences, 1u);
    }
}

// A stopped parse leaves nothing behind and the next parse on the thread is unaffected: the arena
// and the long-lived trees' allocator both drop what the stopped parse held (the leak checker of
// the sanitizer build sees the rest).
TEST(ParseBounds, AStoppedParseLeavesTheNextOneWhole) {
    const std::string bomb = paddedTable(1000, 1000);
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(MarkdownRenderer().renderWithinBudget(bomb).has_value());
        EXPECT_FALSE(MarkdownRenderer::parse(bomb).has_value());
        EXPECT_EQ(MarkdownRenderer().render("# Title\n\nSee [a].\n\n[a]: /u\n"),
                  "<h1 data-line=\"1\">Title</h1>\n<p data-line=\"3\">See <a href=\"/u\">a</a>.</p>\n");
        const auto parse = MarkdownRenderer::parse("*a*\n");
        ASSERT_TRUE(parse.has_value());
        EXPECT_EQ(cmark_node_get_type(cmark_node_first_child(parse->root())), CMARK_NODE_PARAGRAPH);
    }
}

}  // namespace
}  // namespace lirvex
