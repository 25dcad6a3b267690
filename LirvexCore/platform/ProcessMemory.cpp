#include "LirvexCore/platform/ProcessMemory.h"

#include "LirvexCore/platform/HugePages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace lirvex {

namespace {

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define LIRVEX_GLIBC_HEAP 1

constexpr std::uintptr_t hugePage = HugePages::pageBytes;
// glibc's chunk header: a block's address lies this far past its chunk, and a chunk's size is
// the request plus one size word, rounded up to 16.
constexpr std::uintptr_t chunkToBlock = 16;
constexpr std::uintptr_t sizeWord = 8;
// The free top chunk's own header stays just below the boundary, in a page already in use or
// about to be, so that nothing is written in the huge stretch before it is advised.
constexpr std::uintptr_t topHeader = 32;

std::uintptr_t programBreak() { return reinterpret_cast<std::uintptr_t>(::sbrk(0)); }

// The free chunk at the top of glibc's main heap ends at the program break, and its size is what
// `mallinfo2` calls the keep cost.
std::uintptr_t topChunk() { return programBreak() - ::mallinfo2().keepcost; }
#endif

}  // namespace

bool ProcessMemory::heapOnHugePage() {
#if defined(LIRVEX_GLIBC_HEAP) && defined(MADV_HUGEPAGE)
    if (!HugePages::offered()) return false;
    const std::uintptr_t top = topChunk();
    std::uintptr_t boundary = (top + hugePage - 1) & ~(hugePage - 1);
    // The padding has to be large enough that no free list could serve it: it must come from the top.
    if (boundary - top < 64 * 1024 + topHeader) boundary += hugePage;
    const std::uintptr_t padChunk = boundary - topHeader - top;
    // When the heap has to grow for the padding, it grows past the huge stretch in the same step.
    ::mallopt(M_TOP_PAD, static_cast<int>(hugePage + 256 * 1024));
    void* padding = std::malloc(padChunk - sizeWord);
    bool moved = padding != nullptr && reinterpret_cast<std::uintptr_t>(padding) == top + chunkToBlock;
    if (moved && programBreak() < boundary + hugePage) {
        // The heap did not have to grow: a block taken from the top and given back makes it.
        std::free(std::malloc(hugePage + 128 * 1024));
    }
    moved = moved && topChunk() == boundary - topHeader && programBreak() >= boundary + hugePage;
    ::mallopt(M_TOP_PAD, 128 * 1024);  // glibc's own default again
    if (!moved) {
        std::free(padding);
        return false;
    }
    // The padding stays allocated: freed, it would serve small blocks from pages below the stretch.
    return ::madvise(reinterpret_cast<void*>(boundary), hugePage, MADV_HUGEPAGE) == 0;
#else
    return false;
#endif
}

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
