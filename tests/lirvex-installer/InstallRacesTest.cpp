// Installs as a person's machine runs them: stopped midway with Ctrl-C or a kill, two at once, or
// behind another install that was stopped with Ctrl-Z while it held the install turn. Each home starts as a
// new user's does, with only the folders of two clients in it, and must end as it began.

#include "tests/lirvex-support/BackgroundProgram.h"
#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/support/ChildProcesses.h"

#include "LirvexCore/platform/FileLocks.h"
#include "LirvexCore/platform/FileOperations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <set>
#include <thread>

namespace lirvex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fresh home below `folder` in which codebuddy and kimi-code are found.
struct FreshHome {
    explicit FreshHome(const std::filesystem::path& at) : folder(at), variables(isolatedVariables(at)) {
        std::filesystem::create_directories(home() / ".workbuddy");
        std::filesystem::create_directories(home() / ".kimi-code");
        before = everything();
    }

    std::filesystem::path home() const { return folder / "home"; }

    // Every path below the home folder, and every file below the data folder.
    std::set<std::string> everything() const {
        std::set<std::string> found;
        for (const auto& item : std::filesystem::recursive_directory_iterator(home())) {
            found.insert(item.path().lexically_relative(folder).string());
        }
        if (std::filesystem::exists(folder / "data")) {
            for (const auto& item : std::filesystem::recursive_directory_iterator(folder / "data")) {
                if (!item.is_directory()) found.insert(item.path().lexically_relative(folder).string());
            }
        }
        return found;
    }

    // What is there now that was not there at the start.
    std::set<std::string> leftovers() const {
        std::set<std::string> left;
        for (const auto& path : everything()) {
            if (!before.contains(path)) left.insert(path);
        }
        return left;
    }

    ProgramRun run(const std::vector<std::string>& arguments, const std::string& scratch = "run") const {
        std::filesystem::create_directories(folder / scratch);
        return runProgram(LIRVEX_PROGRAM, arguments, variables, folder / scratch);
    }

    std::filesystem::path folder;
    std::map<std::string, std::string> variables;
    std::set<std::string> before;
};

// Stopped at moments spread over its run, an install leaves what it made so far. The next install
// and an uninstall then take everything away again, made before the stop or after it.
TEST(InstallRacesTest, AnInstallStoppedAnywhereLeavesNothingOnceInstalledAgainAndUninstalled) {
    TempDir dir;
    for (int moment = 0; moment < 20; ++moment) {
        const int signal = moment % 2 == 0 ? SIGINT : SIGKILL;
        SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT" : "SIGKILL") + " after " + std::to_string(moment * 10) + " ms");
        FreshHome machine(dir / std::to_string(moment));
        std::filesystem::create_directories(machine.folder / "stopped");
        {
            BackgroundProgram install(LIRVEX_PROGRAM, {"install", "--all"}, machine.variables, machine.folder / "stopped",
                                      {});
            // Where the stop lands depends on the machine's speed; what is asserted does not.
            std::this_thread::sleep_for(std::chrono::milliseconds(moment * 10));
            ::kill(install.pid(), signal);
            install.finish();
        }
        EXPECT_EQ(machine.run({"install", "--all"}).error.find("新建文件的记录没有写成"), std::string::npos);
        auto uninstall = machine.run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(machine.leftovers(), std::set<std::string>{});
    }
}

// Two installs for different clients at once each keep the other's entries of the record of
// created files, so one uninstall finds all of them.
TEST(InstallRacesTest, TwoInstallsAtOnceLeaveNothingAfterOneUninstall) {
    TempDir dir;
    for (int pair = 0; pair < 10; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        FreshHome machine(dir / std::to_string(pair));
        std::filesystem::create_directories(machine.folder / "a");
        std::filesystem::create_directories(machine.folder / "b");
        BackgroundProgram first(LIRVEX_PROGRAM, {"install", "codebuddy"}, machine.variables, machine.folder / "a", {});
        BackgroundProgram second(LIRVEX_PROGRAM, {"install", "kimi-code"}, machine.variables, machine.folder / "b", {});
        auto one = first.finish();
        auto other = second.finish();
        EXPECT_EQ(one.error.find("新建文件的记录没有写成"), std::string::npos) << one.error;
        EXPECT_EQ(other.error.find("新建文件的记录没有写成"), std::string::npos) << other.error;
        auto uninstall = machine.run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(machine.leftovers(), std::set<std::string>{});
    }
}

// The folder whose lock lets one install or uninstall run at a time.
std::filesystem::path turnFolder(const FreshHome& machine) { return machine.folder / "data" / "Lirvex"; }

// The line a command behind another install's turn ends with.
std::string busyLine(const FreshHome& machine, pid_t holder) {
    return "lirvex: 另一个安装或卸载进程（pid " + std::to_string(holder) + "）正占着 " + turnFolder(machine).string() +
           "，本次没有改动；等它结束后重跑本命令\n";
}

// Another process holding the install turn, as an install stopped with Ctrl-Z does, until the
// object goes.
test::HeldInChild heldTurn(const FreshHome& machine) {
    std::filesystem::create_directories(turnFolder(machine));
    return test::HeldInChild([path = turnFolder(machine).string()] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
}

// Each command that would change something, started at once behind the same holder.
const std::vector<std::vector<std::string>> changingCommands{
    {"install", "--all"}, {"install", "kimi-code"}, {"install", "generic"}, {"uninstall", "--all"}, {"uninstall", "kimi-code"}};

struct TimedRun {
    ProgramRun run;
    std::chrono::steady_clock::duration took;
};

// Runs every command at once, each in a scratch folder of its own, and collects them in order.
std::vector<TimedRun> runAtOnce(const FreshHome& machine, const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::unique_ptr<BackgroundProgram>> programs;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto scratch = machine.folder / ("behind-" + std::to_string(i));
        std::filesystem::create_directories(scratch);
        programs.push_back(std::make_unique<BackgroundProgram>(LIRVEX_PROGRAM, commands[i], machine.variables, scratch,
                                                               BackgroundProgram::Options{}));
    }
    std::vector<TimedRun> runs;
    for (auto& program : programs) {
        auto run = program->finish();
        runs.push_back({std::move(run), std::chrono::steady_clock::now() - start});
    }
    return runs;
}

// Every command that changes something waits a few seconds for the turn, then ends with one line
// naming the process that holds it, having changed nothing; doctor, the hook, verify and a plan
// never wait for it. Once the turn is free, install goes through. `finish` gives up after 30
// seconds, which only a run that waits for the holder reaches.
TEST(InstallRacesTest, ACommandBehindAHeldTurnEndsAndSaysWhoHoldsIt) {
    TempDir dir;
    FreshHome machine(dir / "machine");
    {
        auto holder = heldTurn(machine);
        ASSERT_TRUE(holder.held());
        const auto untouched = machine.everything();
        const auto runs = runAtOnce(machine, changingCommands);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(changingCommands[i][0] + " " + changingCommands[i][1]);
            EXPECT_EQ(runs[i].run.exitCode, 1);
            EXPECT_EQ(runs[i].run.error, busyLine(machine, holder.pid()));
        }
        EXPECT_EQ(machine.everything(), untouched);
        const std::vector<std::vector<std::string>> readers{
            {"doctor"}, {"hook", "kimi-code"}, {"verify", "kimi-code"}, {"install", "--plan"}};
        const auto read = runAtOnce(machine, readers);
        for (std::size_t i = 0; i < read.size(); ++i) {
            SCOPED_TRACE(readers[i][0]);
            EXPECT_NE(read[i].run.exitCode, -1);
            EXPECT_THAT(read[i].run.error, Not(HasSubstr("另一个安装或卸载进程")));
        }
    }
    auto install = machine.run({"install", "kimi-code"});
    EXPECT_EQ(install.exitCode, 0) << install.error;
    EXPECT_TRUE(std::filesystem::is_symlink(machine.home() / ".lirvex" / "bin" / "lirvex"));
    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    EXPECT_EQ(machine.leftovers(), std::set<std::string>{});
}

// Whether the program has ended; it is left for `finish` to collect.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Stops the program with SIGSTOP at a moment the kernel names it as the holder of the install
// turn; false when it ended before that was seen.
bool stopWhileItHoldsTheTurn(const BackgroundProgram& program, const FreshHome& machine) {
    const auto folder = turnFolder(machine);
    // Polled without a pause, so that even a short hold is seen; bounded against a hang.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!hasEnded(program.pid()) && std::chrono::steady_clock::now() < giveUp) {
        const FileDescriptor turn(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!turn || FileLocks::flockHolder(turn.get()) != program.pid()) continue;
        ::kill(program.pid(), SIGSTOP);
        siginfo_t info{};
        // Until it has stopped (or ended meanwhile), then whether it still holds the turn.
        if (::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) return false;
        if (info.si_code == CLD_STOPPED && FileLocks::flockHolder(turn.get()) == program.pid()) return true;
        ::kill(program.pid(), SIGCONT);
    }
    return false;
}

// An install stopped with Ctrl-Z while it holds the turn holds a second install and an uninstall
// up for the wait only: each ends with the one line naming it, having changed nothing. Once the
// stopped one goes on or is killed, an install and an uninstall leave nothing behind. The old
// per-write waits took 30 to 90 seconds here; the bound leaves room for a machine with every core
// busy.
TEST(InstallRacesTest, AnInstallStoppedWhileItHoldsTheTurnHoldsTheNextOnesUpForSecondsOnly) {
    TempDir dir;
    for (const int signal : {SIGCONT, SIGKILL}) {
        SCOPED_TRACE(signal == SIGCONT ? "let go" : "killed");
        std::unique_ptr<FreshHome> machine;
        std::unique_ptr<BackgroundProgram> stopped;
        // An install that ends before it is seen holding the turn is tried again in a new home.
        for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
            machine = std::make_unique<FreshHome>(dir / (std::to_string(signal) + "-" + std::to_string(attempt)));
            std::filesystem::create_directories(machine->folder / "stopped");
            auto install = std::make_unique<BackgroundProgram>(LIRVEX_PROGRAM, std::vector<std::string>{"install", "--all"},
                                                               machine->variables, machine->folder / "stopped",
                                                               BackgroundProgram::Options{});
            if (stopWhileItHoldsTheTurn(*install, *machine)) stopped = std::move(install);
        }
        ASSERT_TRUE(stopped) << "the install was never seen holding the turn";
        const auto atTheStop = machine->everything();
        const auto runs = runAtOnce(*machine, {{"install", "--all"}, {"uninstall", "--all"}});
        for (const auto& [run, took] : runs) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.error, busyLine(*machine, stopped->pid()));
            EXPECT_LT(took, std::chrono::seconds(15));
        }
        EXPECT_EQ(machine->everything(), atTheStop);

        ::kill(stopped->pid(), signal);
        stopped->finish();
        auto install = machine->run({"install", "--all"});
        EXPECT_EQ(install.error.find("新建文件的记录没有写成"), std::string::npos) << install.error;
        auto uninstall = machine->run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(machine->leftovers(), std::set<std::string>{});
    }
}

}  // namespace
}  // namespace lirvex::test
