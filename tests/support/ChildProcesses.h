#pragma once

#include <fcntl.h>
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

// Something another process holds until the object goes: a forked child takes it with `take`,
// tells whether it got it, and keeps it until it is released; what the child held the kernel lets
// go of when it ends. The child leaves only through _exit, so nothing of the test's machinery runs
// twice, and `take` should do little but system calls. What `take` must keep it keeps in storage
// outside itself, as it returns before the wait.
class HeldInChild {
public:
    explicit HeldInChild(const std::function<bool()>& take) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(release_, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            const char state = take() ? 'h' : 'x';
            [[maybe_unused]] auto told = ::write(ready[1], &state, 1);
            char byte;
            [[maybe_unused]] auto released = ::read(release_[0], &byte, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        release_[0] = -1;
        char state = 0;
        held_ = pid_ > 0 && ::read(ready[0], &state, 1) == 1 && state == 'h';
        ::close(ready[0]);
    }
    ~HeldInChild() { release(); }
    HeldInChild(const HeldInChild&) = delete;
    HeldInChild& operator=(const HeldInChild&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    // Lets the child end, and waits until it has.
    void release() {
        if (release_[1] >= 0) ::close(release_[1]);
        release_[1] = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

// The exit code of `body` run in one forked child.
inline int exitCodeInChild(const std::function<int()>& body) {
    auto codes = runInChildren(1, [&](int) { return body(); });
    return codes.empty() ? -1 : codes.front();
}

}  // namespace lirvex::test
