#pragma once

// A file's UTF-8 bytes decoded into UTF-16 the way the benchmark tools need on files of tens of
// megabytes, where copying, clearing and converting memory would otherwise cost more than the work
// measured: the file is mapped rather than read, and decoded in one pass (ASCII eight bytes at a
// time) into a buffer that is neither cleared first nor faulted in page by page. The mappings last
// as long as the process.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace lirvex::bench {

// UTF-8 to UTF-16; each byte that does not begin a well-formed sequence becomes U+FFFD.
inline std::size_t decodeUTF8(const unsigned char* in, std::size_t size, char16_t* out) {
    char16_t* const start = out;
    std::size_t i = 0;
    while (i < size) {
        const unsigned b = in[i];
        if (b < 0x80) {
            *out++ = static_cast<char16_t>(b);
            ++i;
            while (i + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, in + i, 8);
                if (word & 0x8080808080808080ULL) break;
                for (int k = 0; k < 8; ++k) out[k] = in[i + k];
                out += 8;
                i += 8;
            }
            continue;
        }
        const unsigned b1 = i + 1 < size ? in[i + 1] : 0;
        const unsigned b2 = i + 2 < size ? in[i + 2] : 0;
        const unsigned b3 = i + 3 < size ? in[i + 3] : 0;
        if (b >= 0xE0 && b <= 0xEF && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
            const unsigned c = ((b & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
            if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
                *out++ = static_cast<char16_t>(c);
                i += 3;
                continue;
            }
        } else if (b >= 0xC2 && b <= 0xDF && (b1 & 0xC0) == 0x80) {
            *out++ = static_cast<char16_t>(((b & 0x1F) << 6) | (b1 & 0x3F));
            i += 2;
            continue;
        } else if (b >= 0xF0 && b <= 0xF4 && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && (b3 & 0xC0) == 0x80) {
            const unsigned c = ((b & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
            if (c >= 0x10000 && c <= 0x10FFFF) {
                *out++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                *out++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                i += 4;
                continue;
            }
        }
        *out++ = 0xFFFD;
        ++i;
    }
    return static_cast<std::size_t>(out - start);
}


// The text of the file at `path`, or nothing (with a message on standard error) when it cannot be
// read.
inline std::optional<std::u16string_view> mappedUTF16File(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    const void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
    ::close(fd);
    if (size && mapped == MAP_FAILED) {
        std::fprintf(stderr, "cannot map %s\n", path);
        return std::nullopt;
    }
    // The units, at most one per byte, in memory faulted in by one call rather than page by page.
    void* buffer = ::mmap(nullptr, (size + 1) * sizeof(char16_t), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (buffer == MAP_FAILED) {
        std::fprintf(stderr, "out of memory\n");
        return std::nullopt;
    }
    auto* units = static_cast<char16_t*>(buffer);
    return std::u16string_view(units, decodeUTF8(static_cast<const unsigned char*>(mapped), size, units));
}

}  // namespace lirvex::bench
