#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// Runs another program by its argument vector (no shell ever sees the words), waits for it and
// reports how it ended. A child that outlives its time limit is stopped together with everything
// it started in its process group.
namespace ChildProcess {

enum class Output {
    discard,  // standard output and standard error go to the null device
    capture,  // each to a pipe of its own, both read to the end while the child runs
};

struct Options {
    // Element 0 is the executable's path, taken as it is (relative to the working folder when it
    // has no "/"), never looked up on the search path.
    std::vector<std::string> arguments;
    // Set over the process's own environment, replacing variables of the same name.
    std::map<std::string, std::string> environmentOverrides;
    Output output = Output::discard;
    std::chrono::milliseconds timeLimit = std::chrono::seconds(120);
};

struct Outcome {
    // The exit status, or 128 plus the signal number when a signal ended the child.
    int status = 0;
    // True when the child was stopped because it ran past the time limit.
    bool stopped = false;
    std::string output;  // empty unless captured
    std::string error;   // empty unless captured
};

// None when the program could not be started (no arguments, no such file, not executable).
std::optional<Outcome> run(const Options& options);

}  // namespace ChildProcess
}  // namespace lirvex
