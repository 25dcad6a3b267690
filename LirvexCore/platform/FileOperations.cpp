#include "LirvexCore/platform/FileOperations.h"

#include "LirvexCore/platform/FileSystemCalls.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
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

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = FileSystemCalls::current().write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int sync(int fd) {
    while (FileSystemCalls::current().fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int exchange(int directory, const std::string& first, const std::string& second) {
    if (FileSystemCalls::current().renameat2(directory, first.c_str(), directory, second.c_str(), RENAME_EXCHANGE) != 0)
        return errno;
    return 0;
}

namespace {

// What a filesystem answers when it keeps no inode flags, extended attributes or ACLs at all.
bool isUnsupported(int error) { return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

// Flags a person or a tool sets on purpose, and that bear on how the file is kept. Immutable and
// append-only are left out: they would keep the new file from being written, and a target that
// has them cannot be replaced anyway. The rest (extents, encryption, casefolding, …) belong to
// the filesystem.
constexpr std::uint32_t copiedInodeFlags =
    FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL;

int setInodeFlags(int fd, std::uint32_t flags) {
    int value = static_cast<int>(flags);  // the kernel reads an int, whatever the ioctl's name says
    if (::ioctl(fd, FS_IOC_SETFLAGS, &value) != 0) return errno;
    return 0;
}

// Both calls report the size they need when given no buffer; a second call with exactly that
// size must fill it.
template <class Call>
int readSized(std::string& out, Call&& call) {
    out.clear();
    ssize_t size = call(nullptr, 0);
    if (size < 0) return errno;
    if (size == 0) return 0;
    out.resize(static_cast<std::size_t>(size));
    ssize_t got = call(out.data(), out.size());
    if (got < 0) return errno;
    if (got != size) return ERANGE;
    return 0;
}

struct FreeACL {
    void operator()(void* object) const { acl_free(object); }
};

}  // namespace

int inodeFlags(int fd, std::uint32_t& flags) {
    flags = 0;
    int value = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) {
        // Some filesystems answer EINVAL instead of ENOTTY for a call they do not know.
        if (isUnsupported(errno) || errno == EINVAL) return 0;
        return errno;
    }
    flags = static_cast<std::uint32_t>(value);
    return 0;
}

int extendedAttributeNames(int fd, std::vector<std::string>& names) {
    names.clear();
    std::string list;
    int error = readSized(list, [fd](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); });
    if (error != 0) return isUnsupported(error) ? 0 : error;
    std::string_view rest(list);
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        std::string_view name = rest.substr(0, end);
        if (!name.empty()) names.emplace_back(name);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return 0;
}

int extendedAttribute(int fd, const std::string& name, std::string& value) {
    return readSized(value,
                     [&](char* buffer, std::size_t size) { return ::fgetxattr(fd, name.c_str(), buffer, size); });
}

std::string extendedAccessControlText(int fd) {
    std::unique_ptr<void, FreeACL> acl(acl_get_fd(fd));
    if (!acl) return {};
    if (acl_equiv_mode(static_cast<acl_t>(acl.get()), nullptr) != 1) return {};
    ssize_t length = 0;
    std::unique_ptr<void, FreeACL> text(acl_to_text(static_cast<acl_t>(acl.get()), &length));
    if (!text || length < 0) return {};
    return std::string(static_cast<const char*>(text.get()), static_cast<std::size_t>(length));
}

int copyMetadata(int from, int to) {
    struct stat source {}, target {};
    if (::fstat(from, &source) != 0 || ::fstat(to, &target) != 0) return errno;

    std::uint32_t sourceFlags = 0, targetFlags = 0;
    if (int error = inodeFlags(from, sourceFlags)) return error;
    if (int error = inodeFlags(to, targetFlags)) return error;
    const std::uint32_t wanted = (targetFlags & ~copiedInodeFlags) | (sourceFlags & copiedInodeFlags);
    if (wanted != targetFlags) {
        if (int error = setInodeFlags(to, wanted)) return error;
    }

    if (source.st_uid != target.st_uid || source.st_gid != target.st_gid) {
        if (::fchown(to, source.st_uid, source.st_gid) != 0) return errno;
    }
    // After the owner: changing it clears the set-id bits.
    if (FileSystemCalls::current().fchmod(to, source.st_mode & 07777) != 0) return errno;

    std::vector<std::string> names;
    if (int error = extendedAttributeNames(from, names)) return error;
    for (const std::string& name : names) {
        if (name.starts_with("system.")) continue;
        std::string value;
        if (int error = extendedAttribute(from, name, value)) return error;
        if (FileSystemCalls::current().fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
            const int error = errno;
            const bool systemLabelled = name.starts_with("security.") || name.starts_with("trusted.");
            if (systemLabelled && (error == EPERM || error == EACCES || isUnsupported(error))) continue;
            return error;
        }
    }

    std::unique_ptr<void, FreeACL> acl(acl_get_fd(from));
    if (!acl) return isUnsupported(errno) ? 0 : errno;
    // Set even when it says no more than the permission bits: the new file may have inherited an
    // extended one from the folder's default ACL.
    if (acl_set_fd(to, static_cast<acl_t>(acl.get())) != 0) {
        const int error = errno;
        const bool minimal = acl_equiv_mode(static_cast<acl_t>(acl.get()), nullptr) == 0;
        if (!(minimal && isUnsupported(error))) return error;
    }
    return 0;
}

}  // namespace FileOperations
}  // namespace lirvex
