/*
 * Exercises WriterTurn, a turn for one writer at a time kept in a side file. take queues until a
 * deadline and reports held, timedOut or unavailable, and release passes the turn on. Cases cover
 * the file's mode, waiters that gave up, a holder process that exits without releasing, side files
 * that cannot be used, spoilt counters and a deadline already past. Forked children carry the
 * cases that need a second process or that could hang.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lirvex {
namespace {

using TurnClock = std::chrono::steady_clock;

// A deadline that many milliseconds ahead on the steady clock; in(0) is simply now.
TurnClock::time_point in(int milliseconds) { return TurnClock::now() + std::chrono::milliseconds(milliseconds); }

TEST(WriterTurnTest, OneHolderAtATimeAndAWaitEndsAtItsDeadline) {
    test::TempDir dir;
    const std::string path = (dir / "store.sqlite-writer.lock").string();

    auto first = WriterTurn::take(path, TurnClock::now());
    ASSERT_EQ(first.status(), WriterTurn::Status::held);
    struct stat info {};
    // Taking the turn creates the side file, which must be readable and writable by its owner
    // only.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(WriterTurn::take(path, TurnClock::now()).status(), WriterTurn::Status::timedOut);
    EXPECT_EQ(WriterTurn::take(path, in(20)).status(), WriterTurn::Status::timedOut);

    // The tickets of the two that gave up are skipped: a later waiter gets the turn as soon as
    // the holder ends it.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first.release();
    });
    // The 30-second deadline only bounds a wrong wait. The thread releases after about 20 ms, so
    // held here shows that the wait ended on release.
    auto second = WriterTurn::take(path, in(30000));
    holder.join();
    EXPECT_TRUE(second.held());
    second.release();
    // Right after release, a take with no time to wait succeeds, so no stale ticket blocks the
    // queue.
    EXPECT_TRUE(WriterTurn::take(path, TurnClock::now()).held());
}

TEST(WriterTurnTest, ATurnWhoseProcessDiedIsPassedOn) {
    test::TempDir dir;
    const std::string path = (dir / "turn.lock").string();
    // The pipe signals that the child holds the turn, so the parent's take starts against a live
    // holder.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto turn = WriterTurn::take(path, in(10000));
        char byte = turn.held() ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::_exit(0);  // ends without passing the turn on
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, 'y');
    // The child never releases, so held can only come once its exit passes the turn on.
    auto mine = WriterTurn::take(path, in(30000));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(mine.held());
}

TEST(WriterTurnTest, ASideFileThatCannotBeUsedIsUnavailable) {
    test::TempDir dir;
    const auto outside = dir.write("outside.txt", "keep me");
    std::filesystem::create_symlink(outside, dir / "link.lock");
    std::filesystem::create_directory(dir / "folder.lock");
    const std::filesystem::path cases[] = {dir / "link.lock", dir / "folder.lock", dir / "missing" / "x.lock"};
    for (const auto& path : cases) {
        EXPECT_EQ(WriterTurn::take(path.string(), in(1000)).status(), WriterTurn::Status::unavailable) << path;
    }
    // The link's target keeps its bytes and the missing folder stays absent, so take writes
    // through no link and creates no folders.
    EXPECT_EQ(test::TempDir::read(outside), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The two counters as the side file keeps them: the next ticket, then the turn served.
std::string counters(std::uint32_t next, std::uint32_t serving) {
    // 4096 zero bytes with the two 32-bit counters copied in native byte order at offsets 0 and 4;
    // counters(4097, 0) stores 4097 as the next ticket and 0 as the turn served.
    std::string bytes(4096, '\0');
    std::memcpy(bytes.data(), &next, sizeof next);
    std::memcpy(bytes.data() + sizeof next, &serving, sizeof serving);
    return bytes;
}

TEST(WriterTurnTest, SpoiltCountersNeitherHoldWritersNorKeepTheQueueBroken) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"a ticket far ahead of the turn", counters(0x40000000, 0)},
        {"the last ticket", counters(0xFFFFFFFF, 0)},
        {"one more than the slots", counters(4097, 0)},
        {"served past the tickets", counters(0, 0x40000000)},
        {"all ones", std::string(4096, '\xff')},
        {"three bytes", "\x01\x02\x03"},
    };
    // A fixed seed makes the twelve random files the same on every run.
    std::mt19937 random(61);
    for (int i = 0; i < 12; ++i) {
        std::string bytes(i % 2 ? 8192 : 4096, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        cases.emplace_back("random " + std::to_string(i), bytes);
    }
    for (const auto& [name, bytes] : cases) {
        test::TempDir dir;
        const auto path = dir.write("store.sqlite-writer.lock", bytes).string();
        // In a child with an alarm, so a writer that hangs fails the case instead of the run.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(20);
            auto first = WriterTurn::take(path, in(2000));
            // Exit codes tell the failures apart: 1 when the first take does not get the turn
            // within two seconds, 2 when the immediate take after release fails.
            if (!first.held()) ::_exit(1);
            first.release();
            // Mended: the next writer finds its turn at once, with no time to wait.
            ::_exit(WriterTurn::take(path, TurnClock::now()).held() ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << name << ": " << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                     : "exit " + std::to_string(WEXITSTATUS(status)));
    }
}

TEST(WriterTurnTest, TicketsLeftByWritersThatGaveUpAreSkippedWithinTheDeadline) {
    test::TempDir dir;
    const std::string path = (dir / "turn.lock").string();
    auto holder = WriterTurn::take(path, TurnClock::now());
    ASSERT_TRUE(holder.held());
    // Each refused take leaves a ticket behind, fifty in all.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(WriterTurn::take(path, TurnClock::now()).status(), WriterTurn::Status::timedOut);
    holder.release();
    // Fifty free tickets stand before the next one: passing them is waiting, and the deadline holds.
    EXPECT_EQ(WriterTurn::take(path, TurnClock::now() - std::chrono::seconds(1)).status(), WriterTurn::Status::timedOut);
    EXPECT_TRUE(WriterTurn::take(path, in(2000)).held());
}

}  // namespace
}  // namespace lirvex
