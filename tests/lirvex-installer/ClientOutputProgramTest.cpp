// What a client's own program prints, through the built program: however much it writes costs the
// install bounded memory, and what reaches the person's terminal carries no escape sequences.

#include "tests/lirvex-installer/InstallerTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace lirvex::test {
namespace {

using ::testing::HasSubstr;

struct MeasuredRun {
    int status = -1;  // the exit status, or 128 plus the signal that ended it
    std::string output;
    std::string error;
    long peakKiB = 0;  // the largest resident set of the program or of a program it waited for
};

// Runs the built program on the machine as ScratchMachine::run does, with its peak memory from
// wait4. An unsanitized build runs under 2 GiB of address space, as a person's limited shell
// would have it; a sanitized one maps terabytes of shadow before its first line, so its own
// watch on resident memory stops it at 2 GiB instead.
MeasuredRun runMeasured(const ScratchMachine& machine, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& extra) {
    auto variables = machine.variablesWith(extra);
#if defined(__SANITIZE_ADDRESS__)
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    variables["ASAN_OPTIONS"] = std::string(sanitizerOptions ? sanitizerOptions : "") + ":hard_rss_limit_mb=2048";
#endif
    ProgramVectors vectors(LIRVEX_PROGRAM, arguments, variables);
    const std::string outPath = (machine.dir / "measured.out").string();
    const std::string errPath = (machine.dir / "measured.err").string();
    const std::string folder = machine.dir.path().string();
    const pid_t child = ::fork();
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0 || ::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
#if !defined(__SANITIZE_ADDRESS__)
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{2} << 30 : std::min(limit.rlim_max, rlim_t{2} << 30);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
#endif
        ::execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
        ::_exit(126);
    }
    MeasuredRun run;
    if (child < 0) return run;
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = TempDir::read(outPath);
    run.error = TempDir::read(errPath);
    run.peakKiB = usage.ru_maxrss;
    return run;
}

// CodeBuddy's program, asked to register, first floods its output for a second (gigabytes), then
// registers and exits. The install keeps only the start and the end of what it wrote: it
// registers as always, and its peak memory grows by less than 64 MiB over the same install on a
// machine whose program writes nothing more, where a program's whole output once took gigabytes
// and, under 2 GiB of address space, ended the install with an uncaught allocation failure.
TEST(ClientOutputProgramTest, AProgramFloodingItsOutputCostsTheInstallBoundedMemory) {
    ScratchMachine quiet;
    const auto baseline = runMeasured(quiet, {"install", "--all"}, {});
    ASSERT_EQ(baseline.status, 0) << baseline.error;

    ScratchMachine machine;
    const auto flooded = runMeasured(machine, {"install", "--all"}, {{"FAKE_FLOODING_ADD", "codebuddy"}});
    EXPECT_EQ(flooded.status, 0) << flooded.error.substr(0, 2000);
    EXPECT_EQ(flooded.error, "");
    EXPECT_THAT(flooded.output, HasSubstr("✓ MCP 已注册：CodeBuddy → " + machine.shim().string()));
    EXPECT_THAT(TempDir::read(machine.home / ".codebuddy.json"), HasSubstr(machine.shim().string()));
    EXPECT_LT(flooded.peakKiB - baseline.peakKiB, 64 * 1024)
        << "peak " << flooded.peakKiB << " KiB against " << baseline.peakKiB << " KiB without the flood";
}

// A client program's failure message in colour reaches the terminal as its text alone: no escape
// sequence, no control character but the line's own end.
TEST(ClientOutputProgramTest, AFailedRemovalsColouredMessageIsShownAsText) {
    ScratchMachine machine;
    auto install = machine.run({"install", "--all"});
    ASSERT_TRUE(std::filesystem::is_symlink(machine.shim())) << install.error;
    const std::map<std::string, std::string> failing{
        {"FAKE_FAILING_REMOVE", "kimi"},
        {"FAKE_REMOVE_MESSAGE", "\x1b[1;31mError:\x1b[0m it is \x1b]8;;https://x.test\x1b\\locked\x1b]8;;\x1b\\\r\n"
                                "\x1b[2m  by another one\x1b[0m\x1b"}};
    auto uninstall = machine.run({"uninstall", "--all"}, failing);
    EXPECT_EQ(uninstall.exitCode, 1);
    EXPECT_EQ(uninstall.error,
              "lirvex: Kimi CLI 的 MCP 注册没有移除：kimi mcp remove lirvex 退出码 1：Error: it is locked by another one\n");
}

}  // namespace
}  // namespace lirvex::test
