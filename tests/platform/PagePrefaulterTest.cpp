/*
 * Checks PagePrefaulter, which backs a buffer with memory some stretches ahead of a writer that
 * reports its progress through advance and ends with finish. Each case writes a position-dependent
 * pattern into a HugePages buffer while reporting at a given interval, then checks that backing
 * stayed within its look-ahead, no thread outlived the prefaulter, no written byte changed and
 * everything past the written end reads as zero. A second test places the buffer mid-page inside a
 * larger mapping and checks the bytes just outside it survive.
 */
#include "LirvexCore/platform/HugePages.h"
#include "LirvexCore/platform/PagePrefaulter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>

namespace lirvex {
namespace {

std::size_t runningThreads() {
    // Counts this process's threads by listing /proc/self/task, so a thread left running by the
    // prefaulter shows up as a difference.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// The byte depends on both the offset and its 4 KiB page number, so a page given back and zeroed,
// or landing at the wrong place, reads as wrong bytes.
unsigned char patternAt(std::size_t offset) { return static_cast<unsigned char>(offset * 7 + offset / 4096 + 1); }

TEST(PagePrefaulterTest, BackingAheadNeverChangesWhatTheWriterWrote) {
    constexpr std::size_t stretch = PagePrefaulter::stretchBytes;
    constexpr std::size_t bufferBytes = 24 * stretch;
    struct Case {
        const char* name;
        std::size_t writtenBytes;
        std::size_t reportEvery;  // how often the writer says where it is; 0: never
    };
    const Case cases[] = {
        {"reported at every stretch", 9 * stretch + 12345, stretch},
        {"reported in odd steps", 7 * stretch + 1, 3 * stretch / 5},
        {"never reported, the writer runs ahead", 11 * stretch, 0},
        {"nothing written", 0, stretch},
    };
    const std::size_t threadsBefore = runningThreads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* bytes = static_cast<unsigned char*>(HugePages::allocate(bufferBytes));
        {
            // The third argument is how many stretches may be backed past the writer's last one,
            // which the bound below checks.
            PagePrefaulter prefaulter(bytes, bufferBytes, 3);
            std::size_t nextReport = c.reportEvery;
            for (std::size_t offset = 0; offset < c.writtenBytes; ++offset) {
                if (c.reportEvery != 0 && offset == nextReport) {
                    prefaulter.advance(offset + 1);
                    nextReport += c.reportEvery;
                }
                bytes[offset] = patternAt(offset);
            }
            prefaulter.finish(c.writtenBytes);
            // Never further than the stretches asked for past the writer's last one.
            EXPECT_LE(prefaulter.backedBytes(), prefaulter.stretchEnd(c.writtenBytes) + 3 * stretch);
            // Only where the platform supports it, and the writer reported progress, must more
            // than the first stretch be backed.
            if (PagePrefaulter::available() && c.reportEvery != 0 && c.writtenBytes > 0) {
                EXPECT_GT(prefaulter.backedBytes(), stretch);
            }
        }
        EXPECT_EQ(runningThreads(), threadsBefore);
        std::size_t wrong = 0;
        for (std::size_t offset = 0; offset < c.writtenBytes; ++offset) wrong += bytes[offset] != patternAt(offset);
        EXPECT_EQ(wrong, 0u);
        // Given back or never touched: unwritten memory reads as zero either way.
        std::size_t nonZero = 0;
        // Sampling every 512 bytes touches each 4 KiB page of the unwritten tail several times.
        for (std::size_t offset = c.writtenBytes; offset < bufferBytes; offset += 512) nonZero += bytes[offset] != 0;
        EXPECT_EQ(nonZero, 0u);
        HugePages::deallocate(bytes, bufferBytes);
    }
}

TEST(PagePrefaulterTest, LeavesMemoryBesideTheBufferAlone) {
    // A buffer inside a larger mapping, starting and ending mid-page: what lies around it keeps
    // its bytes, also once backed stretches past the writer are given back.
    constexpr std::size_t stretch = PagePrefaulter::stretchBytes;
    constexpr std::size_t mappingBytes = 12 * stretch;
    auto* mapping = static_cast<unsigned char*>(HugePages::allocate(mappingBytes));
    // An offset of 100 makes the buffer start mid-page, and 8 stretches plus 300 bytes make it end
    // mid-page too.
    const std::size_t before = 100;
    const std::size_t bufferBytes = 8 * stretch + 300;
    mapping[before - 1] = 0x5A;
    mapping[before + bufferBytes] = 0xA5;
    {
        PagePrefaulter prefaulter(mapping + before, bufferBytes, 8);
        mapping[before] = 1;
        prefaulter.advance(stretch);
        prefaulter.finish(1);
    }
    EXPECT_EQ(mapping[before - 1], 0x5A);
    EXPECT_EQ(mapping[before], 1);
    EXPECT_EQ(mapping[before + bufferBytes], 0xA5);
    HugePages::deallocate(mapping, mappingBytes);
}

}  // namespace
}  // namespace lirvex
