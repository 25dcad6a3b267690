// A process may hold less than the machine has: under `ulimit -v` (RLIMIT_AS) an allocation past the
// limit fails, and a parse that counted on an eighth of the machine aborted. Run in a forked child
// under such a limit, every entry point refuses a text past what the process may give a parse and
// still shows an ordinary one; parses at once share what the process may hold, and a process that
// took most of its room after its first parse refuses the next text that no longer fits.
#include "LirvexCore/LirvexCore.h"
#include "tests/support/MarkdownTexts.h"
#include "tests/support/NotebookCells.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The address sanitizer keeps up to 256 MiB of freed blocks mapped, to catch their later use; the
// large ones stay in the address space the tests here limit to a few hundred MiB, where the C heap
// would have given them back. A small quarantine still catches a use right after a free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace lirvex {
namespace {

// What the process maps now (VmSize), in bytes.
std::size_t mappedNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    return 0;
}

// About 1 MB: a paragraph of prose, then a table whose 1,000-column header pads each of its 100
// one-cell rows, again and again. Each table is 100,000 cells from 4 KB; the text's own cap (about
// 1 GB) is more than a process limited to 700 MB may hold.
std::string limitTestTables() {
    const std::string section =
        "Some prose before the table, written as a person writes it.\n\n" + test::paddedTable(1000, 100) + "\n";
    std::string text;
    while (text.size() + section.size() <= 1000000) text += section;
    return text;
}

// `bytes` of what documents hold: headings, prose with inline marks, lists, a small table, a quote
// and code.
std::string limitTestOrdinary(std::size_t bytes = 400000) {
    const std::string section =
        "## A section\n\nSome *prose* with **strong** words, a [link](https://example.com/page) and `code`.\n\n"
        "- one item\n- another item\n\n| name | value |\n|------|-------|\n| a | 1 |\n| b | 2 |\n\n"
        "> A quoted line.\n\n```cpp\nint main() { return 0; }\n```\n\n";
    std::string text;
    while (text.size() < bytes) text += section;
    return text;
}

// Runs `body` in a forked child whose address space may grow by `room` bytes beyond what it maps
// when the limit is set, and returns what it wrote to its channel, or fails the test when the
// child did not end with status 0 (an abort, an uncaught exception, a kill). The child leaves only
// through _exit, so nothing of the parent's test machinery runs twice.
std::string inChildUnderLimit(std::size_t room, const std::function<std::string()>& body) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) {
        ADD_FAILURE() << "getrlimit failed";
        return {};
    }
    int channel[2];
    if (::pipe(channel) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return {};
    }
    if (pid == 0) {
        ::close(channel[0]);
        rlimit child = limit;
        child.rlim_cur = mappedNow() + room;
        if (::setrlimit(RLIMIT_AS, &child) != 0) ::_exit(3);
        const std::string out = body();
        const bool sent = ::write(channel[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(sent ? 0 : 4);
    }
    ::close(channel[1]);
    std::string out;
    char buffer[64];
    for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;) out.append(buffer, count);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child " << (WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                                : "exited with " + std::to_string(WEXITSTATUS(status)));
    return out;
}

// Whether the limits this test sets can be set under the one the suite runs under.
bool roomForLimits() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 &&
           (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= mappedNow() + (1u << 30));
}

struct LimitEntry {
    const char* name;
    std::function<bool(const std::string&)> shows;
};

// Whether the notebook shows a Markdown cell holding the text as its rendered text, not as written.
bool notebookShows(const std::string& text) { return test::displayedAsNotebookCell(text) != text; }

// Whether the load pipeline shows the text. A refusal comes before anything is shown: an error of
// the first screen, or a first screen with nothing in it. Once a first screen is shown, the whole
// document must follow it; an error of the tail escapes and fails the child.
bool loadPipelineShows(const std::string& text) {
    const MarkdownDocumentEpoch epoch{"limit-doc", 1};
    std::optional<MarkdownLoadPipeline::PreparedDocument> document;
    try {
        document = MarkdownLoadPipeline::prepare({"limit.md", text, nullptr}, epoch, 1,
                                                 MarkdownTailBatchPolicy::firstBatchByteBudget, 80,
                                                 MarkdownTailBatchPolicy::maximumPrefixBlockCount);
    } catch (const MarkdownLoadPipeline::LoadingError&) {
        return false;
    } catch (const DocumentPipelineBudgetError&) {
        return false;
    }
    if (document->prefixBlockCount == 0) return false;
    MarkdownLoadPipeline::prepareTail(document->committedRevision, document->prefixBlockCount);
    return true;
}

const LimitEntry limitEntries[] = {
    {"render", [](const std::string& t) { return MarkdownRenderer().renderWithinBudget(t).has_value(); }},
    {"blocks", [](const std::string& t) { return !MarkdownRenderer().renderBlocks(t).empty(); }},
    {"long-lived tree", [](const std::string& t) { return MarkdownRenderer::parse(t).has_value(); }},
    {"reading path", [](const std::string& t) { return !MarkdownBlockRendering::renderBlockDocument(t, "doc", 1, 1).blocks.empty(); }},
    {"semantic ranges", [](const std::string& t) { return !MarkdownBlockRendering::semanticRanges(t).empty(); }},
    {"snapshot", [](const std::string& t) { return MarkdownBlockRendering::semanticSnapshot(t, "doc", 1, 1, nullptr).has_value(); }},
    {"notebook", notebookShows},
    {"load pipeline", loadPipelineShows},
};

// Room beyond what the child maps when it sets the limit: under the address sanitizer the process
// maps terabytes of shadow before it runs a line of ours, so a limit counted from nothing could not
// be set there. At 700 MiB an ordinary text of 400 KB is shown and the 1 MB table text refused; at
// 256 MiB an ordinary text of 1 MB, which a parse may hold in a small part of that room, is shown
// too, and the table text is still refused. Each case is a test of its own: a refusal under the
// sanitizer takes a minute or more, and the cases run side by side.
struct AddressSpaceLimitCase {
    const char* name;
    std::string (*text)();
    std::size_t room;
    bool shown;
};

void PrintTo(const AddressSpaceLimitCase& c, std::ostream* os) { *os << c.name; }

std::string limitTestOrdinaryMegabyte() { return limitTestOrdinary(1000000); }
std::string limitTestOrdinaryDefault() { return limitTestOrdinary(); }

const AddressSpaceLimitCase addressSpaceLimitCases[] = {
    {"TableTextWith700MiB", limitTestTables, 700u << 20, false},
    {"OrdinarySections400KBWith700MiB", limitTestOrdinaryDefault, 700u << 20, true},
    {"OrdinarySections1MBWith256MiB", limitTestOrdinaryMegabyte, 256u << 20, true},
    {"TableTextWith256MiB", limitTestTables, 256u << 20, false},
};

class EveryEntryPointUnderTheLimit : public ::testing::TestWithParam<AddressSpaceLimitCase> {};

TEST_P(EveryEntryPointUnderTheLimit, RefusesInsteadOfAborting) {
    if (!roomForLimits()) GTEST_SKIP() << "the address-space limit this test runs under leaves no room for its own";
    const AddressSpaceLimitCase& c = GetParam();
    const std::string text = c.text();
    if (c.text == limitTestTables) {
        ASSERT_GE(text.size(), 990000u);
    }
    const std::string verdicts = inChildUnderLimit(c.room, [&] {
        std::string out;
        for (const LimitEntry& entry : limitEntries) out += entry.shows(text) ? '1' : '0';
        return out;
    });
    ASSERT_EQ(verdicts.size(), std::size(limitEntries));
    for (std::size_t i = 0; i < std::size(limitEntries); ++i) {
        EXPECT_EQ(verdicts[i], c.shown ? '1' : '0') << limitEntries[i].name;
    }
}

INSTANTIATE_TEST_SUITE_P(AddressSpaceLimit, EveryEntryPointUnderTheLimit, ::testing::ValuesIn(addressSpaceLimitCases),
                         [](const ::testing::TestParamInfo<AddressSpaceLimitCase>& info) { return std::string(info.param.name); });

// Eight threads on the reading path of 1 MB of ordinary sections, all at once, with 400 MiB to
// spare (less the threads' stacks): one document fits in a part of that, eight do not. Every thread gets a verdict,
// shown or refused, and none an exception; the parses share what the process may hold, so that
// the last one standing has it all and is shown.
TEST(AddressSpaceLimit, ParsesAtOnceShareWhatTheProcessMayHold) {
    if (!roomForLimits()) GTEST_SKIP() << "the address-space limit this test runs under leaves no room for its own";
    const std::string text = limitTestOrdinary(1000000);
    const std::string verdicts = inChildUnderLimit(400u << 20, [&] {
        std::string out(8, '?');
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < out.size(); ++t) {
            threads.emplace_back([&, t] {
                try {
                    const auto document = MarkdownBlockRendering::renderBlockDocument(text, "doc", 1, 1);
                    out[t] = document.blocks.empty() ? 'r' : 's';
                } catch (const std::bad_alloc&) {
                    out[t] = 'b';
                }
            });
        }
        for (auto& thread : threads) thread.join();
        return out;
    });
    ASSERT_EQ(verdicts.size(), 8u);
    EXPECT_EQ(verdicts.find_first_not_of("rs"), std::string::npos) << verdicts << " (b: std::bad_alloc)";
    EXPECT_NE(verdicts.find('s'), std::string::npos) << verdicts;
}

// A process that took most of the room left to it after its first parse: the next text that no
// longer fits is refused, not aborted on, and a short note is still shown; once the process lets
// the room go, the text is shown again.
TEST(AddressSpaceLimit, WhatTheProcessTookAfterItsFirstParseCounts) {
    if (!roomForLimits()) GTEST_SKIP() << "the address-space limit this test runs under leaves no room for its own";
    const std::string tables = limitTestTables();
    const std::string ordinary = limitTestOrdinary(1000000);
    const std::string note = "# Notes\n\nSome *text* and a [link](/u).\n";
    const std::size_t room = 700u << 20;
    const std::string verdicts = inChildUnderLimit(room, [&] {
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        MarkdownRenderer renderer;
        std::string out;
        out += renderer.renderWithinBudget(ordinary) ? '1' : '0';
        // All but 40 MiB of what is left, mapped and kept.
        const std::size_t left = limit.rlim_cur - mappedNow();
        const std::size_t taken = left - (40u << 20);
        void* held = ::mmap(nullptr, taken, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (held == MAP_FAILED) return std::string("mmap failed");
        out += renderer.renderWithinBudget(tables) ? '1' : '0';
        out += renderer.renderWithinBudget(ordinary) ? '1' : '0';
        out += renderer.renderWithinBudget(note) ? '1' : '0';
        out += MarkdownBlockRendering::renderBlockDocument(note, "doc", 1, 1).blocks.empty() ? '0' : '1';
        ::munmap(held, taken);
        out += renderer.renderWithinBudget(ordinary) ? '1' : '0';
        return out;
    });
    // Before: the ordinary text. Holding the room: the table text and the ordinary one refused, the
    // note shown by the render and the reading path. Let go: the ordinary text again.
    EXPECT_EQ(verdicts, "100111");
}

}  // namespace
}  // namespace lirvex
