#include "LirvexCore/platform/ProcessMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace lirvex {

bool ProcessMemory::backHeap(std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    void* block = std::malloc(bytes);
    if (block == nullptr) return false;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(page - 1);
    const bool backed = end > start && ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0;
    std::free(block);
    return backed;
#else
    (void)bytes;
    return false;
#endif
}

}  // namespace lirvex
