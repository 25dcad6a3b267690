#pragma once

#include "tests/lirvex-support/BridgeTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lirvex::test {

// A program started in `scratch`, in the background, so a test can act on it while it waits.
class BackgroundProgram {
public:
    struct Options {
        std::string input;             // standard input's bytes
        bool asNobody = false;         // run as the unprivileged "nobody" user
        bool ignoreInterrupt = false;  // start with SIGINT ignored, as a shell's background job is
        bool closedOutput = false;     // standard output closed for reading: every write to it fails
    };

    BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& variables, const std::filesystem::path& scratch,
                      const Options& options);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end (bounded only against a hang); the code, or 128 + the signal that ended it.
    ProgramRun finish();
    bool endedBySignal() const { return signalled_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path scratch_;
    bool signalled_ = false;
};

// Polls until `condition` holds; false when it never did within the bound kept against hangs.
bool eventually(const std::function<bool()>& condition);

// The variables of a program run against folders of its own below `folder`.
std::map<std::string, std::string> isolatedVariables(const std::filesystem::path& folder);

}  // namespace lirvex::test
