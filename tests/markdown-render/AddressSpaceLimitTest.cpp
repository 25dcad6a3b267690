// A process may hold less than the machine has: under `ulimit -v` (RLIMIT_AS) an allocation past the
// limit fails, and a parse that counted on an eighth of the machine aborted. Run in a forked child
// under such a limit, every entry point refuses a text past what the process may give a parse and
// still shows an ordinary one.
#include "LirvexCore/LirvexCore.h"
#include "tests/support/MarkdownTexts.h"
#include "tests/support/NotebookCells.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// About 400 KB of what documents hold: headings, prose with inline marks, lists, a small table, a
// quote and code.
std::string limitTestOrdinary() {
    const std::string section =
        "## A section\n\nSome *prose* with **strong** words, a [link](https://example.com/page) and `code`.\n\n"
        "- one item\n- another item\n\n| name | value |\n|------|-------|\n| a | 1 |\n| b | 2 |\n\n"
        "> A quoted line.\n\n```cpp\nint main() { return 0; }\n```\n\n";
    std::string text;
    while (text.size() < 400000) text += section;
    return text;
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

// 700 MiB of address space beyond what the child maps when it sets the limit: under the address
// sanitizer the process maps terabytes of shadow before it runs a line of ours, so a limit counted
// from nothing could not be set there.
TEST(AddressSpaceLimit, EveryEntryPointRefusesInsteadOfAbortingUnderTheLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < mappedNow() + (1u << 30)) {
        GTEST_SKIP() << "the address-space limit this test runs under leaves no room for its own";
    }
    const std::string tables = limitTestTables();
    const std::string ordinary = limitTestOrdinary();
    ASSERT_GE(tables.size(), 990000u);
    ASSERT_GE(ordinary.size(), 400000u);

    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(channel[0]);
        // The child leaves only through _exit, so nothing of the parent's test machinery runs twice.
        rlimit child = limit;
        child.rlim_cur = mappedNow() + (700u << 20);
        if (::setrlimit(RLIMIT_AS, &child) != 0) ::_exit(3);
        std::string verdicts;
        for (const LimitEntry& entry : limitEntries) {
            verdicts += entry.shows(tables) ? '1' : '0';
            verdicts += entry.shows(ordinary) ? '1' : '0';
        }
        const bool sent = ::write(channel[1], verdicts.data(), verdicts.size()) == static_cast<ssize_t>(verdicts.size());
        ::_exit(sent ? 0 : 4);
    }
    ::close(channel[1]);
    std::string verdicts;
    char buffer[64];
    for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;) verdicts.append(buffer, count);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child " << (WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                                : "exited with " + std::to_string(WEXITSTATUS(status)));
    ASSERT_EQ(verdicts.size(), 2 * std::size(limitEntries));
    for (std::size_t i = 0; i < std::size(limitEntries); ++i) {
        SCOPED_TRACE(limitEntries[i].name);
        EXPECT_EQ(verdicts[2 * i], '0') << "the 1 MB table text was shown";
        EXPECT_EQ(verdicts[2 * i + 1], '1') << "the 400 KB ordinary text was refused";
    }
}

}  // namespace
}  // namespace lirvex
