// Installs as a person's machine runs them: stopped midway with Ctrl-C or a kill, two at once, or
// behind another install that was stopped while it held the shim folder. Each home starts as a
// new user's does, with only the folders of two clients in it, and must end as it began.

#include "tests/lirvex-support/BackgroundProgram.h"
#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/support/ChildProcesses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <set>
#include <thread>

namespace lirvex::test {
namespace {

using ::testing::HasSubstr;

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

// Another process holding the shim folder, as an install stopped while it makes the link does,
// until the object goes.
test::HeldInChild heldFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return test::HeldInChild([path = folder.string()] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
}

// An install waits a few seconds for the shim folder, then ends with one line naming the process
// that holds it, having changed nothing; doctor and uninstall never wait for it. Once the folder is
// free, install goes through. `finish` gives up after 30 seconds, which only a run that waits for
// the holder reaches.
TEST(InstallRacesTest, ACommandBehindAHeldShimFolderEndsAndSaysWhoHoldsIt) {
    TempDir dir;
    FreshHome machine(dir / "machine");
    const auto folder = machine.home() / ".lirvex" / "bin";
    {
        auto holder = heldFolder(folder);
        ASSERT_TRUE(holder.held());
        const auto untouched = machine.everything();
        for (const auto& arguments : std::vector<std::vector<std::string>>{{"install", "--all"}, {"install", "kimi-code"}}) {
            SCOPED_TRACE(arguments.back());
            BackgroundProgram install(LIRVEX_PROGRAM, arguments, machine.variables, dir.path(), {});
            auto run = install.finish();
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.error, "lirvex: 另一个安装进程（pid " + std::to_string(holder.pid()) + "）正占着 " +
                                     folder.string() + "，本次没有改动；等它结束后重跑本命令\n");
            EXPECT_EQ(machine.everything(), untouched);
        }
        for (const auto& command : {"doctor", "uninstall"}) {
            SCOPED_TRACE(command);
            BackgroundProgram run(LIRVEX_PROGRAM, {command}, machine.variables, dir.path(), {});
            EXPECT_NE(run.finish().exitCode, -1);
        }
    }
    auto install = machine.run({"install", "kimi-code"});
    EXPECT_EQ(install.exitCode, 0) << install.error;
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "lirvex"));
}

}  // namespace
}  // namespace lirvex::test
