/*
 * Creates a path's missing folders and an empty file through direct system calls, asking the
 * kernel for modes 0700 and 0600.
 */
#include "LirvexCore/platform/PrivateFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lirvex {

void PrivateFolders::createDirectories(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    // The missing tail of the path, made from the top down.
    std::vector<std::filesystem::path> missing;
    // Walks from the full path upward until some component exists; an existing component that is
    // not a folder ends the call with not_a_directory before anything is made.
    for (auto folder = path; !folder.empty(); folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                error = std::make_error_code(std::errc::not_a_directory);
                return;
            }
            break;
        }
        missing.push_back(folder);
        // The root is its own parent, so without this check the walk would never end there.
        if (folder == folder.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            error = std::error_code(errno, std::generic_category());
            return;
        }
    }
}

void PrivateFolders::createFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace lirvex
