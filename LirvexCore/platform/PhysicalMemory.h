#pragma once

#include <cstddef>

namespace lirvex {

// The machine's physical memory, for bounds that must hold on the machine the program runs on
// rather than grow with its input.
struct PhysicalMemory {
    // The physical pages times the page size, or the size tests put in its place; 0 where the
    // system does not say.
    static std::size_t bytes();

    // Puts `bytes` in place of the machine's own size for every thread while it lives, so that a
    // test can run a bound that follows the machine's memory on a machine of any size.
    class ScopedSize {
    public:
        explicit ScopedSize(std::size_t bytes);
        ~ScopedSize();
        ScopedSize(const ScopedSize&) = delete;
        ScopedSize& operator=(const ScopedSize&) = delete;

    private:
        std::size_t previous_;
    };
};

}  // namespace lirvex
