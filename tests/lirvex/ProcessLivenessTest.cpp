#include "lirvex/shared/ProcessLiveness.h"
#include "tests/lirvex-support/ChildProcesses.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

namespace lirvex {
namespace {

using test::ChildGroup;

std::string ownName() {
    std::string name = test::TempDir::read("/proc/self/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::string uppercased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// "<shell> <sleeper>" as two identifiers, once the sleeper runs "sleep": until it has started the
// program, the forked child still carries the shell's name.
std::pair<pid_t, pid_t> shellAndSleeper(const std::string& line) {
    std::istringstream in(line);
    pid_t shell = 0, sleeper = 0;
    in >> shell >> sleeper;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto process = ProcessLiveness::info(sleeper);
        if (process && process->name == "sleep") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {shell, sleeper};
}

TEST(ProcessLivenessTest, ReadsOneProcess) {
    EXPECT_EQ(ProcessLiveness::info(0), std::nullopt);
    EXPECT_EQ(ProcessLiveness::info(-1), std::nullopt);

    auto self = ProcessLiveness::info(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, getpid());
    EXPECT_EQ(self->parent, getppid());
    EXPECT_EQ(self->name, ownName());
    EXPECT_LE(self->name.size(), 15u);
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(self->startedAt, now + 1);
    EXPECT_GT(self->startedAt, now - 3600);
    EXPECT_EQ(ProcessLiveness::info(getpid()), self);

    ChildGroup child("exec sleep 60");
    auto sleeper = ProcessLiveness::info(child.pid());
    ASSERT_TRUE(sleeper);
    EXPECT_EQ(sleeper->parent, getpid());
    EXPECT_GE(sleeper->startedAt, self->startedAt);
    child.end();
    EXPECT_EQ(ProcessLiveness::info(sleeper->pid), std::nullopt);
}

TEST(ProcessLivenessTest, TheWalkSkipsShellsAndPrefersAMatchingName) {
    // sleep → sh → this test program.
    ChildGroup chain("sleep 60 & echo $$ $!; wait");
    auto [shell, sleeper] = shellAndSleeper(chain.readLine());
    const std::string name = ownName();
    const int depth = ProcessLiveness::callerDepth;

    auto found = ProcessLiveness::clientAncestor(shell, name, depth);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, getpid());
    // Case is ignored on both sides; a match further up wins over the non-shell seen first.
    EXPECT_EQ(ProcessLiveness::clientAncestor(sleeper, uppercased(name.substr(0, 6)), depth)->pid, getpid());
    EXPECT_EQ(ProcessLiveness::clientAncestor(sleeper, "SLEEP", depth)->pid, sleeper);
    // Nothing matches: the first process that is not a shell.
    EXPECT_EQ(ProcessLiveness::clientAncestor(sleeper, "no-such-client", depth)->pid, sleeper);
    EXPECT_EQ(ProcessLiveness::clientAncestor(shell, "no-such-client", depth)->pid, getpid());
    // The match lies beyond the depth: the fallback stands.
    EXPECT_EQ(ProcessLiveness::clientAncestor(sleeper, name, 1)->pid, sleeper);
    EXPECT_EQ(ProcessLiveness::clientAncestor(sleeper, name, 0), std::nullopt);
    EXPECT_EQ(ProcessLiveness::clientAncestor(0, name, depth), std::nullopt);
    EXPECT_EQ(ProcessLiveness::clientAncestor(1, "", depth), std::nullopt);
}

TEST(ProcessLivenessTest, AChainOfShellsAloneGivesNothing) {
    // sleep → sh → sh → this test program.
    ChildGroup chain("sh -c 'sleep 60 & echo $$ $!; wait'; true");
    auto [inner, sleeper] = shellAndSleeper(chain.readLine());
    auto outer = ProcessLiveness::info(inner)->parent;
    EXPECT_EQ(ProcessLiveness::info(outer)->name, "sh");
    EXPECT_EQ(ProcessLiveness::clientAncestor(inner, "no-such-client", 2), std::nullopt);
    EXPECT_EQ(ProcessLiveness::clientAncestor(inner, "no-such-client", 3)->pid, getpid());
    EXPECT_EQ(ProcessLiveness::clientAncestor(sleeper, "sh", 8)->pid, inner);
}

TEST(ProcessLivenessTest, OnlyTheKernelsShortNameIsMatched) {
    // The kernel keeps 15 bytes of a program's name; a longer prefix can never match it.
    ChildGroup chain("exec sh -c 'sleep 60 & echo $$ $!; wait'");
    auto [shell, sleeper] = shellAndSleeper(chain.readLine());
    (void)shell;
    const std::string name = ownName();
    ASSERT_EQ(name.size(), 15u) << "the test program's name is expected to be longer than the kernel keeps";
    EXPECT_EQ(ProcessLiveness::clientAncestor(sleeper, name, 8)->pid, getpid());
    EXPECT_EQ(ProcessLiveness::clientAncestor(sleeper, name + "x", 8)->pid, sleeper);
}

}  // namespace
}  // namespace lirvex
