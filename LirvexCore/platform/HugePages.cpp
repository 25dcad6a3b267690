#include "LirvexCore/platform/HugePages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace lirvex::HugePages {

namespace {

constexpr std::uintptr_t hugePage = pageBytes;

std::size_t roundedUp(std::size_t bytes) { return (bytes + hugePage - 1) & ~(hugePage - 1); }

}  // namespace

bool offered() {
    const int file = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    char buffer[128];
    const ssize_t count = ::read(file, buffer, sizeof buffer);
    ::close(file);
    // The setting in force is the bracketed one: "always [madvise] never".
    return count > 0 && std::string_view(buffer, static_cast<std::size_t>(count)).find("[never]") == std::string_view::npos;
}

void advise(const void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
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

void* allocate(std::size_t bytes) {
    if (bytes < minimumBytes) return ::operator new(bytes);
    const std::size_t length = roundedUp(bytes);
    if (length < bytes || length + hugePage < length) throw std::bad_alloc();
    // One huge page more than needed, so that an aligned stretch lies inside; the rest is unmapped.
    void* mapped = ::mmap(nullptr, length + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + hugePage - 1) & ~(hugePage - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (const std::uintptr_t tail = start + hugePage - aligned; tail > 0) {
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    }
#if defined(MADV_HUGEPAGE)
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void deallocate(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) return;
    if (bytes < minimumBytes) {
        ::operator delete(data);
        return;
    }
    ::munmap(data, roundedUp(bytes));
}

}  // namespace lirvex::HugePages
