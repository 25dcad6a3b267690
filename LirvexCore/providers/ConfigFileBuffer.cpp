#include "LirvexCore/providers/ConfigFileBuffer.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/providers/ConfigEditor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace lirvex {

namespace {

std::system_error systemError(int code, const std::string& what) {
    return std::system_error(code, std::generic_category(), what);
}

// The process's file-creation mask, read without changing it (umask(2) can only be read by
// setting it, which would race with other threads creating files).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (...) {
                break;
            }
        }
    }
    return 022;
}

// The file a path names after following symbolic links, so that replacing it keeps the link.
std::filesystem::path followLinks(const std::filesystem::path& file) {
    std::filesystem::path target = file;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(target, error)) return target;
        std::filesystem::path link = std::filesystem::read_symlink(target, error);
        if (error) return target;
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return target;
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw systemError(errno, "写入 " + path + " 失败");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
    const std::filesystem::path target = followLinks(file);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".lirvex-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    int fd = ::mkstemp(name.data());
    if (fd < 0) throw systemError(errno, "无法在 " + folder.string() + " 里创建临时文件");
    const std::string temporary(name.data());
    try {
        struct stat original {};
        if (::stat(target.c_str(), &original) == 0) {
            // Configuration files holding tokens are often 0600; the replacement keeps the bits.
            if (::fchmod(fd, original.st_mode & 07777) != 0) throw systemError(errno, "无法设置 " + temporary + " 的权限");
            struct stat created {};
            if (::fstat(fd, &created) == 0 && (created.st_uid != original.st_uid || created.st_gid != original.st_gid)) {
                // Keeps the owner when run with the rights to; otherwise the new file is ours.
                [[maybe_unused]] int ignored = ::fchown(fd, original.st_uid, original.st_gid);
            }
        } else if (::fchmod(fd, 0666 & ~currentUmask()) != 0) {
            throw systemError(errno, "无法设置 " + temporary + " 的权限");
        }
        writeAll(fd, bytes, temporary);
        if (::fsync(fd) != 0) throw systemError(errno, "无法把 " + temporary + " 写到磁盘");
        int closing = ::close(fd);
        fd = -1;
        if (closing != 0) throw systemError(errno, "写入 " + temporary + " 失败");
        if (::rename(temporary.c_str(), target.c_str()) != 0) throw systemError(errno, "无法替换 " + target.string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is durable only once the folder is flushed; a failure here loses nothing.
    int folderFD = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFD >= 0) {
        ::fsync(folderFD);
        ::close(folderFD);
    }
}

void ConfigFileBuffer::read() {
    const std::string location = fileURL.string();
    auto unreadable = [&](int code) {
        return ConfigEditorError(ConfigEditorError::Kind::unreadable, location,
                                 "读不出来：" + std::string(std::strerror(code)));
    };
    int fd = ::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            text.clear();
            loadedText.clear();
            return;
        }
        throw unreadable(errno);
    }
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            throw unreadable(code);
        }
        if (count == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (!Unicode::isValidUTF8(bytes)) {
        throw ConfigEditorError(ConfigEditorError::Kind::unreadable, location, "不是 UTF-8 文本");
    }
    text = bytes;
    loadedText = std::move(bytes);
}

bool ConfigFileBuffer::write() {
    if (text == loadedText) return false;
    std::filesystem::path folder = fileURL.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
    replaceFileAtomically(fileURL, text);
    loadedText = text;
    return true;
}

}  // namespace lirvex
