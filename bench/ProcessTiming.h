#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace lirvex::bench {

// What runs of a program cost, averaged per run: wall-clock seconds, and the processor seconds
// (user and system) the program itself used, which a loaded machine disturbs less.
struct ProcessTimes {
    double wall = 0;
    double processor = 0;
};

// Times `runs` runs of the program, its output sent to /dev/null. Zeros when it cannot be started,
// or, with `requireSuccess`, when a run exits with another status than 0.
inline ProcessTimes processTimes(const std::vector<std::string>& arguments, int runs, bool requireSuccess = false) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    double processor = 0;
    bool failed = false;
    for (int i = 0; i < runs && !failed; ++i) {
        pid_t child = 0;
        if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            failed = true;
            break;
        }
        int status = 0;
        struct rusage usage {};
        while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        processor += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        failed = requireSuccess && (!WIFEXITED(status) || WEXITSTATUS(status) != 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return {};
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {wall / runs, processor / runs};
}

// Wall-clock seconds of one run, averaged over `runs`; 0 when the program cannot be started.
inline double processSeconds(const std::vector<std::string>& arguments, int runs) {
    return processTimes(arguments, runs).wall;
}

}  // namespace lirvex::bench
