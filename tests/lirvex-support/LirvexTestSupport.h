#pragma once

#include "lirvex/shared/CommandEnvironment.h"
#include "tests/support/PlistFixtures.h"
#include "tests/support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex::test {

// Sets process environment variables for a test's duration and puts the old values back after.
class ScopedVariables {
public:
    ScopedVariables() = default;
    ~ScopedVariables();
    ScopedVariables(const ScopedVariables&) = delete;
    ScopedVariables& operator=(const ScopedVariables&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // Every LIRVEX_… variable of the process, so the person's own settings never leak into a test.
    void unsetAllLirvexVariables();

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// One command run in-process against a temporary home, data and configuration folders, with
// its output captured.
class CommandHarness {
public:
    CommandHarness();

    TempDir dir;
    ScopedVariables variables;
    CapturedChannel output;
    CapturedChannel error;
    std::istringstream input;
    std::filesystem::path home;
    // The program path the process was started under.
    std::string programPath;
    // Stand-ins for "/Applications" and "/usr/local/bin".
    std::filesystem::path applicationsFolder;
    std::filesystem::path systemCommandFolder;

    // An environment whose variables are the process's at this moment.
    CommandEnvironment environment(const std::vector<std::string>& arguments = {});
    // `lirvex <arguments…>` through the entry with the program's own commands.
    int run(const std::vector<std::string>& arguments);
};

// A stand-in reader bundle "<folder>/Lirvex.app" whose program writes its arguments, one per
// line, to `argumentsFile()`.
struct FakeReader {
    explicit FakeReader(const std::filesystem::path& folder, const std::string& identifier = "app.lirvex.Lirvex");

    std::filesystem::path bundle;
    std::filesystem::path argumentsFile() const { return bundle / "arguments.txt"; }
    // Waits for the program to record its arguments (the wait is bounded only so a broken build
    // cannot hang the suite).
    std::optional<std::vector<std::string>> waitForArguments() const;
};

struct ProgramRun {
    int exitCode = -1;
    std::string output;
    std::string error;
};

// The argument and environment vectors of a program start, null-terminated as exec takes them.
struct ProgramVectors {
    ProgramVectors(std::string first, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& variables);
    ProgramVectors(const ProgramVectors&) = delete;
    ProgramVectors& operator=(const ProgramVectors&) = delete;

    std::vector<std::string> argumentTexts;
    std::vector<std::string> variableTexts;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Runs the program in `scratch` with exactly these environment variables, standard input empty; `firstArgument`
// is what the program is told it was started as (its path unless given).
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& variables, const std::filesystem::path& scratch,
                      const std::optional<std::string>& firstArgument = std::nullopt);

}  // namespace lirvex::test
