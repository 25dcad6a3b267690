#include "lirvex/shared/CommandEnvironment.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace lirvex {
namespace {

// A client may give the program a pipe set not to block. An answer larger than the pipe must still
// arrive whole once the client reads: the reader here starts only when the pipe is full, so the
// writer has certainly met a full pipe before.
TEST(OutputChannelTest, AnAnswerLargerThanANonBlockingPipeArrivesWhole) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);

    std::string answer;
    for (int i = 0; answer.size() < 100000; ++i) answer += "{\"line\":" + std::to_string(i) + "}\n";

    std::string received;
    std::thread reader([&] {
        int queued = 0;
        while (queued < capacity) {
            ASSERT_EQ(::ioctl(ends[0], FIONREAD, &queued), 0);
            std::this_thread::yield();
        }
        char block[8192];
        ssize_t count;
        while ((count = ::read(ends[0], block, sizeof block)) > 0) received.append(block, static_cast<std::size_t>(count));
    });

    FileDescriptorChannel channel(ends[1]);
    EXPECT_TRUE(channel.tryWrite(answer));
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(received.size(), answer.size());
    EXPECT_TRUE(received == answer);
}

}  // namespace
}  // namespace lirvex
