#pragma once

// A file's UTF-8 bytes decoded into UTF-16 the way the benchmark tools need on files of tens of
// megabytes, where copying, clearing and converting memory would otherwise cost more than the work
// measured: the file is mapped rather than read, and decoded in one pass by the library's decoder
// into a buffer that is never cleared first and is backed by huge pages where the system allows.
// The mappings last as long as the process.

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/HugePages.h"
#include "bench/tools/MappedFile.h"

#include <sys/mman.h>

#include <cstdio>
#include <optional>
#include <string_view>

namespace lirvex::bench {

// The text of the file at `path`, or nothing (with a message on standard error) when it cannot be
// read.
inline std::optional<std::u16string_view> mappedUTF16File(const char* path) {
    const std::optional<std::string_view> mapped = mappedFile(path);
    if (!mapped) return std::nullopt;
    const std::size_t size = mapped->size();
    // The units, at most one per byte, in 2 MiB pages where the system grants them: on 4 KiB pages
    // the faults and address-translation misses of a buffer this size cost more than the decoding.
    const std::size_t bytes = (size + 1) * sizeof(char16_t);
    void* buffer = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        std::fprintf(stderr, "out of memory\n");
        return std::nullopt;
    }
    HugePages::advise(buffer, bytes);
    auto* units = static_cast<char16_t*>(buffer);
    return std::u16string_view(units, Unicode::decodeUTF8(*mapped, units));
}

}  // namespace lirvex::bench
