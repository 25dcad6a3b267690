#include "LirvexCore/platform/ProcessMemory.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace lirvex {
namespace {

struct Segment {
    std::uintptr_t start = 0;
    std::size_t bytes = 0;
};

constexpr std::size_t mostCodeSegments = 4;

struct CodeSegments {
    std::array<Segment, mostCodeSegments> found{};
    std::size_t count = 0;
};

// Whether a few windows spread over the segment are in the page cache: where they are, the rest
// of a program that just ran is too; where not, mapping it all would read all of it from disk.
bool residentSample(const Segment& segment, std::size_t page) {
    constexpr std::size_t windowPages = 16;
    unsigned char resident[windowPages];
    const std::size_t pages = segment.bytes / page;
    if (pages == 0) return false;
    for (const std::size_t at : {std::size_t{0}, pages / 2, pages > windowPages ? pages - windowPages : 0}) {
        const std::size_t count = pages - at < windowPages ? pages - at : windowPages;
        if (::mincore(reinterpret_cast<void*>(segment.start + at * page), count * page, resident) != 0) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if ((resident[i] & 1) == 0) return false;
        }
    }
    return true;
}

}  // namespace

bool ProcessMemory::mapCode() {
#if defined(MADV_POPULATE_READ)
    CodeSegments segments;
    // The first object reported is the program itself.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* out = static_cast<CodeSegments*>(data);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum && out->count < mostCodeSegments; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
                out->found[out->count++] = {info->dlpi_addr + header.p_vaddr, header.p_memsz};
            }
            return 1;
        },
        &segments);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    bool mapped = false;
    for (std::size_t i = 0; i < segments.count; ++i) {
        const std::uintptr_t start = segments.found[i].start & ~(page - 1);
        const std::uintptr_t end = (segments.found[i].start + segments.found[i].bytes + page - 1) & ~(page - 1);
        const Segment whole{start, end - start};
        if (!residentSample(whole, page)) continue;
        if (::madvise(reinterpret_cast<void*>(whole.start), whole.bytes, MADV_POPULATE_READ) == 0) mapped = true;
    }
    return mapped;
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
