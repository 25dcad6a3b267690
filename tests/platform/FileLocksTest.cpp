#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace lirvex {
namespace {

// Two open file descriptions of one folder contend for its flock as two processes would; the lock
// table names this process as the holder.
TEST(FileLocksTest, AHeldLockIsWaitedForBoundedlyAndItsHolderNamed) {
    test::TempDir dir;
    auto open = [&] { return FileDescriptor(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
    FileDescriptor holder = open();
    FileDescriptor waiter = open();
    EXPECT_EQ(FileLocks::flockHolder(waiter.get()), std::nullopt);

    ASSERT_EQ(FileLocks::lockExclusive(holder.get(), std::chrono::milliseconds(0)), FileLocks::Outcome::locked);
    EXPECT_EQ(FileLocks::lockExclusive(waiter.get(), std::chrono::milliseconds(50)), FileLocks::Outcome::busy);
    EXPECT_EQ(FileLocks::flockHolder(waiter.get()), ::getpid());

    ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
    EXPECT_EQ(FileLocks::lockExclusive(waiter.get(), std::chrono::milliseconds(0)), FileLocks::Outcome::locked);
    EXPECT_EQ(FileLocks::lockExclusive(-1, std::chrono::milliseconds(0)), FileLocks::Outcome::unavailable);
    EXPECT_EQ(FileLocks::flockHolder(-1), std::nullopt);
}

}  // namespace
}  // namespace lirvex
