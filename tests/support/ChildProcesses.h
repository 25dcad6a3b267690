#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace lirvex::test {

// Runs `body(i)` in `count` forked children held at a gate until all of them exist, so that they
// start together, and gives their exit codes in order (128 + the signal for a child a signal
// ended). A child leaves only through _exit, so nothing of the parent's test machinery (GoogleTest's
// report, exit handlers, buffered output) runs twice; a body that throws exits with 2.
inline std::vector<int> runInChildren(int count, const std::function<int(int)>& body) {
    int gate[2];
    if (::pipe(gate) != 0) return {};
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) > 0) {
            }
            int code = 1;
            try {
                code = body(i);
            } catch (...) {
                code = 2;
            }
            ::_exit(code);
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // releases every child at once
    std::vector<int> codes;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return codes;
}

// The exit code of `body` run in one forked child.
inline int exitCodeInChild(const std::function<int()>& body) {
    auto codes = runInChildren(1, [&](int) { return body(); });
    return codes.empty() ? -1 : codes.front();
}

}  // namespace lirvex::test
