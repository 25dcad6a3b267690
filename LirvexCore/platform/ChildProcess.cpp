#include "LirvexCore/platform/ChildProcess.h"

#include "LirvexCore/platform/FileOperations.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>

extern char** environ;

namespace lirvex::ChildProcess {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

bool makePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read = FileDescriptor(fds[0]);
    pipe.write = FileDescriptor(fds[1]);
    return true;
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view pair(*entry);
        auto name = pair.substr(0, pair.find('='));
        if (!overrides.contains(std::string(name))) result.emplace_back(pair);
    }
    for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
    return result;
}

// Where the bytes read from one pipe go: the first `limit` of them into `first`, the last
// `tailLimit` of the rest into `last`, and the count of what came between into `dropped`. The end
// is kept by appending and cutting the front, so it never holds much more than its limit and a
// read.
struct Kept {
    std::string& first;
    std::string& last;
    std::uint64_t& dropped;
    std::size_t limit;
    std::size_t tailLimit;
    bool& truncated;

    void add(const char* bytes, std::size_t size) {
        const std::size_t toFirst = std::min(limit - std::min(limit, first.size()), size);
        first.append(bytes, toFirst);
        bytes += toFirst;
        size -= toFirst;
        if (size == 0) return;
        if (size >= tailLimit) {
            dropped += last.size() + (size - tailLimit);
            last.assign(bytes + (size - tailLimit), tailLimit);
        } else {
            last.append(bytes, size);
            if (last.size() > tailLimit) {
                dropped += last.size() - tailLimit;
                last.erase(0, last.size() - tailLimit);
            }
        }
        if (dropped > 0) truncated = true;
    }
};

// Keeps what the pipe holds now; false once it reached end of file or failed.
bool readAvailable(int fd, Kept& into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.add(buffer, static_cast<std::size_t>(n));
            if (static_cast<size_t>(n) < sizeof buffer) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

// Keeps the bytes the pipe holds at this moment, however much is written into it meanwhile.
void readPending(int fd, Kept& into) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) return;
    char buffer[65536];
    auto left = static_cast<std::size_t>(std::max(pending, 0));
    while (left > 0) {
        ssize_t n = ::read(fd, buffer, std::min(left, sizeof buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        into.add(buffer, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
}

Outcome notStarted(int error, bool inFolder = false) {
    Outcome outcome;
    outcome.startError = error;
    outcome.folderNotEntered = inFolder;
    return outcome;
}

// Whether the folder can be entered as a program started now would enter it: 0, or the errno of
// chdir. Asked only once a start failed, to tell the folder's fault from the program's, which
// posix_spawn reports alike; opening the folder by path needs no permission on the folder itself,
// and entering it needs search permission, checked as the kernel would (effective ids).
int folderEntryError(const std::string& folder) {
    FileDescriptor opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return errno;
    if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

// The program that must be gone before this process ends of a signal; 0 when none runs.
volatile sig_atomic_t programEndingWithCaller = 0;

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void endProgramThenCaller(int signal) {
    const pid_t pid = programEndingWithCaller;
    if (pid > 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// While it lives, SIGINT, SIGTERM and SIGHUP end the program named in `programEndingWithCaller`
// before they end this process; a signal this process ignores is left ignored.
class SignalsEndProgramFirst {
public:
    SignalsEndProgramFirst() {
        struct sigaction action {};
        action.sa_handler = endProgramThenCaller;
        sigfillset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
            ::sigaction(endingSignals[i], nullptr, &saved_[i]);
            if (saved_[i].sa_handler != SIG_IGN) ::sigaction(endingSignals[i], &action, nullptr);
        }
    }
    ~SignalsEndProgramFirst() {
        programEndingWithCaller = 0;
        for (std::size_t i = 0; i < std::size(endingSignals); ++i) ::sigaction(endingSignals[i], &saved_[i], nullptr);
    }
    SignalsEndProgramFirst(const SignalsEndProgramFirst&) = delete;
    SignalsEndProgramFirst& operator=(const SignalsEndProgramFirst&) = delete;

private:
    struct sigaction saved_[std::size(endingSignals)] {};
};

// Starts the program so that the kernel kills it once this process is gone, which posix_spawn
// cannot ask for. Between fork and exec the child calls only what is safe there. The program's
// setup is that of posix_spawn in `run`: its own process group, default signal handling, an empty
// mask, the given standard streams. Returns 0 with `pid` set, or the errno that kept it from
// starting, passed back through a pipe that the exec closes; `inFolder` tells that it was the
// working folder that could not be entered.
int forkEndingWithCaller(const Options& options, int outWrite, int errWrite, char* const argv[], char* const envp[],
                         pid_t& pid, bool& inFolder) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (child == 0) {
        auto fail = [&](int error, int folder = 0) {
            const int failure[2] = {error, folder};
            while (::write(report[1], failure, sizeof failure) < 0 && errno == EINTR) {
            }
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        // The parent may have died before the request was made.
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.workingDirectory && ::chdir(options.workingDirectory->c_str()) != 0) fail(errno, 1);
        if (options.input == Input::none) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) fail(errno);
        }
        if (outWrite >= 0) {
            if (::dup2(outWrite, STDOUT_FILENO) < 0 || ::dup2(errWrite, STDERR_FILENO) < 0) fail(errno);
        } else {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) fail(errno);
        }
        if (options.searchPath) {
            ::execvpe(argv[0], argv, envp);
        } else {
            ::execve(argv[0], argv, envp);
        }
        fail(errno);
    }
    ::close(report[1]);
    // Also here, against the race with the child's own call.
    ::setpgid(child, child);
    int failure[2] = {0, 0};
    ssize_t n = 0;
    do {
        n = ::read(report[0], failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        inFolder = failure[1] != 0;
        return failure[0];
    }
    pid = child;
    return 0;
}

// Starts the program with posix_spawn; 0 with `pid` set, or the error that kept it from starting.
int spawnProgram(const Options& options, bool capture, bool separate, Pipe& out, Pipe& err, std::vector<char*>& argv,
                 std::vector<char*>& envp, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    if (options.input == Input::none) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, (separate ? err : out).write.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Its own process group, so that stopping it also stops what it started; default signal
    // handling and an empty mask, since whatever this process ignores or blocks (SIGPIPE, SIGTERM)
    // would be inherited otherwise.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int spawned = options.searchPath
                      ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data())
                      : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

}  // namespace

Outcome run(const Options& options) {
    if (options.arguments.empty()) return notStarted(ENOENT);
    const bool capture = options.output != Output::discard;
    const bool separate = options.output == Output::capture;

    Pipe out, err;
    if (capture && !makePipe(out)) return notStarted(errno);
    if (separate && !makePipe(err)) return notStarted(errno);

    std::vector<char*> argv;
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    auto environment = environmentWith(options.environmentOverrides);
    std::vector<char*> envp;
    for (auto& pair : environment) envp.push_back(pair.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    std::optional<SignalsEndProgramFirst> endingWithCaller;
    if (options.endsWithCaller) {
        endingWithCaller.emplace();
        // Held back from before the fork until the program is named, so that none of them ends
        // this process in between without ending the program first.
        sigset_t ending, saved;
        sigemptyset(&ending);
        for (int signal : endingSignals) sigaddset(&ending, signal);
        ::sigprocmask(SIG_BLOCK, &ending, &saved);
        bool inFolder = false;
        const int error = forkEndingWithCaller(options, capture ? out.write.get() : -1,
                                               capture ? (separate ? err : out).write.get() : -1, argv.data(),
                                               envp.data(), pid, inFolder);
        if (error == 0) programEndingWithCaller = pid;
        ::sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (error != 0) return notStarted(error, inFolder);
    } else if (int error = spawnProgram(options, capture, separate, out, err, argv, envp, pid); error != 0) {
        if (options.workingDirectory) {
            if (int folderError = folderEntryError(*options.workingDirectory); folderError != 0) {
                return notStarted(folderError, true);
            }
        }
        return notStarted(error);
    }

    out.write.reset();
    err.write.reset();
    if (out.read) ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    if (err.read) ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    // A descriptor that becomes readable when the child exits lets one poll wait for the pipes
    // and the exit together; without one (an old kernel) the wait polls the child now and then.
    FileDescriptor exitSignal(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    Outcome outcome;
    bool exited = false;
    int waitStatus = 0;
    auto reap = [&](int flags) {
        for (;;) {
            pid_t r = ::waitpid(pid, &waitStatus, flags);
            if (r == pid) {
                exited = true;
                if (options.endsWithCaller) programEndingWithCaller = 0;
                return;
            }
            if (r < 0 && errno == EINTR) continue;
            return;
        }
    };
    Kept keptOutput{outcome.output, outcome.outputTail, outcome.outputDropped,
                    options.outputLimit, options.outputTailLimit, outcome.truncated};
    Kept keptError{outcome.error, outcome.errorTail, outcome.errorDropped,
                   options.outputLimit, options.outputTailLimit, outcome.truncated};
    auto drain = [&](Pipe& pipe, Kept& into) {
        if (!readAvailable(pipe.read.get(), into)) pipe.read.reset();
    };

    const auto deadline = Clock::now() + options.timeLimit;
    while (!exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // Also the program itself, should it have left its group.
            outcome.stopped = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            reap(0);
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1;
        if (out.read) {
            outIndex = static_cast<int>(count);
            fds[count++] = {out.read.get(), POLLIN, 0};
        }
        if (err.read) {
            errIndex = static_cast<int>(count);
            fds[count++] = {err.read.get(), POLLIN, 0};
        }
        if (exitSignal) fds[count++] = {exitSignal.get(), POLLIN, 0};
        int timeout = static_cast<int>(std::min<long long>(left.count(), exitSignal ? 1000 : 20));
        int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (outIndex >= 0 && (fds[outIndex].revents & (POLLIN | POLLHUP | POLLERR))) drain(out, keptOutput);
        if (errIndex >= 0 && (fds[errIndex].revents & (POLLIN | POLLHUP | POLLERR))) drain(err, keptError);
        reap(WNOHANG);
    }
    // Everything the program wrote is in the pipes once it has ended. What it started may still
    // hold them open, and write on: only what is there now is read, and nothing waits for them.
    if (out.read) readPending(out.read.get(), keptOutput);
    if (err.read) readPending(err.read.get(), keptError);
    if (!exited) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(0);
    }
    if (WIFEXITED(waitStatus)) {
        outcome.exitCode = WEXITSTATUS(waitStatus);
        outcome.status = *outcome.exitCode;
    } else if (WIFSIGNALED(waitStatus)) {
        outcome.signal = WTERMSIG(waitStatus);
        outcome.status = 128 + *outcome.signal;
    } else {
        outcome.status = 128;
    }
    return outcome;
}

void runAsync(Options options, std::function<void(Outcome)> completion) {
    std::thread([options = std::move(options), completion = std::move(completion)] {
        completion(run(options));
    }).detach();
}

}  // namespace lirvex::ChildProcess
