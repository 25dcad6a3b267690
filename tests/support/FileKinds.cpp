/*
 * Makes the kinds of file a small-file reader meets side by side in one folder, and runs a check
 * as a user that permission bits bind, giving back its text. As root, runUnprivileged forks a
 * child that hands the folder tree to nobody, drops supplementary groups, then group, then user,
 * runs the body and sends its text through a pipe. The parent reads that text until end of file
 * and then reaps the child. A run that is not root's calls the body in this process.
 */
#include "tests/support/FileKinds.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace lirvex::test {
namespace {

// The stream is truncated on open; a failed open or a short write leaves it failed, which throws.
void writeFile(const std::filesystem::path& file, std::string_view content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

void FileKinds::make(const std::filesystem::path& folder, std::string_view extension, std::string_view content,
                     std::uint64_t largeSize) {
    const std::string ext(extension);
    std::filesystem::create_directories(folder);
    // mkfifo fails when the name already exists, so making the set twice in one folder throws
    // here.
    if (::mkfifo((folder / ("fifo" + ext)).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    writeFile(folder / "target.data", content);
    // The target is relative, so it resolves against the link's own folder.
    std::filesystem::create_symlink("target.data", folder / ("link" + ext));
    std::filesystem::create_directory(folder / ("folder" + ext));
    writeFile(folder / ("large" + ext), "");
    std::filesystem::resize_file(folder / ("large" + ext), largeSize);
    writeFile(folder / ("denied" + ext), content);
    // Permissions are cleared last: after this, only root could still write the content.
    std::filesystem::permissions(folder / ("denied" + ext), std::filesystem::perms::none);
}

std::string runUnprivileged(const std::filesystem::path& folder, const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    // The reason is returned as the body's text rather than thrown, so the test reports it like
    // any other result.
    if (!nobodyReaches(folder)) return "the user nobody cannot reach " + folder.string();
    int channel[2];
    if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        std::error_code ignored;
        // The folder is chowned and then each entry is lchowned, so a symlink changes owner itself
        // instead of its target. The first failure stops the loop, and the result stays "cannot
        // become nobody".
        bool handed = ::chown(folder.c_str(), nobodyUser, nobodyGroup) == 0;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
             handed && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            handed = ::lchown(it->path().c_str(), nobodyUser, nobodyGroup) == 0;
        }
        std::string result = "cannot become nobody";
        // setgroups and setgid need root, so they must come before setuid gives it up.
        if (handed && ::setgroups(0, nullptr) == 0 && ::setgid(nobodyGroup) == 0 && ::setuid(nobodyUser) == 0) {
            try {
                result = body();
            } catch (const std::exception& error) {
                result = std::string("uncaught: ") + error.what();
            }
        }
        const char* next = result.data();
        std::size_t left = result.size();
        // Each write may take only part of the text, so the loop advances until all is sent or a
        // write fails.
        while (left > 0) {
            ssize_t written = ::write(channel[1], next, left);
            if (written <= 0) break;
            next += written;
            left -= static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string result;
    char buffer[4096];
    // End of file comes only once the child's write end closes, so the parent's copy had to be
    // closed first.
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(got));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child exits 0 on its own, so any other status means it was killed or ended abnormally.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
    return result;
}

}  // namespace lirvex::test
