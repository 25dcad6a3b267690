#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

// An open file descriptor, owned: closed when dropped.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    explicit operator bool() const { return isOpen(); }
    void reset();

private:
    int fd_ = -1;
};

// Small wrappers over the Linux file calls. Failures are reported by error number (0 = success);
// compare them with the symbolic names (ENOSPC, ESTALE, …), never with numbers from elsewhere.
namespace FileOperations {

// The system's description of an error number, in the language of the process's locale.
std::string errorDescription(int errorNumber);
// The symbolic name ("ENOSPC"), or the number as text when it has none.
std::string errorName(int errorNumber);

// Writes all the bytes, retrying after signals; a write that writes nothing is EIO.
int writeAll(int fd, std::string_view bytes);
// fsync, retried after signals.
int sync(int fd);

// Swaps two names in one folder in one atomic step: both keep existing, each now naming the
// other's file (renameat2 with RENAME_EXCHANGE).
int exchange(int directory, const std::string& first, const std::string& second);

// The inode's flags word (FS_IOC_GETFLAGS); 0 on a filesystem that keeps none.
int inodeFlags(int fd, std::uint32_t& flags);

// The names of the file's extended attributes, as the system lists them. A filesystem without
// extended attributes has none. The list is asked for with the size the system gave a moment
// before; when it no longer fits (the attributes changed meanwhile) the error is ERANGE.
int extendedAttributeNames(int fd, std::vector<std::string>& names);
// One attribute's value, under the same size rule.
int extendedAttribute(int fd, const std::string& name, std::string& value);

// The access-control list in text form when it says more than the permission bits (POSIX ACLs
// through libacl); empty when the file has none beyond them or the filesystem keeps none.
std::string extendedAccessControlText(int fd);

// Gives a freshly created file the metadata of another: the user-settable inode flags, owner and
// group (changed only when they differ), permission bits, extended attributes and access-control
// list. Attributes in system namespaces other than the ACL are the filesystem's own and are not
// copied; a security or trusted attribute that the system will not let us set (it labels new
// files by its own policy) is left as the system made it.
int copyMetadata(int from, int to);

}  // namespace FileOperations
}  // namespace lirvex
