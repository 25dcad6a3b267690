// Reads a Markdown file and writes its rendered HTML to standard output: the whole work a process
// does to show a document, timed against the cmark-gfm command rendering the same file.
#include "LirvexCore/LirvexCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace {

// The file in a string of its size, read straight into it: growing a string as the bytes come
// would copy it and touch twice its memory. A file that grows while it is read is read to its end.
std::optional<std::string> readFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string text;
    // One byte beyond the size, so that the read that finds the end has room.
    text.resize(::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 65536);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(used);
    return text;
}

bool writeAll(const std::string& bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const auto markdown = readFile(argv[1]);
    if (!markdown) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    return writeAll(lirvex::MarkdownRenderer().render(*markdown)) ? 0 : 1;
}
