/*
 * Runs a separate heap probe program once for each preparation name and checks what it prints and
 * how it exits. Each run goes through popen, which collects the probe's whole standard output and
 * turns its wait status into an exit code. Exit code 77 from the probe counts as a skip for that
 * case only, and the other cases still run.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace lirvex {
namespace {

// status stays -1 when popen fails or the child does not exit normally, so neither outcome can
// pass as 0 or 77.
struct ProbeRun {
    int status = -1;
    std::string output;
};

// The heap probe runs outside the sanitizers, which would serve its allocations themselves.
ProbeRun runHeapProbe(const std::string& preparation) {
    ProbeRun run;
    FILE* pipe = ::popen((std::string(LIRVEX_HEAP_PROBE) + " " + preparation).c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[256];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, count);
    const int status = ::pclose(pipe);
    // A child killed by a signal has no exit code, so it reports -1 like a failed popen.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(ProcessMemoryTest, HeapPreparationsLeaveTheAllocationsAfterThemWherePromised) {
    struct Case {
        std::string preparation;
        std::string expected;
    };
    const Case cases[] = {
        {"huge",
         "moved: 1\n"
         "first block below the boundary by: 16\n"
         "blocks inside the stretch: 16 of 16\n"
         "stretch advised: 1\n"},
        {"back",
         "backed: 1\n"
         "pages not yet backed: 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preparation);
        ProbeRun run = runHeapProbe(c.preparation);
        // 77 is the probe's signal that the kernel lacks the feature; the case is reported and
        // left unchecked instead of failing.
        if (run.status == 77) {
            std::printf("skipped %s: the kernel cannot do it\n", c.preparation.c_str());
            continue;
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, c.expected);
    }
}

}  // namespace
}  // namespace lirvex
