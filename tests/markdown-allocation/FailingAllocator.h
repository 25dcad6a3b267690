#pragma once

// Running out of memory on demand: this test program replaces the global operator new, and while
// an `Armed` lives on a thread, the allocations of that thread are counted and the one at a chosen
// place throws std::bad_alloc, as the C++ runtime does when the system refuses. Only that one: the
// memory a failed step held is given back as it unwinds, so what comes after it may allocate
// again. Other threads are not affected.

#include <cstddef>
#include <cstdint>

namespace lirvex::test {

class Armed {
public:
    static constexpr std::size_t never = SIZE_MAX;

    // The allocation at `failAt` (0 for the first one made while armed) throws; `never` only counts.
    explicit Armed(std::size_t failAt = never);
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

    // Allocations asked for while armed, the refused one included.
    std::size_t allocations() const;
    // Bytes asked for by the allocations that were given.
    std::size_t bytes() const;
    bool refused() const;
};

// Stops counting and refusing on this thread before the `Armed` goes: what a test does with the
// value an entry point gave is no part of the entry point.
void disarm();

}  // namespace lirvex::test
