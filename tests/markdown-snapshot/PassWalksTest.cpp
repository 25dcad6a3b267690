// The work after the parse grows with the text on shapes whose nodes sit deep in containers or
// whose documents hold many tables: no node walks up to the root, and the memory count the reading
// path takes after every block does not walk all it has counted. Work is counted in steps, not in
// time: the library's calls for a node's parent (this program is linked with that call wrapped), and
// instructions stepped one at a time in a traced copy of the process.

#include "LirvexCore/LirvexCore.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {
thread_local std::int64_t parentCalls = 0;
}  // namespace

extern "C" cmark_node* __real_cmark_node_parent(cmark_node* node);
extern "C" cmark_node* __wrap_cmark_node_parent(cmark_node* node) {
    ++parentCalls;
    return __real_cmark_node_parent(node);
}

namespace lirvex {
namespace {

std::int64_t parentCallsOf(const std::function<void()>& call) {
    parentCalls = 0;
    call();
    return parentCalls;
}

// The instructions `call` runs, counted by stepping a forked copy of this process through it one
// instruction at a time, and no more than `limit`; none when the copy cannot be traced.
std::optional<std::int64_t> instructionsOf(const std::function<void()>& call, std::int64_t limit) {
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
        raise(SIGSTOP);
        call();
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    std::optional<std::int64_t> steps;
    if (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        steps = 0;
        while (*steps < limit) {
            if (ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0 || waitpid(child, &status, 0) != child ||
                !WIFSTOPPED(status)) {
                steps.reset();
                break;
            }
            if (WSTOPSIG(status) == SIGSTOP) break;  // the call has returned
            ++*steps;
        }
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return steps;
}

// Half the text quote markers, one inside the other, with a paragraph whose lines of "==" go on
// lazily in the innermost quote: every text holding "==" lies inside all the quotes.
std::string highlightLinesInNestedQuotes(std::size_t bytes) {
    std::string text(bytes / 2, '>');
    text += " a\n";
    while (text.size() < bytes) text += "==\n";
    return text;
}

// A table inside as many quotes as it has columns: each cell and row lies inside every quote.
std::string wideTableInNestedQuotes(std::size_t bytes) {
    const std::string quotes(bytes / 4, '>');
    std::string text;
    for (const char* cell : {"|a", "|-"}) {
        text += quotes + ' ';
        for (std::size_t i = 0; i < bytes / 8; ++i) text += cell;
        text += "|\n";
    }
    return text;
}

// Paragraphs, each with a small table after it.
std::string paragraphsAndSmallTables(std::size_t tables) {
    std::string text;
    for (std::size_t i = 0; i < tables; ++i) text += "Row " + std::to_string(i) + " of the list.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
    return text;
}

TEST(PassWalks, NodesDeepInContainersCostNoMoreAsTheTextGrows) {
    struct Case {
        const char* name;
        std::string (*text)(std::size_t bytes);
        bool preview;  // the whole-document renderer, else the reading path
    };
    const std::vector<Case> cases{
        {"lines of == in nested quotes, preview", highlightLinesInNestedQuotes, true},
        {"lines of == in nested quotes, reading path", highlightLinesInNestedQuotes, false},
        {"a wide table in nested quotes, reading path", wideTableInNestedQuotes, false},
    };
    constexpr std::size_t bytes = 8 * 1024;
    for (const auto& c : cases) {
        std::int64_t steps[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const std::string text = c.text(bytes << (2 * k));
            steps[k] = parentCallsOf([&] {
                if (c.preview) {
                    EXPECT_FALSE(MarkdownRenderer().render(text).empty()) << c.name;
                } else {
                    MarkdownBlockRendering::renderBlockDocument(text, "d", 1, 1);
                }
            });
        }
        ASSERT_GT(steps[0], 0) << c.name << ": the calls for a node's parent are not counted";
        // Four times the text: about four times the steps, where a walk up from every node would
        // take sixteen.
        EXPECT_LT(steps[1], 6 * steps[0]) << c.name << ": " << steps[0] << " then " << steps[1];
    }
}

TEST(PassWalks, MemoryCountCostsTheSameHoweverManyTablesAreHeld) {
    // What the reading path holds once the snapshot has asked every table its range.
    struct Held {
        explicit Held(std::size_t tables)
            : text(paragraphsAndSmallTables(tables)), parse(*MarkdownRenderer::parse(text)), coordinates(text) {
            for (cmark_node* node = cmark_node_first_child(parse.root()); node; node = cmark_node_next(node)) {
                coordinates.range(node);
            }
        }
        std::string text;
        MarkdownParse parse;
        MarkdownSourceCoordinates coordinates;
    };
    const Held few(16);
    const Held many(256);
    volatile std::size_t counted = 0;
    const auto fewSteps = instructionsOf([&] { counted = few.coordinates.heldBytes(); }, 1'000'000);
    if (!fewSteps) GTEST_SKIP() << "this process cannot trace a copy of itself";
    const std::int64_t limit = 4 * *fewSteps;
    const auto manySteps = instructionsOf([&] { counted = many.coordinates.heldBytes(); }, limit);
    ASSERT_TRUE(manySteps);
    // Sixteen times the tables: the same count, give or take, where walking them would take
    // about sixteen times the instructions.
    EXPECT_LT(*manySteps, 2 * *fewSteps) << "16 tables: " << *fewSteps << " instructions, 256 tables: "
                                         << (*manySteps >= limit ? "at least " : "") << *manySteps;
}

}  // namespace
}  // namespace lirvex
