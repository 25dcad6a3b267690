// Refusals one after another on one thread: the parse arena's list of chunks refused memory while a
// parse is open stops the parse, and the stop leaves nothing behind on the thread. A stop that left
// a catch handler by jumping past its end would leave the caught exception on the thread for good,
// its object never freed: the runtime's emergency pool, where such objects come from when memory
// runs out, would soon be gone too.
#include "LirvexCore/markdown/MarkdownParseArena.h"
#include "LirvexCore/markdown/MarkdownParseLimit.h"
#include "tests/heap/LimitedChildren.h"
#include "tests/markdown-allocation/FailingAllocator.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <exception>

namespace lirvex::test {
namespace {

using MarkdownTree::ParseArena;
using MarkdownTree::ParseLimit;

// A parse's first block: the arena takes its first chunk and lists it.
void firstBlock(void* arena) { static_cast<ParseArena*>(arena)->allocate(64); }

// A parse whose arena cannot list its first chunk: whether it was stopped by that refusal.
bool stoppedAtTheChunkList() {
    ParseArena arena;
    ParseLimit limit(mebibytes(1));
    // The arena's own allocations come from the C heap; the list is the run's one use of operator
    // new, the first and only one refused.
    const Armed refusal(0);
    const bool finished = limit.run(firstBlock, &arena);
    disarm();
    return !finished && refusal.refused();
}

using RefusalsOnOneThread = HeapTest;

// Ten thousand stops on the thread leave it holding no caught exception, and the C heap holding what
// it held after the first: far less than the ten thousand exception objects, of more than a hundred
// bytes each, that stops leaving their handlers' ends behind would hold.
TEST_F(RefusalsOnOneThread, ListingAChunkRefusedStopsTheParseAndLeavesNothingHeld) {
    constexpr std::size_t refusals = 10000;
    const auto run = runInChild(std::nullopt, [] {
        // The thread's first parse sets up what it keeps for all of them.
        std::size_t stopped = stoppedAtTheChunkList() ? 1 : 0;
        const std::size_t before = ::mallinfo2().uordblks;
        for (std::size_t i = 1; i < refusals; ++i) stopped += stoppedAtTheChunkList() ? 1 : 0;
        const std::size_t after = ::mallinfo2().uordblks;
        const bool held = std::current_exception() != nullptr;
        return std::to_string(stopped) + " stopped, " + (held ? "a caught exception held" : "no caught exception held") +
               ", the heap grew by " + std::to_string(after > before ? after - before : 0) + " bytes";
    }, std::chrono::seconds(120));
    ASSERT_TRUE(run.end.exited(0)) << run.end.describe() << "\n" << run.report;
    const std::string prefix = std::to_string(refusals) + " stopped, no caught exception held, the heap grew by ";
    ASSERT_TRUE(run.report.starts_with(prefix)) << run.report;
    EXPECT_LT(std::stoull(run.report.substr(prefix.size())), 64u * 1024) << run.report;
}

}  // namespace
}  // namespace lirvex::test
