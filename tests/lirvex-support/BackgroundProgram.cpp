/*
 * Starts a program in a forked child whose standard streams are redirected to files in a scratch
 * folder, and later collects its status and output. The constructor writes the input file before
 * forking, so the child only has to open paths. finish polls through eventually and reads the
 * files the child wrote. The destructor kills and reaps any child that finish did not collect.
 * pid_ links the three, and -1 means there is nothing to reap. The file also supplies the polling
 * helper and a map of isolated variables.
 */
#include "tests/lirvex-support/BackgroundProgram.h"

#include "tests/support/OtherUser.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace lirvex::test {

BackgroundProgram::BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& variables,
                                     const std::filesystem::path& scratch, const Options& options)
    : scratch_(scratch) {
    // Built before the fork, so the child needs no allocation between fork and execve.
    ProgramVectors vectors(program.string(), arguments, variables);
    auto inFile = scratch / "program-stdin", outFile = scratch / "program-stdout", errFile = scratch / "program-stderr";
    {
        FILE* file = std::fopen(inFile.c_str(), "w");
        std::fwrite(options.input.data(), 1, options.input.size(), file);
        std::fclose(file);
    }
    int outputPipe[2] = {-1, -1};
    // With closedOutput, the pipe's read end gets closed in both processes, so every write to
    // standard output meets a pipe with no reader. If pipe fails, the constructor returns before
    // forking and leaves pid_ at -1.
    if (options.closedOutput && ::pipe(outputPipe) != 0) return;

    pid_ = ::fork();
    if (pid_ == 0) {
        if (::chdir(scratch.c_str()) != 0) ::_exit(126);
        int in = ::open(inFile.c_str(), O_RDONLY);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int out = options.closedOutput ? outputPipe[1] : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Exit codes separate setup failures from the program's own codes: 126 for a failed chdir
        // or open, 125 for a failed switch to nobody and 127 for a failed execve.
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        if (options.closedOutput) {
            ::close(outputPipe[0]);
            ::signal(SIGPIPE, SIG_IGN);  // the write then fails with EPIPE instead of ending the process
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (options.ignoreInterrupt) ::signal(SIGINT, SIG_IGN);
        // The supplementary groups and the group are changed before the user, since a process that
        // is no longer root cannot change its groups.
        if (options.asNobody &&
            (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGroup) != 0 || ::setuid(nobodyUser) != 0)) {
            ::_exit(125);
        }
        ::execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
        ::_exit(127);
    }
    // The parent keeps neither end, and the child has closed its copy of the read end, so no
    // reader remains.
    if (options.closedOutput) {
        ::close(outputPipe[0]);
        ::close(outputPipe[1]);
    }
}

BackgroundProgram::~BackgroundProgram() {
    // pid_ is -1 after a failed pipe or fork, or after finish has collected the child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

ProgramRun BackgroundProgram::finish() {
    ProgramRun run;
    int status = 0;
    // WNOHANG lets the 30-second bound of eventually apply. A program still running gives a run
    // with exitCode -1, and pid_ is kept so the destructor can kill it.
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return run;
    pid_ = -1;
    signalled_ = WIFSIGNALED(status);
    // For example, exit(3) gives 3, and being killed by SIGKILL (9) gives 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // There is no stdout file when closedOutput sent standard output to the pipe.
    if (std::filesystem::exists(scratch_ / "program-stdout")) run.output = TempDir::read(scratch_ / "program-stdout");
    run.error = TempDir::read(scratch_ / "program-stderr");
    return run;
}

bool eventually(const std::function<bool()>& condition) {
    // Checks every 10 ms for up to 30 seconds, then checks once more so that a condition which
    // became true during the last sleep still counts.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

std::map<std::string, std::string> isolatedVariables(const std::filesystem::path& folder) {
    std::map<std::string, std::string> variables{
        {"HOME", (folder / "home").string()},
        {"XDG_DATA_HOME", (folder / "data").string()},
        {"XDG_CONFIG_HOME", (folder / "config").string()},
        {"LIRVEX_PROVIDERS_DIR", (folder / "providers").string()},
        {"LIRVEX_COLLAB_STORE_DIR", (folder / "collab").string()},
        {"LIRVEX_MCP_SOCKET_PATH", (folder / "mcp.sock").string()},
        {"PATH", "/usr/bin:/bin"},
    };
    // Only home is created here; the other paths are passed on whether or not they exist.
    std::filesystem::create_directories(folder / "home");
    // Sanitizer options are copied from the test process, because the child's environment is
    // exactly this map.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) variables[name] = value;
    }
    return variables;
}

}  // namespace lirvex::test
