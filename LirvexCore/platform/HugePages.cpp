#include "LirvexCore/platform/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace lirvex::HugePages {

void advise(const void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
    if (data == nullptr || bytes < 2 * hugePage) return;
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (address + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t end = (address + bytes) & ~(hugePage - 1);
    // The advice fails harmlessly where huge pages are off or the range is not anonymous memory.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace lirvex::HugePages
