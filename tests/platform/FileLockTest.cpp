#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace lirvex {
namespace {

using LockClock = std::chrono::steady_clock;

TEST(FileLockTest, OneHolderAtATimeAndTheWaitEndsAtItsDeadline) {
    test::TempDir dir;
    const std::string path = (dir / "turn.lock").string();

    auto first = FileLock::lockExclusive(path, LockClock::now());
    ASSERT_EQ(first.status(), FileLock::Status::held);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Taken: a second try gives up, whether it may not wait at all or only briefly.
    EXPECT_EQ(FileLock::lockExclusive(path, LockClock::now()).status(), FileLock::Status::timedOut);
    EXPECT_EQ(FileLock::lockExclusive(path, LockClock::now() + std::chrono::milliseconds(30)).status(),
              FileLock::Status::timedOut);

    // A waiter is woken when the holder lets go within its deadline.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first.release();
    });
    auto second = FileLock::lockExclusive(path, LockClock::now() + std::chrono::seconds(30));
    holder.join();
    EXPECT_EQ(second.status(), FileLock::Status::held);
    second.release();

    // A waiter that gave up does not keep the lock once its wait ends.
    auto third = FileLock::lockExclusive(path, LockClock::now());
    ASSERT_TRUE(third.held());
    EXPECT_FALSE(FileLock::lockExclusive(path, LockClock::now() + std::chrono::milliseconds(10)).held());
    third.release();
    auto again = FileLock::lockExclusive(path, LockClock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(again.held());
}

TEST(FileLockTest, ASideFileThatCannotBeUsedIsUnavailable) {
    test::TempDir dir;
    const auto outside = dir.write("outside.txt", "keep me");
    std::filesystem::create_symlink(outside, dir / "link.lock");
    std::filesystem::create_directory(dir / "folder.lock");
    const std::filesystem::path cases[] = {dir / "link.lock", dir / "folder.lock", dir / "missing" / "x.lock"};
    for (const auto& path : cases) {
        auto lock = FileLock::lockExclusive(path.string(), LockClock::now() + std::chrono::seconds(1));
        EXPECT_EQ(lock.status(), FileLock::Status::unavailable) << path;
    }
    EXPECT_EQ(test::TempDir::read(outside), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace lirvex
