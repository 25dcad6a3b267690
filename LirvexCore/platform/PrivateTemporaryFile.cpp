/*
 * Makes a uniquely named folder with mkdtemp, writes the bytes to one new file inside it, and
 * returns an object whose destructor or remove unlinks the file and then removes the folder. Moves
 * clear the source's paths, so only one object ever removes them.
 */
#include "LirvexCore/platform/PrivateTemporaryFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lirvex {

std::variant<PrivateTemporaryFile, std::string> PrivateTemporaryFile::create(const std::filesystem::path& parent,
                                                                             std::string_view folderPrefix,
                                                                             std::string_view fileName,
                                                                             std::string_view bytes) {
    // A slash, "." or ".." would put the file outside the new folder or on the folder itself, so
    // such a name is refused with EINVAL before anything is made.
    if (fileName.empty() || fileName.find('/') != std::string_view::npos || fileName == "." || fileName == "..") {
        return std::string(std::strerror(EINVAL));
    }
    std::string folderTemplate = (parent / (std::string(folderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(folderTemplate.data()) == nullptr) return std::string(std::strerror(errno));
    PrivateTemporaryFile file(folderTemplate, std::filesystem::path(folderTemplate) / std::string(fileName));
    int fd = ::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        // With no file made, only the folder is left for the destructor to remove.
        file.path_.clear();
        return std::string(std::strerror(error));
    }
    int error = 0;
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // A write that returns zero would loop forever, so it counts as EIO.
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // A close error is reported only when writing succeeded, so the first error wins; on any
    // error, returning the message destroys `file`, removing the file and folder.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return std::string(std::strerror(error));
    return file;
}

PrivateTemporaryFile::PrivateTemporaryFile(PrivateTemporaryFile&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
    other.folder_.clear();
    other.path_.clear();
}

PrivateTemporaryFile& PrivateTemporaryFile::operator=(PrivateTemporaryFile&& other) noexcept {
    if (this != &other) {
        remove();
        folder_ = std::move(other.folder_);
        path_ = std::move(other.path_);
        other.folder_.clear();
        other.path_.clear();
    }
    return *this;
}

void PrivateTemporaryFile::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    path_.clear();
    folder_.clear();
}

}  // namespace lirvex
