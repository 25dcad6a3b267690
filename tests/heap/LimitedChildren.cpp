/*
 * Runs work and programs in forked children under an address-space or data rlimit, and reports how
 * each ended. A limit is either absolute or a spare amount added to what /proc/self/status shows
 * the process holding when it is set. runInChild forks, sets the limit, runs the work and writes
 * its text to a memory file that the parent reads back after waitForAll has reaped the child.
 * startProgram redirects the standard streams, sets the limit last and execs. waitForAll polls
 * until a deadline, then kills and reaps the rest, keeping each wait status and peak resident
 * size.
 */
#include "tests/heap/LimitedChildren.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>

extern char** environ;

namespace lirvex::test {

std::string LimitSetting::describe() const {
    // The shift truncates: 64 MiB plus 512 KiB reads "64 MiB".
    const std::string mib = std::to_string(bytes >> 20) + " MiB";
    if (absolute) return std::string(limit == MemoryLimit::addressSpace ? "--as " : "--data ") + mib;
    return mib + (limit == MemoryLimit::addressSpace ? " of address space" : " of data") + " to spare";
}

std::size_t processHolds(MemoryLimit limit) {
    const std::string field = limit == MemoryLimit::addressSpace ? "VmSize:" : "VmData:";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The status file counts in kB, so "VmSize:   12345 kB" gives 12345 * 1024 = 12641280
        // bytes; an absent field gives 0.
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + field.size(), nullptr, 10) * 1024;
    }
    return 0;
}

bool applyLimit(const LimitSetting& setting) {
    const int resource = setting.limit == MemoryLimit::addressSpace ? RLIMIT_AS : RLIMIT_DATA;
    rlimit bound{};
    if (::getrlimit(resource, &bound) != 0) return false;
    // Only the soft limit changes; the hard one stays as read. With VmSize at 200 MiB and 400 MiB
    // to spare, the soft limit becomes 600 MiB.
    bound.rlim_cur = setting.absolute ? setting.bytes : processHolds(setting.limit) + setting.bytes;
    // setrlimit refuses a soft limit above a finite hard one, so this is reported as false before
    // asking.
    if (bound.rlim_max != RLIM_INFINITY && bound.rlim_cur > bound.rlim_max) return false;
    return ::setrlimit(resource, &bound) == 0;
}

// A child killed at the deadline is never counted as exited or signalled, whatever its final
// status.
bool ChildEnd::exited(int code) const { return inTime && WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool ChildEnd::signalled() const { return inTime && WIFSIGNALED(status); }

std::string ChildEnd::describe() const {
    std::string text;
    if (!inTime) {
        text = "still running at the deadline, killed";
    } else if (WIFSIGNALED(status)) {
        text = "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    } else {
        text = "exit " + std::to_string(WEXITSTATUS(status));
    }
    return text + ", peak " + std::to_string(peakKiB / 1024) + " MiB resident";
}

std::vector<ChildEnd> waitForAll(const std::vector<pid_t>& children, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::vector<ChildEnd> ends(children.size());
    std::vector<bool> reaped(children.size(), false);
    std::size_t left = children.size();
    for (std::size_t i = 0; i < children.size(); ++i) {
        // A failed fork's -1 is marked reaped at once, so it is never waited for or killed, and
        // its end stays not in time.
        if (children[i] <= 0) {
            reaped[i] = true;
            --left;
        }
    }
    const auto reap = [&](int options) {
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (reaped[i]) continue;
            int status = 0;
            rusage usage{};
            const pid_t pid = ::wait4(children[i], &status, options, &usage);
            // With WNOHANG a running child gives 0, and an error gives -1; both leave the child
            // for the next poll.
            if (pid != children[i]) continue;
            ends[i].status = status;
            ends[i].peakKiB = usage.ru_maxrss;
            reaped[i] = true;
            --left;
        }
    };
    while (left > 0 && std::chrono::steady_clock::now() < until) {
        reap(WNOHANG);
        if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Set before the kill, so children killed below keep inTime false.
    for (std::size_t i = 0; i < children.size(); ++i) ends[i].inTime = reaped[i] && children[i] > 0;
    if (left > 0) {
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (!reaped[i]) ::kill(children[i], SIGKILL);
        }
        // A blocking wait after SIGKILL, so no killed child is left unreaped.
        reap(0);
    }
    return ends;
}

namespace {

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A short write is resumed from where it stopped; an error or a zero-byte write ends it.
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::string readAll(int fd) {
    std::string bytes;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(count));
    return bytes;
}

}  // namespace

WorkEnd runInChild(const std::optional<LimitSetting>& setting, const std::function<std::string()>& work,
                   std::chrono::seconds deadline) {
    // A file in memory rather than a pipe: the child writes its report whole before it ends, and the
    // parent reads it after, so a long report never holds the child up.
    const int report = ::memfd_create("heap-test-report", MFD_CLOEXEC);
    if (report < 0) return {{}, "no report file"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's exit code tells its end: 0 report written, 2 an exception, 3 limit refused,
        // 4 report not written.
        if (setting && !applyLimit(*setting)) {
            writeAll(report, "the limit could not be set");
            ::_exit(3);
        }
        try {
            const std::string text = work();
            ::_exit(writeAll(report, text) ? 0 : 4);
        } catch (const std::exception& error) {
            writeAll(report, std::string("exception: ") + error.what());
        } catch (...) {
            writeAll(report, "exception of an unknown type");
        }
        ::_exit(2);
    }
    WorkEnd end;
    // A failed fork still passes through waitForAll, which marks -1 reaped without waiting.
    end.end = waitForAll({pid}, deadline).front();
    if (pid < 0) end.report = "no child";
    else end.report = readAll(report);
    ::close(report);
    return end;
}

std::map<std::string, std::string> currentVariables() {
    std::map<std::string, std::string> variables;
    // Entries without '=' are skipped; a repeated name keeps its last value.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return variables;
}

pid_t startProgram(const ProgramStart& start) {
    const std::string program = start.program.string();
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), start.arguments.begin(), start.arguments.end());
    std::vector<std::string> variables;
    for (const auto& [name, value] : start.variables) variables.push_back(name + "=" + value);
    std::vector<char*> argv;
    // The pointers point into `arguments` and `variables`, which are not changed again before
    // execve.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string input = start.input.empty() ? "/dev/null" : start.input.string();
    const std::string output = start.output.string();
    const std::string errors = start.errors.string();

    // Everything the child needs is built before the fork, so the child only opens, duplicates,
    // limits and execs.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(input.c_str(), O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 marks streams or limit that could not be set, 127 a failed execve.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        // Set last, so that nothing of this process but the program itself runs under it.
        if (start.setting && !applyLimit(*start.setting)) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace lirvex::test
