#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace lirvex {

// Runs a program by argument vector with posix_spawn, never through a shell, so no argument can
// become a second command. Standard input is /dev/null; standard output and standard error share
// one pipe that is drained throughout, keeping only the first `outputLimit` bytes. The program
// and every process it starts in its process group are killed once `timeLimit` has passed.
struct BoundedCommand {
    struct Options {
        double timeLimit = 30;               // seconds of wall time
        std::size_t outputLimit = 64 * 1024;  // bytes of output kept
    };

    struct Result {
        // The exit status; 128 + the signal for a program ended by a signal; 127 when the program
        // could not be started (the output then says why).
        int status = 0;
        std::string output;  // the first bytes of standard output and standard error, interleaved
        bool timedOut = false;
        bool truncated = false;

        friend bool operator==(const Result&, const Result&) = default;
    };

    // Waits for the program (at most the time limit and the time it takes to reap it).
    static Result run(const std::vector<std::string>& argv, const Options& options);
    static Result run(const std::vector<std::string>& argv) { return run(argv, Options{}); }
    // Runs on a thread of its own and calls `completion` there.
    static void runAsync(std::vector<std::string> argv, Options options, std::function<void(Result)> completion);
};

}  // namespace lirvex
