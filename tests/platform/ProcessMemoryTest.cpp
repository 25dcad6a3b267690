#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/ProcessMemory.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
    while (std::getline(lines, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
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
    if (inside) return pages;
    return std::nullopt;
}

bool kernelMapsOnRequest() {
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool taken = ::madvise(page, 4096, MADV_POPULATE_READ) == 0 && ::madvise(page, 4096, MADV_POPULATE_WRITE) == 0;
    ::munmap(page, 4096);
    return taken;
#else
    return false;
#endif
}

TEST(ProcessMemoryTest, MapsTheWholeCodeSegmentOfARecentlyReadProgram) {
    if (!kernelMapsOnRequest()) GTEST_SKIP() << "the kernel cannot map pages on request";
    // Reading the program's file puts all of it in the page cache, as a program that just ran.
    (void)FileIO::read("/proc/self/exe");
    ASSERT_TRUE(ProcessMemory::mapCode());
    const auto code = mappingHolding(reinterpret_cast<std::uintptr_t>(&ProcessMemory::mapCode));
    ASSERT_TRUE(code.has_value());
    EXPECT_GT(code->sizeKiB, 64u);
    EXPECT_EQ(code->residentKiB, code->sizeKiB);
}

TEST(ProcessMemoryTest, AllocationsAfterBackingTheHeapFindTheirPagesThere) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer serves allocations from memory of its own";
#else
    if (!kernelMapsOnRequest()) GTEST_SKIP() << "the kernel cannot back pages on request";
    // As a hook process runs: freed memory stays, large blocks come from the heap.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    constexpr std::size_t backed = 1024 * 1024;
    ASSERT_TRUE(ProcessMemory::backHeap(backed));
    constexpr std::size_t used = backed / 2;
    auto* block = static_cast<char*>(std::malloc(used));
    ASSERT_NE(block, nullptr);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + used) & ~(page - 1);
    std::vector<unsigned char> resident((end - start) / page);
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(start), end - start, resident.data()), 0);
    std::size_t missing = 0;
    for (unsigned char flags : resident) missing += (flags & 1) == 0;
    EXPECT_EQ(missing, 0u);
    std::free(block);
#endif
}

}  // namespace
}  // namespace lirvex
