#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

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

// The whole content of a file, read in one go; 0 or the error number in `error`.
std::string readWholeFile(const std::filesystem::path& file, int& error);

}  // namespace FileOperations
}  // namespace lirvex
