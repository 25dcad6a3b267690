#pragma once

#include <cstddef>
#include <cstdint>

namespace lirvex {

// The system's cryptographically secure generator (getrandom). Safe from any thread.
struct SecureRandom {
    static void fill(void* buffer, std::size_t count);
    static std::uint64_t next64();

    // Lets SecureRandom stand wherever a caller-supplied generator is accepted.
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return UINT64_MAX; }
    result_type operator()() { return next64(); }
};

}  // namespace lirvex
