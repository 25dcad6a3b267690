#include "tests/support/OtherUser.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lirvex::test {

namespace {

// Whether the user nobody passes access(2)'s test `mode` on `path`.
bool nobodyMay(const std::filesystem::path& path, int mode) {
    if (::geteuid() != 0) return false;
    // The child makes system calls only: the test may have other threads holding locks.
    const char* name = path.c_str();
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGroup) != 0 || ::setuid(nobodyUser) != 0) ::_exit(2);
        ::_exit(::access(name, mode) == 0 ? 0 : 1);
    }
    if (child < 0) return false;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool nobodyReaches(const std::filesystem::path& path) { return nobodyMay(path, F_OK); }

std::optional<std::filesystem::path> placeForNobody() {
    const auto temporary = std::filesystem::temp_directory_path();
    if (::geteuid() != 0) return temporary;
    // Searchable itself too, so that nobody can reach what is made inside it.
    for (const auto& place : {temporary, std::filesystem::path("/tmp")}) {
        if (nobodyMay(place, X_OK)) return place;
    }
    return std::nullopt;
}

std::filesystem::path programForNobody(const std::filesystem::path& program, const std::filesystem::path& folder) {
    if (nobodyMay(program, X_OK)) return program;
    const auto copy = folder / program.filename();
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    return copy;
}

}  // namespace lirvex::test
