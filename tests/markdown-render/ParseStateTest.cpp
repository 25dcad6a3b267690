// Every parse gives the same result whatever ran before it or beside it. The parser keeps the
// characters its extensions make special in tables shared by the whole process: a parse stopped at
// its memory cap used to leave them behind, and parses on two threads changed each other's. Without
// the strikethrough extension, "_bar_~baz" holds emphasis; with "~" taken for an extension's
// emphasis character, the "_" after "bar" cannot close it.
//
// One document also has one verdict and one budget: the same text is refused or rendered alike by
// every entry point of the full parse, however its tree is allocated, and a notebook's Markdown
// cells share what one text of their size may hold.
#include "LirvexCore/LirvexCore.h"
#include "LirvexCore/markdown/MarkdownParseLimit.h"
#include "tests/support/MarkdownTexts.h"
#include "tests/support/NotebookCells.h"

#include <cmark-gfm-extension_api.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Exported by the library, declared in a header of its own (registry.h) that it does not install:
// how an extension of the test's own gets into the registry the parse looks extensions up in.
extern "C" void cmark_register_plugin(cmark_plugin_init_func registration);

namespace lirvex {
namespace {

using test::repeated;

// The library's own extension names, as the renderer attaches them.
std::vector<const char*> rendererExtensions() {
    std::vector<const char*> names;
    for (const auto& name : MarkdownRenderer::parserConfiguration().extensions) names.push_back(name.c_str());
    return names;
}

// What parses without extensions make of "_bar_~baz", each by hand: the emphasis closes.
void expectPlainParsesUntouched(const char* after) {
    EXPECT_EQ(ReferenceMarkdownRenderer::render("foo _bar_~baz", MarkdownRenderProfile::document).text, "foo bar~baz")
        << after;
    const auto outline = MarkdownOutline::extract("# foo _bar_~baz\n");
    ASSERT_EQ(outline.size(), 1u) << after;
    EXPECT_EQ(outline[0].title, "foo bar~baz") << after;
}

// A text heavy in strikethrough, autolinks and emphasis, parsed with what is left of a budget
// swept from a few kilobytes to a few megabytes: the parse is stopped while it reads the blocks for
// the smallest, while it reads the inlines (with the extensions' characters in the tables) for the
// larger, and finishes for the largest.
TEST(ParseState, AStoppedParseLeavesTheParsesAfterItAsTheyWere) {
    const std::string heavy = repeated("~~gone~~ www.example.com *em* ", 2000);
    const auto extensions = rendererExtensions();
    expectPlainParsesUntouched("before any parse was stopped");
    int stopped = 0;
    int finished = 0;
    for (std::size_t left = 4 << 10; left <= (8 << 20); left += 128 << 10) {
        MarkdownParseBudget budget(heavy.size());
        budget.spend(budget.remaining() - left);
        const auto parsed = MarkdownParse::of(heavy, MarkdownRenderer::options, extensions, budget);
        parsed ? ++finished : ++stopped;
        expectPlainParsesUntouched(parsed ? "after a finished parse" : "after a stopped parse");
        // The same text with the whole budget is rendered with its extensions, whatever stopped before.
        if (!parsed) {
            const std::string html = MarkdownRenderer().render("~~gone~~ www.example.com\n");
            EXPECT_EQ(html, "<p data-line=\"1\"><del>gone</del> <a href=\"http://www.example.com\">www.example.com</a></p>\n");
        }
    }
    EXPECT_GT(stopped, 10);
    EXPECT_GT(finished, 0);
}

// Threads that render with the extensions and threads that parse without them, side by side (each
// thread's parses run while the others' do): no render loses a strikethrough or an autolink, and no
// plain parse sees "~" as special.
TEST(ParseState, ParsesOnSeveralThreadsGiveEachOtherNothing) {
    const std::string withExtensions = "~~gone~~ and www.example.com\n";
    const std::string expected =
        "<p data-line=\"1\"><del>gone</del> and <a href=\"http://www.example.com\">www.example.com</a></p>\n";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1500; ++i) {
                if (t % 2 == 0) {
                    if (MarkdownRenderer().render(withExtensions) != expected) ++wrong;
                    const auto parsed = MarkdownRenderer::parse(withExtensions);
                    if (!parsed || cmark_node_get_type_string(cmark_node_first_child(cmark_node_first_child(parsed->root()))) !=
                                       std::string("strikethrough")) {
                        ++wrong;
                    }
                } else if (ReferenceMarkdownRenderer::render("foo _bar_~baz", MarkdownRenderProfile::document).text !=
                           "foo bar~baz") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Where a parse on one thread stands still inside the library: an inline extension that makes "%"
// special, and at a "%" says it is there and waits until it is let go.
struct HeldParse {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
};

constexpr const char* holdingExtensionName = "lirvex-test-hold";

cmark_node* holdAtPercent(cmark_syntax_extension* extension, cmark_parser*, cmark_node*, unsigned char character,
                          cmark_inline_parser*) {
    if (character != '%') return nullptr;
    auto& held = *static_cast<HeldParse*>(cmark_syntax_extension_get_private(extension));
    std::unique_lock lock(held.mutex);
    held.inside = true;
    held.changed.notify_all();
    held.changed.wait(lock, [&] { return held.released; });
    return nullptr;
}

HeldParse& registerHoldingExtension() {
    static HeldParse held;
    static std::once_flag once;
    std::call_once(once, [] {
        cmark_register_plugin([](cmark_plugin* plugin) {
            cmark_syntax_extension* extension = cmark_syntax_extension_new(holdingExtensionName);
            cmark_syntax_extension_set_match_inline_func(extension, holdAtPercent);
            cmark_syntax_extension_set_special_inline_chars(
                extension, cmark_llist_append(cmark_get_default_mem_allocator(), nullptr, reinterpret_cast<void*>('%')));
            cmark_syntax_extension_set_private(extension, &held, nullptr);
            return cmark_plugin_register_syntax_extension(plugin, extension);
        });
    });
    return held;
}

// A parse with strikethrough stands still inside the library, in its inline pass with "~" and "%"
// special on its thread. Meanwhile another thread parses with and without the extensions and
// finishes; its parses see none of the held parse's characters, and the held parse, let go, still
// has its "~" after the other's parse took its own characters out. The bound only catches a parse
// that waits for the held one: the other thread's parses take microseconds.
TEST(ParseState, AParseHeldInsideTheLibraryKeepsNoOtherWaiting) {
    HeldParse& held = registerHoldingExtension();
    const std::vector<const char*> holding{"strikethrough", holdingExtensionName};
    bool heldStruck = false;
    std::thread heldThread([&] {
        const auto parsed = MarkdownParse::of("%hold ~~gone~~\n", CMARK_OPT_DEFAULT, holding);
        heldStruck = parsed && cmark_node_get_type_string(cmark_node_last_child(cmark_node_first_child(parsed->root()))) ==
                                   std::string("strikethrough");
    });
    auto letGo = [&] {
        const std::lock_guard lock(held.mutex);
        held.released = true;
        held.changed.notify_all();
    };
    bool inside = false;
    {
        std::unique_lock lock(held.mutex);
        inside = held.changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.inside; });
    }
    std::mutex otherMutex;
    std::condition_variable otherDone;
    bool otherFinished = false;
    std::string plain;
    std::string rendered;
    std::thread other([&] {
        std::string plainText = ReferenceMarkdownRenderer::render("foo _bar_~baz", MarkdownRenderProfile::document).text;
        std::string html = MarkdownRenderer().render("~~gone~~ www.example.com\n");
        const std::lock_guard lock(otherMutex);
        plain = std::move(plainText);
        rendered = std::move(html);
        otherFinished = true;
        otherDone.notify_all();
    });
    bool finishedWhileHeld = false;
    {
        std::unique_lock lock(otherMutex);
        finishedWhileHeld = otherDone.wait_for(lock, std::chrono::seconds(60), [&] { return otherFinished; });
    }
    letGo();
    other.join();
    heldThread.join();
    EXPECT_TRUE(inside);
    EXPECT_TRUE(finishedWhileHeld) << "a parse waited for a parse on another thread";
    EXPECT_EQ(plain, "foo bar~baz");
    EXPECT_EQ(rendered, "<p data-line=\"1\"><del>gone</del> <a href=\"http://www.example.com\">www.example.com</a></p>\n");
    EXPECT_TRUE(heldStruck);
}

// A table whose 400-column header pads each of its rows of one cell.
std::string wideTable(std::size_t rows) {
    return repeated("|a", 400) + "|\n" + repeated("|-", 400) + "|\n" + repeated("a\n", rows);
}

// A child forked while a parse on another thread stands still inside the library has only the
// thread that forked: its own parses never wait for the other one. On a machine of 32 MiB the
// child's table (about 10 MB of cells) meets the end of the machine's share, where a draw waits for
// work under way on other threads; the child refuses it, shows a note and ends. A child that waits
// is ended by its alarm.
TEST(ParseState, AChildForkedWhileAnotherThreadParsesWaitsForNoThreadItHasNot) {
    HeldParse& held = registerHoldingExtension();
    const std::vector<const char*> holding{"strikethrough", holdingExtensionName};
    {
        const std::lock_guard lock(held.mutex);
        held.inside = false;
        held.released = false;
    }
    std::thread heldThread([&] { (void)MarkdownParse::of("%hold ~~gone~~\n", CMARK_OPT_DEFAULT, holding); });
    bool inside = false;
    {
        std::unique_lock lock(held.mutex);
        inside = held.changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.inside; });
    }
    const std::string table = wideTable(100);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        const PhysicalMemory::ScopedSize smallMachine(32u << 20);
        const bool tableRefused = !MarkdownRenderer().renderWithinBudget(table).has_value();
        const auto note = MarkdownRenderer().renderWithinBudget("Some *text*.\n");
        const bool noteShown = note == "<p data-line=\"1\">Some <em>text</em>.</p>\n";
        ::_exit(tableRefused && noteShown ? 0 : 1);
    }
    {
        const std::lock_guard lock(held.mutex);
        held.released = true;
        held.changed.notify_all();
    }
    heldThread.join();
    EXPECT_TRUE(inside);
    ASSERT_GT(child, 0) << "fork failed";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child " << (WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status))
                                                : "exited with " + std::to_string(WEXITSTATUS(status)));
}

// Short texts cost no look at what the process can still hold, on every entry point, however many:
// the machine's share bounds them without a system call. A text whose parse grows past the
// threshold looks, and after it, short texts again do not.
TEST(ParseState, OnlyAParseThatGrowsLooksAtTheRoom) {
    using MarkdownTree::ProcessAllowance;
    const std::string note = "# Notes\n\nSome *text*, ~~struck~~, and a [link](/u).\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
    auto shortTexts = [&] {
        for (int i = 0; i < 300; ++i) {
            EXPECT_TRUE(MarkdownRenderer().renderWithinBudget(note).has_value());
            EXPECT_FALSE(MarkdownRenderer().renderBlocks(note).empty());
            EXPECT_TRUE(MarkdownRenderer::parse(note).has_value());
            EXPECT_FALSE(MarkdownBlockRendering::renderBlockDocument(note, "doc", 1, 1).blocks.empty());
        }
    };
    const std::size_t before = ProcessAllowance::looks();
    shortTexts();
    EXPECT_EQ(ProcessAllowance::looks(), before);
    // 40,000 cells, about 13 MB of what the heap holds: past the threshold, within the cap of its
    // 2 KB of text.
    const std::string table = wideTable(100);
    EXPECT_TRUE(MarkdownRenderer().renderWithinBudget(table).has_value());
    const std::size_t afterGrowth = ProcessAllowance::looks();
    EXPECT_GT(afterGrowth, before);
    shortTexts();
    EXPECT_EQ(ProcessAllowance::looks(), afterGrowth);
}

// Whether each entry point of the full parse shows a text: the preview's render and its blocks (a
// tree in an arena), the long-lived tree, the reading path and its snapshot.
struct Verdicts {
    bool render, blocks, parse, reading, snapshot;
};

Verdicts verdictsOf(const std::string& text) {
    return Verdicts{MarkdownRenderer().renderWithinBudget(text).has_value(),
                    !MarkdownRenderer().renderBlocks(text).empty(), MarkdownRenderer::parse(text).has_value(),
                    !MarkdownBlockRendering::renderBlockDocument(text, "doc", 1, 1).blocks.empty(),
                    MarkdownBlockRendering::semanticSnapshot(text, "doc", 1, 1, nullptr).has_value()};
}

// A padded table is swept across its cap one row at a time; every entry point refuses it from the
// same row on.
TEST(ParseState, EveryEntryPointGivesATextOneVerdict) {
    int rendered = 0;
    int refused = 0;
    // 400 cells a row (about 130 KB of what the heap holds for the tree) against 1 KB a byte of
    // text plus 16 MiB: the cap falls near row 145.
    for (int rows = 110; rows <= 176; rows += 6) {
        const std::string text = wideTable(static_cast<std::size_t>(rows));
        const Verdicts v = verdictsOf(text);
        EXPECT_EQ(v.blocks, v.render) << rows << " rows";
        EXPECT_EQ(v.parse, v.render) << rows << " rows";
        EXPECT_EQ(v.reading, v.render) << rows << " rows";
        EXPECT_EQ(v.snapshot, v.render) << rows << " rows";
        v.render ? ++rendered : ++refused;
    }
    EXPECT_GT(rendered, 0);
    EXPECT_GT(refused, 0);
    const Verdicts note = verdictsOf("# Notes\n\nSome *text* and a [link](/u).\n");
    EXPECT_TRUE(note.render && note.blocks && note.parse && note.reading && note.snapshot);
    // A sparse table of the kind exports write, 96,000 rows that leave 19 of 20 cells out (289 KB):
    // the library fills in half a million cells and stops the table there, within the cap.
    const std::string sparse =
        "|" + repeated("h|", 20) + "\n|" + repeated("-|", 20) + "\n" + repeated("x|\n", 96000);
    EXPECT_TRUE(MarkdownRenderer().renderWithinBudget(sparse).has_value());
    EXPECT_TRUE(MarkdownRenderer::parse(sparse).has_value());
}

// On a machine of 32 MiB no parse may hold more than its eighth, whatever its text's own cap: a
// table of about 10 MB of cells, well within the 16 MiB its 2 KB allow, is refused by every entry
// point, as a text past its cap is, while a table of a twelfth of it and a short note are shown
// (the reading path holds its tree, its projections and its HTML at once, which a tenth of it
// already passes). On the machine itself the larger table is shown too.
TEST(ParseState, NoParseHoldsMoreThanTheMachinesCeiling) {
    const std::string large = wideTable(100);
    const std::string small = wideTable(8);
    const std::string note = "# Notes\n\nSome *text* and a [link](/u).\n";
    const auto expectShown = [](const Verdicts& v, bool shown) {
        EXPECT_EQ(v.render, shown);
        EXPECT_EQ(v.blocks, shown);
        EXPECT_EQ(v.parse, shown);
        EXPECT_EQ(v.reading, shown);
        EXPECT_EQ(v.snapshot, shown);
    };
    {
        SCOPED_TRACE("on the machine");
        expectShown(verdictsOf(large), true);
    }
    const PhysicalMemory::ScopedSize smallMachine(32u << 20);
    ASSERT_EQ(PhysicalMemory::bytes(), 32u << 20);
    {
        SCOPED_TRACE("past the ceiling");
        expectShown(verdictsOf(large), false);
        EXPECT_TRUE(MarkdownBlockRendering::semanticRanges(large).empty());
        // As written: compared whole, not printed.
        EXPECT_TRUE(test::displayedAsNotebookCell(large) == large);
    }
    for (const std::string* text : {&small, &note}) {
        SCOPED_TRACE("under the ceiling");
        expectShown(verdictsOf(*text), true);
        EXPECT_FALSE(MarkdownBlockRendering::semanticRanges(*text).empty());
        EXPECT_FALSE(test::displayedAsNotebookCell(*text) == *text);
    }
}

// A notebook whose Markdown cells are each a sparse table that one text of its size may hold: the
// notebook holds one cell's tree at a time and keeps only the text each cell shows, so all forty
// are shown as their text, the last as the first.
TEST(ParseState, ANotebooksMarkdownCellsShareOneBudget) {
    const std::string table = "|" + repeated("h|", 20) + "\n|" + repeated("-|", 20) + "\n" +
                              repeated("x|\n", 3000);
    nlohmann::json cells = nlohmann::json::array();
    for (int i = 0; i < 40; ++i) {
        cells.push_back({{"cell_type", "markdown"}, {"metadata", nlohmann::json::object()}, {"source", table}});
    }
    const nlohmann::json notebook = {{"nbformat", 4}, {"nbformat_minor", 5}, {"metadata", nlohmann::json::object()},
                                     {"cells", cells}};
    const NotebookDocument document = NotebookParser::parse(notebook.dump(), {}, [] { return false; });
    const PreparedNotebookDocument prepared = PreparedNotebookBuilder::prepare(document, [] { return false; });
    ASSERT_EQ(prepared.cells.size(), 40u);
    // A table's plain text has its cells apart on one line each, without the pipes.
    EXPECT_EQ(prepared.cells.front().displayedSource.substr(0, 8), "h\th\th\th\t");
    EXPECT_EQ(prepared.cells.back().displayedSource, prepared.cells.front().displayedSource);
}

}  // namespace
}  // namespace lirvex
