#include "LirvexCore/platform/FileIdentity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace lirvex {
namespace {

bool sameFile(const struct statx& a, const struct stat& b) {
    return makedev(a.stx_dev_major, a.stx_dev_minor) == b.st_dev && a.stx_ino == b.st_ino;
}

// The inode generation, read through an open descriptor. Only regular files and folders are
// opened: opening a device or a FIFO can have effects of its own. The descriptor must still name
// the file that was examined, in case the path was replaced in between.
std::optional<std::uint32_t> generationOf(const std::filesystem::path& path, const struct statx& info) {
    if (!S_ISREG(info.stx_mode) && !S_ISDIR(info.stx_mode)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::uint32_t> result;
    struct stat opened {};
    // The kernel stores an int through the pointer whatever the request's declared size.
    unsigned int generation = 0;
    if (::fstat(fd, &opened) == 0 && sameFile(info, opened) && ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        result = generation;
    }
    ::close(fd);
    return result;
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int byteCount) {
    for (int i = byteCount - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<FileIdentity> FileIdentity::of(const std::filesystem::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0) {
        return std::nullopt;
    }
    if (!(info.stx_mask & STATX_INO)) return std::nullopt;
    FileIdentity identity;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    identity.generation = generationOf(path, info);
    if (info.stx_mask & STATX_BTIME) identity.birthTime = BirthTime{info.stx_btime.tv_sec, info.stx_btime.tv_nsec};
    return identity;
}

std::vector<std::uint8_t> FileIdentity::bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(32);
    appendBigEndian(out, device, 8);
    appendBigEndian(out, inode, 8);
    if (generation) appendBigEndian(out, *generation, 4);
    if (birthTime) {
        appendBigEndian(out, static_cast<std::uint64_t>(birthTime->seconds), 8);
        appendBigEndian(out, birthTime->nanoseconds, 4);
    }
    return out;
}

}  // namespace lirvex
