#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// Runs another program by its argument vector with posix_spawn (no shell ever sees the words, so
// no argument can become a second command), waits for it and reports how it ended. The program
// runs in a process group of its own with default signal handling and an empty signal mask; one
// that outlives its time limit is killed together with everything it started in that group. Its
// output pipes are drained while it runs, so a talkative program never blocks on a full pipe.
// The run ends when the program itself ends, with what it wrote: what it started and left running
// (a server it put in the background, still holding the pipes) is neither waited for nor killed.
// The installer runs client programs through it, the dispatcher its push commands.
//
// A program run with `endsWithCaller` never outlives this process: it is started with fork and
// exec rather than posix_spawn, since only code run in the child can ask the kernel to kill it
// once its parent is gone.
namespace ChildProcess {

enum class Output {
    discard,   // standard output and standard error go to the null device
    capture,   // each to a pipe of its own: `output` and `error`
    combined,  // both into one pipe, interleaved as written: `output`
};

enum class Input {
    inherit,  // this process's standard input
    none,     // the null device: the program reads end of file at once
};

struct Options {
    // Element 0 is the program; without `searchPath` it is taken as it is (relative to the
    // working folder when it has no "/", `workingDirectory` when given).
    std::vector<std::string> arguments;
    // Set over the process's own environment, replacing variables of the same name.
    std::map<std::string, std::string> environmentOverrides;
    Output output = Output::discard;
    std::chrono::milliseconds timeLimit = std::chrono::seconds(120);
    // Bytes kept of the start of each captured stream; the rest is still read, and dropped.
    std::size_t outputLimit = std::numeric_limits<std::size_t>::max();
    // Bytes kept of the end of each captured stream, from what follows its first `outputLimit`
    // bytes: a stream of any length costs the two limits, and what lies between them is only
    // counted.
    std::size_t outputTailLimit = 0;
    // A program name without "/" is looked up in the directories of this process's PATH.
    bool searchPath = false;
    Input input = Input::inherit;
    // The program ends with this process. When SIGINT, SIGTERM or SIGHUP would end this process
    // while the program runs, the program and what it started in its group are killed and reaped
    // first, and only then does this process end of the signal, so that whatever this process
    // holds (a lock that the kernel drops with it) is let go only once the program is gone. When
    // this process dies any other way, even of SIGKILL, the kernel kills the program. A signal this
    // process ignores stays ignored. Meant for one program at a time on the main thread.
    bool endsWithCaller = false;
    // The folder the program starts in, else this process's; one it cannot enter keeps it from
    // starting, with the error of that.
    std::optional<std::string> workingDirectory = std::nullopt;
};

struct Outcome {
    // Zero, or the errno that kept the program from starting (no arguments, no such file, not
    // executable, no pipe, a working folder it cannot enter); nothing else is set then but
    // `folderNotEntered`.
    int startError = 0;
    // True when `startError` is that of entering `workingDirectory`: the program itself was not
    // looked at.
    bool folderNotEntered = false;
    // The exit status, or 128 plus the signal number when a signal ended the program.
    int status = 0;
    // Exactly one of them once the program ran: how it ended.
    std::optional<int> exitCode;
    std::optional<int> signal;
    // True when the program was stopped because it ran past the time limit.
    bool stopped = false;
    // True when a stream wrote more than was kept of it.
    bool truncated = false;
    // The first `outputLimit` bytes of each stream; empty unless captured (separately, for `error`).
    std::string output;
    std::string error;
    // The last bytes of each stream after those, at most `outputTailLimit`.
    std::string outputTail;
    std::string errorTail;
    // How many bytes of each stream came between the kept start and the kept end, read and dropped.
    std::uint64_t outputDropped = 0;
    std::uint64_t errorDropped = 0;

    bool started() const { return startError == 0; }
};

// Waits for the program itself: at most the time limit and the time it takes to reap it.
Outcome run(const Options& options);
// Runs on a thread of its own and calls `completion` there.
void runAsync(Options options, std::function<void(Outcome)> completion);

}  // namespace ChildProcess
}  // namespace lirvex
