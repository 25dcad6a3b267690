// Runs one of the heap preparations the way a hook process does and prints what the allocations
// after it found. Built without the sanitizers, whose allocators would stand in for the C
// library's: usage `lirvex_heap_probe huge|back`; exit 77 where the kernel lacks what the
// preparation asks of it.
#include "LirvexCore/platform/HugePages.h"
#include "LirvexCore/platform/ProcessMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int unsupported = 77;

bool kernelTakes(int advice) {
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool taken = ::madvise(page, 4096, advice) == 0;
    ::munmap(page, 4096);
    return taken;
}

// The "VmFlags" line of the mapping that starts at `start`, empty when no mapping starts there.
std::string mappingFlags(std::uintptr_t start) {
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool inMapping = false;
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> from >> dash && dash == '-') inMapping = from == start;
        if (inMapping && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

int huge() {
#if defined(MADV_HUGEPAGE)
    if (!kernelTakes(MADV_HUGEPAGE) || !lirvex::HugePages::offered()) return unsupported;
    // Nothing is printed before the blocks are taken: the output's buffer is an allocation too.
    const bool moved = lirvex::ProcessMemory::heapOnHugePage();
    constexpr std::uintptr_t stretch = 2 * 1024 * 1024;
    constexpr std::size_t blockSize = 96 * 1024;
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(std::malloc(blockSize));
    std::printf("moved: %d\n", moved);
    const auto first = reinterpret_cast<std::uintptr_t>(blocks.front());
    const std::uintptr_t boundary = (first + stretch - 1) & ~(stretch - 1);
    std::printf("first block below the boundary by: %ju\n", static_cast<std::uintmax_t>(boundary - first));
    int inside = 0;
    for (void* block : blocks) {
        const auto start = reinterpret_cast<std::uintptr_t>(block);
        inside += start >= boundary - 16 && start + blockSize <= boundary + stretch;
    }
    std::printf("blocks inside the stretch: %d of %zu\n", inside, blocks.size());
    std::printf("stretch advised: %d\n", mappingFlags(boundary).find(" hg") != std::string::npos);
    return 0;
#else
    return unsupported;
#endif
}

int back() {
#if defined(MADV_POPULATE_WRITE)
    if (!kernelTakes(MADV_POPULATE_WRITE)) return unsupported;
    constexpr std::size_t backed = 1024 * 1024;
    const bool taken = lirvex::ProcessMemory::backHeap(backed);
    constexpr std::size_t used = backed / 2;
    auto* block = static_cast<char*>(std::malloc(used));
    std::printf("backed: %d\n", taken);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + used) & ~(page - 1);
    std::vector<unsigned char> resident((end - start) / page);
    if (::mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0) return 1;
    std::size_t missing = 0;
    for (unsigned char flags : resident) missing += (flags & 1) == 0;
    std::printf("pages not yet backed: %zu\n", missing);
    return 0;
#else
    return unsupported;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // As a hook process runs: freed memory stays, large blocks come from the heap.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    if (std::strcmp(argv[1], "huge") == 0) return huge();
    if (std::strcmp(argv[1], "back") == 0) return back();
    return 2;
}
