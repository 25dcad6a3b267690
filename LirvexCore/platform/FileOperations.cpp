#include "LirvexCore/platform/FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace lirvex {

void FileDescriptor::reset() {
    // Not retried on EINTR: on Linux the descriptor is gone whatever close reports.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace FileOperations {

std::string errorDescription(int errorNumber) { return std::system_category().message(errorNumber); }

std::string errorName(int errorNumber) {
    if (const char* name = strerrorname_np(errorNumber)) return name;
    return std::to_string(errorNumber);
}

std::string readWholeFile(const std::filesystem::path& file, int& error) {
    error = 0;
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = errno;
        return {};
    }
    struct stat status {};
    std::size_t expected = 0;
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        expected = static_cast<std::size_t>(status.st_size);
    }
    // One byte more than the size, so that the end of the file shows without growing the buffer.
    std::string bytes(expected + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() < 65536 ? 65536 : bytes.size() * 2);
        ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return {};
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace FileOperations
}  // namespace lirvex
