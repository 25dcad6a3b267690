#include "LirvexCore/platform/ChildProcess.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

namespace lirvex {
namespace {

using namespace std::chrono_literals;
using Output = ChildProcess::Output;
using test::TempDir;

// The options for `arguments` with `output`, then whatever `adjust` changes.
ChildProcess::Options runOf(std::vector<std::string> arguments, Output output = Output::discard,
                            const std::function<void(ChildProcess::Options&)>& adjust = nullptr) {
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.output = output;
    if (adjust) adjust(options);
    return options;
}

// The one runner of child programs, with each of the ways its two callers use it: the installer
// (path as given, separate or discarded streams, environment overrides) and the dispatcher (search
// path, empty input, both streams together, an output cap), and a folder to start in.
TEST(ChildProcessTest, ReportsHowTheProgramEndedAndWhatItWrote) {
    TempDir folder;
    const std::string workingFolder = std::filesystem::canonical(folder.path()).string();
    struct Case {
        std::string name;
        ChildProcess::Options options;
        std::optional<int> exitCode;
        std::optional<int> signal;
        std::string output;
        std::string error;
        bool stopped = false;
        bool truncated = false;
    };
    const std::string both = "printf out; printf err >&2; exit 3";
    const std::vector<Case> cases = {
        {"streams apart", runOf({"/bin/sh", "-c", both}, Output::capture), 3, std::nullopt, "out", "err"},
        {"streams together", runOf({"/bin/sh", "-c", both}, Output::combined), 3, std::nullopt, "outerr", ""},
        {"streams discarded", runOf({"/bin/sh", "-c", both}), 3, std::nullopt, "", ""},
        {"ended by a signal", runOf({"/bin/sh", "-c", "printf x; kill -TERM $$"}, Output::capture), std::nullopt, 15,
         "x", ""},
        {"a signal ignored here is not ignored there", runOf({"/bin/sh", "-c", "kill -PIPE $$"}), std::nullopt, 13,
         "", ""},
        {"environment overrides",
         runOf({"/bin/sh", "-c", "printf %s \"$LIRVEX_CHILD_TEST\""}, Output::capture,
               [](auto& o) { o.environmentOverrides = {{"LIRVEX_CHILD_TEST", "a b"}}; }),
         0, std::nullopt, "a b", ""},
        {"found on the search path",
         runOf({"printf", "%s|", "a b", "c"}, Output::capture, [](auto& o) { o.searchPath = true; }), 0,
         std::nullopt, "a b|c|", ""},
        {"empty input",
         runOf({"/bin/cat"}, Output::capture, [](auto& o) { o.input = ChildProcess::Input::none; }), 0,
         std::nullopt, "", ""},
        {"started in the working folder given",
         runOf({"/bin/sh", "-c", "pwd -P"}, Output::capture, [&](auto& o) { o.workingDirectory = workingFolder; }), 0,
         std::nullopt, workingFolder + "\n", ""},
        {"started in the working folder given, ending with the caller",
         runOf({"/bin/sh", "-c", "pwd -P"}, Output::capture,
               [&](auto& o) {
                   o.workingDirectory = workingFolder;
                   o.endsWithCaller = true;
               }),
         0, std::nullopt, workingFolder + "\n", ""},
        {"each stream capped, the rest drained",
         runOf({"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x; head -c 70000 /dev/zero >&2"},
               Output::capture, [](auto& o) { o.outputLimit = 4; }),
         0, std::nullopt, "xxxx", std::string(4, '\0'), false, true},
        {"stopped at the time limit with what it started",
         runOf({"/bin/sh", "-c", "printf started; sleep 30 & wait"}, Output::combined,
               [](auto& o) { o.timeLimit = 300ms; }),
         std::nullopt, 9, "started", "", true},
    };
    // Ignored here, as a server writing to sockets that may close has it; the child must not be.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = ChildProcess::run(c.options);
        ASSERT_TRUE(outcome.started());
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_EQ(outcome.signal, c.signal);
        EXPECT_EQ(outcome.status, c.exitCode ? *c.exitCode : 128 + c.signal.value_or(0));
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.stopped, c.stopped);
        EXPECT_EQ(outcome.truncated, c.truncated);
    }
    ::signal(SIGPIPE, previous);
}

// A program that leaves a server in the background, holding its output, is done once it exits:
// the run ends then with all it wrote, and the server is left running. Waiting for the server
// would run into the time limit, long past the program's end, and kill it.
TEST(ChildProcessTest, EndsWithTheProgramNotWithWhatItLeftRunning) {
    struct Case {
        std::string name;
        bool endsWithCaller;
    };
    const std::vector<Case> cases = {{"spawned", false}, {"ending with the caller", true}};
    // More than a pipe holds, written before it exits: the program ends only once it is read.
    const std::string script = "sleep 200 & printf %s $!; head -c 100000 /dev/zero | tr '\\0' e >&2; exit 0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = ChildProcess::run(runOf({"/bin/sh", "-c", script}, Output::capture, [&](auto& o) {
            o.timeLimit = 100s;
            o.endsWithCaller = c.endsWithCaller;
        }));
        ASSERT_TRUE(outcome.started());
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_FALSE(outcome.stopped);
        EXPECT_EQ(outcome.error.size(), 100000u);
        EXPECT_EQ(outcome.error.find_first_not_of('e'), std::string::npos);
        const pid_t server = std::atoi(outcome.output.c_str());
        ASSERT_GT(server, 0) << outcome.output;
        std::ifstream commandLine("/proc/" + std::to_string(server) + "/cmdline");
        std::string words((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
        EXPECT_EQ(words, std::string("sleep\0" "200\0", 10));
        ::kill(server, SIGKILL);
    }
}

// Whether it was the working folder that could not be entered is told apart from a program that
// is not there, which the system reports with the same error.
TEST(ChildProcessTest, SaysWhyAProgramCouldNotStart) {
    TempDir folder;
    const std::string file = folder.write("plain", "text").string();
    struct Case {
        std::string name;
        ChildProcess::Options options;
        int error;
        bool inFolder = false;
    };
    const std::vector<Case> cases = {
        {"no arguments", runOf({}), ENOENT},
        {"no such file", runOf({"/nonexistent/program"}), ENOENT},
        {"a bare name is a file in the working folder unless the search path is asked for", runOf({"printf", "x"}),
         ENOENT},
        {"not on the search path",
         runOf({"lirvex-no-such-program"}, Output::discard, [](auto& o) { o.searchPath = true; }), ENOENT},
        {"not a program", runOf({"/dev/null"}), EACCES},
        {"a working folder that is not there",
         runOf({"/bin/true"}, Output::capture, [](auto& o) { o.workingDirectory = "/nonexistent/folder"; }), ENOENT,
         true},
        {"a working folder that is not there, ending with the caller",
         runOf({"/bin/true"}, Output::capture,
               [](auto& o) {
                   o.workingDirectory = "/nonexistent/folder";
                   o.endsWithCaller = true;
               }),
         ENOENT, true},
        {"a working folder that is a file", runOf({"/bin/true"}, Output::capture, [&](auto& o) { o.workingDirectory = file; }),
         ENOTDIR, true},
        {"a working folder that is a file, ending with the caller",
         runOf({"/bin/true"}, Output::capture,
               [&](auto& o) {
                   o.workingDirectory = file;
                   o.endsWithCaller = true;
               }),
         ENOTDIR, true},
        {"no such program in a folder that is there",
         runOf({"/nonexistent/program"}, Output::capture, [&](auto& o) { o.workingDirectory = folder.path().string(); }),
         ENOENT},
        {"no such program in a folder that is there, ending with the caller",
         runOf({"/nonexistent/program"}, Output::capture,
               [&](auto& o) {
                   o.workingDirectory = folder.path().string();
                   o.endsWithCaller = true;
               }),
         ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = ChildProcess::run(c.options);
        EXPECT_FALSE(outcome.started());
        EXPECT_EQ(outcome.startError, c.error);
        EXPECT_EQ(outcome.folderNotEntered, c.inFolder);
        EXPECT_EQ(outcome.exitCode, std::nullopt);
        EXPECT_EQ(outcome.signal, std::nullopt);
    }
}

// A stream of any length costs its two limits: its start and its end are kept, and what came
// between is only counted, whether it was read while the program ran or found in the pipe after
// it ended.
TEST(ChildProcessTest, KeepsTheStartAndTheEndOfEachStream) {
    struct Case {
        std::string name;
        std::string script;
        std::string output, outputTail;
        std::uint64_t outputDropped;
        std::string error, errorTail;
        std::uint64_t errorDropped;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"short streams", "printf ab; printf c >&2", "ab", "", 0, "c", "", 0, false},
        {"into the end, nothing dropped", "printf abcdefg; printf 0123456 >&2", "abcd", "efg", 0, "0123", "456", 0, false},
        {"the middle dropped", "printf abcdefghijk; printf 0123456789 >&2", "abcd", "ijk", 4, "0123", "789", 3, true},
        {"beyond what a pipe holds, in small writes and large",
         "head -c 300000 /dev/zero | tr '\\0' x; printf END; yes y | head -c 5000000 >&2; printf ZZ >&2",
         "xxxx", "END", 300000 - 4, "y\ny\n", "\nZZ", 5000002 - 4 - 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = ChildProcess::run(runOf({"/bin/sh", "-c", c.script}, Output::capture, [](auto& o) {
            o.outputLimit = 4;
            o.outputTailLimit = 3;
        }));
        ASSERT_TRUE(outcome.started());
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.outputTail, c.outputTail);
        EXPECT_EQ(outcome.outputDropped, c.outputDropped);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.errorTail, c.errorTail);
        EXPECT_EQ(outcome.errorDropped, c.errorDropped);
        EXPECT_EQ(outcome.truncated, c.truncated);
    }
}

TEST(ChildProcessTest, RunsOnAThreadOfItsOwn) {
    std::promise<ChildProcess::Outcome> done;
    ChildProcess::runAsync(runOf({"/bin/sh", "-c", "printf async"}, Output::combined),
                           [&](ChildProcess::Outcome outcome) { done.set_value(std::move(outcome)); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto outcome = future.get();
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.output, "async");
}

}  // namespace
}  // namespace lirvex
