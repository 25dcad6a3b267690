#pragma once

// Writer processes for the store benchmarks.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

namespace bench {

struct WritersRun {
    double seconds = 0;  // from the release to the end of the last writer
    int failed = 0;      // writers that did not exit with status 0
};

// Forks the writers, releases them together and waits for all of them. A writer that fails is
// counted, not fatal: a baseline program that gives up on a busy database is a result to report.
inline WritersRun runWriters(int writers, const std::function<void(int)>& work) {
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
        if (pid < 0) std::abort();
        children.push_back(pid);
    }
    close(gate[0]);
    auto start = std::chrono::steady_clock::now();
    close(gate[1]);
    WritersRun run;
    for (pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++run.failed;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

}  // namespace bench
