/*
 * Replaces every global operator new and delete of the program with ones built on malloc,
 * aligned_alloc and free; on a thread where an Armed is live, it counts each allocation and
 * refuses the one at the chosen index. The throwing forms turn that refusal into std::bad_alloc,
 * and the nothrow forms return null. The state is per thread, so one thread's counting never
 * touches another's. Armed resets it on construction; destruction or disarm stop counting but
 * leave the figures readable.
 */
#include "tests/markdown-allocation/FailingAllocator.h"

#include <cstdlib>
#include <new>

namespace lirvex::test {
namespace {

struct ThreadState {
    bool armed = false;
    std::size_t failAt = Armed::never;
    std::size_t count = 0;
    std::size_t bytes = 0;
    bool refused = false;
};

// thread_local gives each thread its own count, index and flags.
thread_local ThreadState state;

// Whether this allocation is the one to refuse; counts it either way.
bool refuseThis(std::size_t size) {
    if (!state.armed) return false;
    // The index is taken before the check, so a refused allocation is still counted in
    // allocations() but never added to bytes().
    const std::size_t index = state.count++;
    if (index == state.failAt) {
        state.refused = true;
        return true;
    }
    state.bytes += size;
    return false;
}

void* allocate(std::size_t size, std::size_t alignment) {
    if (refuseThis(size)) return nullptr;
    // malloc(0) may return null, which the throwing forms would report as a refusal, so a
    // zero-byte request asks for one byte.
    if (size == 0) size = 1;
    // The plain forms pass alignment 0, which always takes this malloc path.
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 rounds up to
    // 128.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    void* block = allocate(size, alignment);
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

// Each new Armed starts from index 0 with zero bytes and no refusal.
Armed::Armed(std::size_t failAt) { state = {true, failAt, 0, 0, false}; }
Armed::~Armed() { state.armed = false; }
std::size_t Armed::allocations() const { return state.count; }
std::size_t Armed::bytes() const { return state.bytes; }
bool Armed::refused() const { return state.refused; }
void disarm() { state.armed = false; }

}  // namespace lirvex::test

using lirvex::test::allocate;
using lirvex::test::allocateOrThrow;

void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}

// free suits blocks from both malloc and aligned_alloc, so every delete form, sized or aligned,
// ends here.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
