#include "LirvexCore/platform/ProcessMemory.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace lirvex {
namespace {

bool kernelBacksOnRequest() {
#if defined(MADV_POPULATE_WRITE)
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool taken = ::madvise(page, 4096, MADV_POPULATE_WRITE) == 0;
    ::munmap(page, 4096);
    return taken;
#else
    return false;
#endif
}

TEST(ProcessMemoryTest, AllocationsAfterBackingTheHeapFindTheirPagesThere) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer serves allocations from memory of its own";
#else
    if (!kernelBacksOnRequest()) GTEST_SKIP() << "the kernel cannot back pages on request";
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
