#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace lirvex {

// SHA-256 on OpenSSL's EVP interface; one-shot or fed in pieces. Starting a digest throws
// std::bad_alloc where OpenSSL is refused memory.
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

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace lirvex
