/*
 * Checks that ProgramImage::mapCode makes the test executable's whole code mapping resident. It
 * finds the mapping that holds mapCode's own address in /proc/self/smaps and compares that
 * mapping's Size and Rss. The test skips when the kernel refuses MADV_POPULATE_READ, which is
 * tried on a single anonymous page.
 */
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/ProgramImage.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

namespace lirvex {
namespace {

struct MappingPages {
    std::uint64_t sizeKiB = 0;
    std::uint64_t residentKiB = 0;
};

// The size and resident part of the mapping of this process that holds `address`, from
// /proc/self/smaps.
std::optional<MappingPages> mappingHolding(std::uintptr_t address) {
    std::istringstream lines(FileIO::read("/proc/self/smaps"));
    std::string line;
    bool inside = false;
    MappingPages pages;
    // Each mapping is a header line followed by its field lines, so fields are collected only
    // while the previous header matched.
    while (std::getline(lines, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        // Field names that begin with a hex letter also parse a number, so only the dash check
        // tells a header apart from them.
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
            // The next header closes the wanted mapping, so its collected sizes are final.
            if (inside) return pages;
            inside = start <= address && address < end;
            continue;
        }
        if (!inside) continue;
        std::istringstream field(line);
        std::string name;
        std::uint64_t kib = 0;
        field >> name >> kib;
        if (name == "Size:") pages.sizeKiB = kib;
        if (name == "Rss:") pages.residentKiB = kib;
    }
    // The wanted mapping was the last one in the file.
    if (inside) return pages;
    return std::nullopt;
}

bool kernelMapsOnRequest() {
#if defined(MADV_POPULATE_READ)
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Success shows the kernel accepts the advice; the page itself is discarded at once.
    const bool taken = ::madvise(page, 4096, MADV_POPULATE_READ) == 0;
    ::munmap(page, 4096);
    return taken;
#else
    return false;
#endif
}

TEST(ProgramImageTest, MapsTheWholeCodeSegmentOfARecentlyReadProgram) {
    if (!kernelMapsOnRequest()) GTEST_SKIP() << "the kernel cannot map pages on request";
    // Reading the program's file puts all of it in the page cache, as a program that just ran.
    (void)FileIO::read("/proc/self/exe");
    ASSERT_TRUE(ProgramImage::mapCode());
    const auto code = mappingHolding(reinterpret_cast<std::uintptr_t>(&ProgramImage::mapCode));
    ASSERT_TRUE(code.has_value());
    EXPECT_GT(code->sizeKiB, 64u);
    // Equal Rss and Size means every page of the code mapping is in memory.
    EXPECT_EQ(code->residentKiB, code->sizeKiB);
}

}  // namespace
}  // namespace lirvex
