#include "LirvexCore/providers/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace lirvex {
namespace {

[[noreturn]] void fail(const char* operation, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
}

// The umask cannot be read without setting it, which would race with other threads creating
// files; the kernel reports it in the process status instead.
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 022;
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path folder = target.parent_path();
    // Hidden and without the target's extension, so a folder scan never mistakes it for content.
    std::string name(1, '.');
    name += target.filename().string();
    name += ".XXXXXX";
    std::string temporary = (folder / name).string();
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail("mkstemp", target, errno);

    try {
        struct stat existing {};
        mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : (0666 & ~currentUmask());
        if (::fchmod(fd, mode) != 0) fail("fchmod", temporary, errno);
        writeAll(fd, bytes, temporary);
        if (::fsync(fd) != 0) fail("fsync", temporary, errno);
        int closing = ::close(fd);
        fd = -1;
        if (closing != 0) fail("close", temporary, errno);
        if (::rename(temporary.c_str(), target.c_str()) != 0) fail("rename", target, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }

    // Make the rename itself durable; the content is already in place, so a failure here is not
    // worth reporting.
    int directory = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

}  // namespace lirvex
