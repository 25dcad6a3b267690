#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace lirvex {

// SHA-256 on OpenSSL's EVP interface; one-shot or fed in pieces. Starting a digest throws
// std::bad_alloc where OpenSSL is refused memory.
//
// OpenSSL starts up once per process (its default context, its configuration, the SHA-256 method
// fetched once and kept), and never again, even when that start-up failed for want of memory: such
// a process could never hash. A program that hashes calls `start` before any work and ends at once
// when it fails. Elsewhere the first hash starts OpenSSL, and a start-up that fails there ends the
// process with the one line "<program>: out of memory" and exit status 71, rather than let it run
// on with every later hash failing.
class SHA256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    SHA256();
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;

    void update(const void* data, std::size_t count);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    Digest finalize();

    static Digest hash(const void* data, std::size_t count);
    static Digest hash(std::string_view bytes) { return hash(bytes.data(), bytes.size()); }

    // OpenSSL's start-up, run by the first call (or the first hash); whether it succeeded, the
    // same for every later call.
    static bool start();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace lirvex
