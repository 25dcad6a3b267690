/*
 * Runs a program with a time limit and an output cap. posix_spawnp starts it in its own process
 * group, reading /dev/null, with stdout and stderr sharing one pipe. A loop then polls the pipe,
 * and a pidfd when one is available, until the program is reaped and its output has closed, or
 * until the deadline. A program still unreaped at the end is killed with its group and waited for,
 * and the wait status becomes a shell-style status. runAsync runs the same work on a detached
 * thread.
 */
#include "LirvexCore/platform/BoundedCommand.h"

#include "LirvexCore/platform/FileOperations.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace lirvex {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Clamps the time left to 0–60000 so poll gets a valid int: 12.5 s left gives 12500, and longer
// waits simply loop again.
int milliseconds(SteadyClock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Shell convention: exit code 3 gives 3, and death by SIGKILL (9) gives 137. Any other status,
// such as a stopped process, gives 127.
int commandStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 127;
}

// Fields in order: status 127, the message "program: reason", not timed out, not truncated. An
// empty argv gives a message that starts with ": ".
BoundedCommand::Result notStarted(const std::string& program, int error) {
    return {127, program + ": " + std::strerror(error), false, false};
}

}  // namespace

BoundedCommand::Result BoundedCommand::run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return notStarted("", ENOENT);
    // Accepts fractional seconds (0.5 is half a second). The steady clock is used so that
    // wall-clock changes do not move the deadline.
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(options.timeLimit));

    int pipeEnds[2];
    // O_CLOEXEC keeps both ends out of the program; the copies dup2 makes as descriptors 1 and 2
    // do not carry the flag, so only those reach it.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return notStarted(argv.front(), errno);
    FileDescriptor readEnd(pipeEnds[0]);
    FileDescriptor writeEnd(pipeEnds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so the time limit also ends whatever the program started; default
    // signal handling and an empty mask, whatever this process has set up.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // Searches PATH for args[0]; the program gets this process's environment unchanged.
    int spawnError = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) return notStarted(argv.front(), spawnError);
    // The parent's copy of the write end must be closed, or read never sees end of file and the
    // loop would run until the deadline.
    writeEnd.reset();

    // On failure, such as a kernel without pidfd_open, this holds -1; the loop then wakes every
    // few milliseconds to recheck the program.
    FileDescriptor processHandle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    Result result;
    bool exited = false;
    int waitStatus = 0;
    char buffer[16384];
    // Ends normally only once the program is reaped and its output has reached end of file. It
    // also ends at the deadline, or on a poll error other than EINTR.
    for (;;) {
        if (!exited) {
            pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
            if (done == pid) exited = true;
        }
        if (exited && readEnd.get() < 0) break;
        int timeout = milliseconds(deadline);
        if (timeout == 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (readEnd.get() >= 0) fds[count++] = {readEnd.get(), POLLIN, 0};
        if (!exited && processHandle.get() >= 0) fds[count++] = {processHandle.get(), POLLIN, 0};
        // Without a process handle, look at the program again every few milliseconds once its
        // output has closed.
        if (count == 0 || (!exited && processHandle.get() < 0 && readEnd.get() < 0)) timeout = std::min(timeout, 10);
        int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) break;
        // The pipe, when open, is always added first, so fds[0] is the pipe here. Wakeups from
        // only the pidfd, or from nothing, just loop.
        if (ready <= 0 || readEnd.get() < 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Both end of file and a read error close the read end; after that the loop only waits for
        // the exit.
        if (got <= 0) {
            readEnd.reset();
            continue;
        }
        // Reading goes on past the cap so the program never blocks on a full pipe. With a 64 KiB
        // cap and 60 KiB kept, a 16 KiB read keeps 4 KiB and sets truncated.
        std::size_t room = options.outputLimit - std::min(options.outputLimit, result.output.size());
        std::size_t keep = std::min(room, static_cast<std::size_t>(got));
        result.output.append(buffer, keep);
        if (keep < static_cast<std::size_t>(got)) result.truncated = true;
    }
    // kill(-pid) reaches the group made at spawn, and the direct kill reaches the program if it
    // left that group. The blocking waitpid then reaps it and fills waitStatus.
    if (!exited) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
    } else if (result.timedOut) {
        // The program ended but something it started still holds the output open.
        ::kill(-pid, SIGKILL);
    }
    // A program killed at the deadline reports 137; one that had exited keeps its own status even
    // if timedOut is set.
    result.status = commandStatusOf(waitStatus);
    return result;
}

void BoundedCommand::runAsync(std::vector<std::string> argv, Options options,
                            std::function<void(Result)> completion) {
    // argv and completion are moved into the thread and options is copied, so nothing refers to
    // the caller's objects once it returns. The detached thread cannot be joined.
    std::thread([argv = std::move(argv), options, completion = std::move(completion)] {
        completion(run(argv, options));
    }).detach();
}

}  // namespace lirvex
