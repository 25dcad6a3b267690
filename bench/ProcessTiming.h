#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace lirvex::bench {

// Seconds one run of the program takes, averaged over `runs`, its output sent to /dev/null.
// 0 when it cannot be started, or, with `requireSuccess`, when a run exits with another status
// than 0.
inline double processSeconds(const std::vector<std::string>& arguments, int runs, bool requireSuccess = false) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    bool failed = false;
    for (int i = 0; i < runs && !failed; ++i) {
        pid_t child = 0;
        if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            failed = true;
            break;
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        failed = requireSuccess && (!WIFEXITED(status) || WEXITSTATUS(status) != 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return 0.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

}  // namespace lirvex::bench
