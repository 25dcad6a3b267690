#pragma once

// Writer processes for the store benchmarks.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

namespace bench {

// Forks the writers, releases them together and returns the wall time until the last one ended.
inline double runWriters(int writers, const std::function<void(int)>& work) {
    int gate[2];
    if (pipe(gate) != 0) std::abort();
    std::vector<pid_t> children;
    for (int i = 0; i < writers; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
            work(i);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    auto start = std::chrono::steady_clock::now();
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
