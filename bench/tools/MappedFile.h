#pragma once

// A file's bytes as the benchmark tools read them: mapped rather than read, so that nothing is
// copied or cleared first, with its pages loaded at once. The mapping lasts as long as the process.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

namespace lirvex::bench {

// The bytes of the file at `path`, or nothing (with a message on standard error) when it cannot be
// read.
inline std::optional<std::string_view> mappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path);
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    const void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
    ::close(fd);
    if (size && mapped == MAP_FAILED) {
        std::fprintf(stderr, "cannot map %s\n", path);
        return std::nullopt;
    }
    return std::string_view(static_cast<const char*>(mapped), size);
}

}  // namespace lirvex::bench
