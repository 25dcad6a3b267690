#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace lirvex {

// Large buffers that are filled at once (a whole document widened to UTF-16, the tables built over
// its lines) pay one page fault per 4 KiB page touched, which can cost more than the filling
// itself. Where the system offers transparent huge pages on request, a buffer of several MiB is
// backed by 2 MiB pages instead. Only advice: nothing changes where the system declines.
namespace HugePages {

// The size of one huge page, and the alignment it needs.
inline constexpr std::size_t pageBytes = std::size_t{2} << 20;

// False where the system turned transparent huge pages off altogether, so that advice for them
// would be taken and then ignored.
bool offered();

// Below this many bytes a buffer is left to the ordinary allocator.
inline constexpr std::size_t minimumBytes = std::size_t{4} << 20;

// Call on memory just reserved and not yet written. Buffers below a few MiB are left alone; only
// whole 2 MiB pages inside the range are advised.
void advise(const void* data, std::size_t bytes);

// Memory for `bytes`, at least `minimumBytes` of it in a mapping of its own that starts on a 2 MiB
// boundary and asks for huge pages, so that every page of it, the first one too, can be a huge
// one (advice on memory from the ordinary allocator leaves out the partial 2 MiB at each end,
// which then costs a fault per 4 KiB). Nothing is backed until written: a generous reservation
// costs only address space. Smaller sizes come from the ordinary allocator. Throws
// `std::bad_alloc`.
void* allocate(std::size_t bytes);
// Gives back what `allocate(bytes)` gave, with the same `bytes`.
void deallocate(void* data, std::size_t bytes) noexcept;

// For containers that may grow to many MiB, such as an index of a large file's rows.
template <typename T>
struct Allocator {
    using value_type = T;

    Allocator() = default;
    template <typename U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(HugePages::allocate(count * sizeof(T)));
    }
    void deallocate(T* data, std::size_t count) noexcept { HugePages::deallocate(data, count * sizeof(T)); }

    template <typename U>
    friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
        return true;
    }
};

}  // namespace HugePages
}  // namespace lirvex
