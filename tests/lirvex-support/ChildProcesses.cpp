/*
 * Starts a shell command in a new process group with its standard output on a pipe, reads that
 * output a line at a time, and kills the whole group on end or on destruction. readLine keeps any
 * bytes after the first newline in buffered_ for the next call. end sets pid_ to -1, so the
 * destructor's second call does nothing.
 */
#include "tests/lirvex-support/ChildProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace lirvex::test {

ChildGroup::ChildGroup(const std::string& script) {
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the shell the leader of its own group, so the group id equals pid_ and
    // kill(-pid_) reaches the shell and everything it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string shell = "/bin/sh", flag = "-c", command = script;
    char* argv[] = {shell.data(), flag.data(), command.data(), nullptr};
    int status = posix_spawn(&pid_, argv[0], &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFDs[1]);
    output_ = pipeFDs[0];
    if (status != 0) throw std::runtime_error("cannot start /bin/sh");
}

ChildGroup::~ChildGroup() {
    end();
    if (output_ >= 0) ::close(output_);
}

std::string ChildGroup::readLine() {
    while (buffered_.find('\n') == std::string::npos) {
        pollfd ready{output_, POLLIN, 0};
        // Throws after 20 seconds without data, and at end of file, rather than returning a
        // partial line.
        if (::poll(&ready, 1, 20000) <= 0) throw std::runtime_error("the child printed nothing");
        char chunk[256];
        ssize_t count = ::read(output_, chunk, sizeof chunk);
        if (count <= 0) throw std::runtime_error("the child closed its output");
        buffered_.append(chunk, static_cast<std::size_t>(count));
    }
    auto end = buffered_.find('\n');
    std::string line = buffered_.substr(0, end);
    // For example, with "a\nb" buffered, the call returns "a" and leaves "b".
    buffered_.erase(0, end + 1);
    return line;
}

void ChildGroup::end() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // waitpid is retried only when interrupted, and the status is discarded.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace lirvex::test
