/*
 * Reports the machine's physical memory from sysconf, cached after the first call, unless a
 * ScopedSize has put a nonzero size in the process-wide atomic, which then wins. Each ScopedSize
 * restores the value it replaced, so nested scopes unwind in order.
 */
#include "LirvexCore/platform/PhysicalMemory.h"

#include <unistd.h>

#include <atomic>
#include <limits>

namespace lirvex {
namespace {

// 0 while no test sets a size.
std::atomic<std::size_t> sizeInPlace{0};

std::size_t machineBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    const auto count = static_cast<std::size_t>(pages);
    const auto size = static_cast<std::size_t>(pageSize);
    // Saturates at the largest size_t instead of wrapping when pages times page size overflows.
    if (count > std::numeric_limits<std::size_t>::max() / size) return std::numeric_limits<std::size_t>::max();
    return count * size;
}

}  // namespace

std::size_t PhysicalMemory::bytes() {
    // A set size of 0 falls through to the machine's own.
    if (const std::size_t set = sizeInPlace.load(std::memory_order_relaxed)) return set;
    // The machine's memory does not change while the program runs.
    static const std::size_t machine = machineBytes();
    return machine;
}

PhysicalMemory::ScopedSize::ScopedSize(std::size_t bytes)
    : previous_(sizeInPlace.exchange(bytes, std::memory_order_relaxed)) {}

PhysicalMemory::ScopedSize::~ScopedSize() { sizeInPlace.store(previous_, std::memory_order_relaxed); }

}  // namespace lirvex
