// Reads one file, decodes it from UTF-8 into UTF-16, indexes its lines and scans it under the
// profile named on the command line ("JSON", "XML", "YAML", …); prints the number of diagnostics.
// The whole work a process does to check a document, timed against other programs doing the same.
// On a 50 MB file, copying, clearing and converting memory would otherwise cost more than the
// scan: the file is mapped rather than read, and decoded in one pass (ASCII eight bytes at a
// time) into a buffer that is neither cleared first nor faulted in page by page.
#include "LirvexCore/LirvexCore.h"

#include <cstring>

#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// UTF-8 to UTF-16; each byte that does not begin a well-formed sequence becomes U+FFFD.
std::size_t decodeUTF8(const unsigned char* in, std::size_t size, char16_t* out) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PROFILE FILE\n", argv[0]);
        return 2;
    }
    const auto profile = lirvex::fromRawValue<lirvex::StructuredTextProfile>(argv[1]);
    if (!profile) {
        std::fprintf(stderr, "unknown profile %s\n", argv[1]);
        return 2;
    }
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    const void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
    ::close(fd);
    if (size && mapped == MAP_FAILED) {
        std::fprintf(stderr, "cannot map %s\n", argv[2]);
        return 1;
    }
    // The units, at most one per byte, in memory faulted in by one call rather than page by page.
    void* buffer = ::mmap(nullptr, (size + 1) * sizeof(char16_t), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (buffer == MAP_FAILED) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    auto* units = static_cast<char16_t*>(buffer);
    const std::size_t length = decodeUTF8(static_cast<const unsigned char*>(mapped), size, units);
    const std::u16string_view text(units, length);
    const auto lineStarts = lirvex::StructuredTextLocation::lineStarts(text);
    try {
        const auto result = lirvex::StructuredTextScanner::scan(text, lineStarts, *profile, nullptr);
        std::printf("%zu\n", result.diagnostics.size());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
