/*
 * Runs the built lirvex program as a child process and checks its standard output, standard error
 * and exit status byte for byte. The fixture gives each run a temporary directory with its own
 * home, data, configuration and provider folders, and passes only those variables, a fixed search
 * path and any sanitizer options. Each run goes through test::runProgram. One test walks a table
 * of argument lists against their expected bytes. The other copies the program into a fake reader
 * bundle and checks which arguments that reader receives.
 */
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lirvex {
namespace {

using test::FakeReader;
using test::TempDir;
using Strings = std::vector<std::string>;

// The built program, run with a home, data and configuration folders and provider folder of its
// own and nothing else of this machine's environment.
struct ProgramTest : ::testing::Test {
    // Temporary root for the run; every path variable below points inside it, so a run never
    // touches the real user's folders.
    TempDir dir;
    // The child's whole environment: nothing else is inherited from the test process, which is why
    // PATH is spelled out.
    std::map<std::string, std::string> variables{
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"LIRVEX_PROVIDERS_DIR", (dir / "providers").string()},
        {"PATH", "/usr/bin:/bin"},
    };

    ProgramTest() {
        // Only the home folder is made up front; the data, configuration and provider folders
        // named above do not exist until something creates them.
        std::filesystem::create_directories(dir / "home");
        // Sanitizer settings are passed on so an instrumented child reports with the same options;
        // a variable that is not set stays out of the environment.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) variables[name] = value;
        }
    }

    // Forwards the fixture's variables and temporary directory to runProgram; the third parameter
    // is used below to start the program by name instead of by path.
    test::ProgramRun run(const Strings& arguments, const std::filesystem::path& program = LIRVEX_PROGRAM,
                         const std::optional<std::string>& firstArgument = std::nullopt) {
        return test::runProgram(program, arguments, variables, dir.path(), firstArgument);
    }
};

// Each case holds an argument list, the expected exit code, and the whole of standard output and
// standard error, compared exactly.
TEST_F(ProgramTest, AnswersWithTheExactBytesAndStatus) {
    const std::string usage = TempDir::read(std::string(LIRVEX_TEST_DATA_DIR) + "/usage-builtin.txt");
    // A bundle path that does not exist, so the web-address case reports the missing app rather
    // than opening anything.
    variables["LIRVEX_APP_PATH"] = "no/Lirvex.app";
    struct Case {
        Strings arguments;
        int exitCode;
        std::string output, error;
    };
    // "home" names the folder the constructor made, found relative to the directory handed to
    // runProgram; "--version extra" expects the trailing word to change nothing.
    const std::vector<Case> cases{
        {{}, 0, usage, ""},
        {{"--version", "extra"}, 0, "lirvex 0.1.4\n", ""},
        {{"-h"}, 0, usage, ""},
        {{"-x"}, 1, "", "lirvex: 路径不存在：-x\n"},
        {{"wake", "WAIT"}, 1, "",
         "用法：lirvex wake wait [--doc <绝对路径或网址>] [--session <id>] [--provider <name>] [--max-seconds N]\n"
         "挂起等待 Lirvex 送达批注；载荷打到 stdout 后退出（进程退出即唤醒）。\n"
         "Lirvex 未运行时等待其上线（不唤起）；到期无载荷退出码 4，重新运行即重新 arm。\n"},
        {{"home"}, 1, "", "lirvex: Lirvex 打开的是文件，不收录文件夹：home\n"},
        {{"https://example.com/"}, 1, "",
         "lirvex: LIRVEX_APP_PATH 指向的路径不存在：no/Lirvex.app\n"
         "lirvex: 找不到 Lirvex.app（请先安装到 /Applications 或设置 LIRVEX_APP_PATH）\n"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the first argument, or "(none)" for the empty list.
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
        auto result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST_F(ProgramTest, TheCommandInsideAReaderOpensFilesInThatReader) {
    FakeReader reader(dir / "apps");
    // The copy sits inside the fake bundle's Contents/SharedSupport/bin, so the only link to that
    // reader is where the program lies.
    auto embedded = reader.bundle / "Contents/SharedSupport/bin/lirvex";
    std::filesystem::create_directories(embedded.parent_path());
    std::filesystem::copy_file(LIRVEX_PROGRAM, embedded);
    // Read, write and execute for the owner, so the copied program can be started.
    std::filesystem::permissions(embedded, std::filesystem::perms::owner_all);
    auto file = dir.write("notes/a.md", "# a\n");

    // Started by path, and by name from the search path (the name alone says nothing of where
    // the program lies).
    for (const auto& first : {std::optional<std::string>(), std::optional<std::string>("lirvex")}) {
        SCOPED_TRACE(first.value_or("by path"));
        // Removed before each run so that waitForArguments sees only this run's arguments.
        std::filesystem::remove(reader.argumentsFile());
        auto result = run({file.string(), "http://localhost:8000/"}, embedded, first);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(reader.waitForArguments(), (Strings{file.string(), "file://" + file.string(), "http://localhost:8000/"}));
    }
}

}  // namespace
}  // namespace lirvex
