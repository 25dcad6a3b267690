/*
 * Checks HugePages::allocate, deallocate and the Allocator adapter. Requests of at least
 * minimumBytes must start on a 2 MiB boundary and read as zero, smaller ones need only be fully
 * writable, and a std::vector using the allocator must keep its elements as it grows past the
 * threshold, is copied and is shrunk to nothing.
 */
#include "LirvexCore/platform/HugePages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lirvex {
namespace {

constexpr std::uintptr_t twoMiB = std::uintptr_t{2} << 20;

TEST(HugePagesTest, LargeBuffersStartOnAHugePageAndHoldWhatIsWritten) {
    struct Case {
        std::size_t bytes;
        bool aligned;
    };
    // The sizes sit on both sides of minimumBytes, one of them an odd size past a 4 KiB page above
    // it.
    const Case cases[] = {{1, false}, {HugePages::minimumBytes - 1, false}, {HugePages::minimumBytes, true},
                          {HugePages::minimumBytes + 4096 + 7, true}, {std::size_t{48} << 20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto* bytes = static_cast<unsigned char*>(HugePages::allocate(c.bytes));
        ASSERT_NE(bytes, nullptr);
        if (c.aligned) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % twoMiB, 0u);
            // Mapped afresh, so it starts out zero.
            EXPECT_EQ(bytes[c.bytes - 1], 0);
        }
        // Every byte asked for is there to write.
        std::memset(bytes, 0xAB, c.bytes);
        EXPECT_EQ(bytes[0], 0xAB);
        EXPECT_EQ(bytes[c.bytes - 1], 0xAB);
        HugePages::deallocate(bytes, c.bytes);
    }
}

TEST(HugePagesTest, AVectorGrowsAcrossTheThresholdKeepingItsElements) {
    std::vector<std::int64_t, HugePages::Allocator<std::int64_t>> values;
    // Three times the threshold's worth of 8-byte values, so the buffer starts small and is
    // reallocated across minimumBytes as it grows.
    const auto count = static_cast<std::int64_t>(3 * HugePages::minimumBytes / sizeof(std::int64_t));
    for (std::int64_t i = 0; i < count; ++i) values.push_back(i * 3);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(count));
    // Sampling every 4099th element spreads the checks over many pages without reading them all.
    for (std::int64_t i = 0; i < count; i += 4099) ASSERT_EQ(values[static_cast<std::size_t>(i)], i * 3);
    EXPECT_EQ(values.back(), (count - 1) * 3);
    const auto copy = values;
    EXPECT_EQ(copy, values);
    values.clear();
    values.shrink_to_fit();
    EXPECT_EQ(values.capacity(), 0u);
}

}  // namespace
}  // namespace lirvex
