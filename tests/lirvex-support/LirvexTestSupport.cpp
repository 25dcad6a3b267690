/*
 * Test helpers for running the command. ScopedVariables changes the process environment and
 * restores it on destruction. CommandHarness builds a temporary home and other folders, clears
 * LIRVEX_ variables, and runs Entry::main in-process with captured streams. FakeReader writes a
 * bundle whose script records its arguments. ProgramVectors and runProgram build exec vectors and
 * run a program to completion, with its output sent to files.
 */
#include "tests/lirvex-support/LirvexTestSupport.h"

#include "lirvex/entry/Entry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lirvex::test {

ScopedVariables::~ScopedVariables() {
    // Puts each name back to the value saved for it: set again if it existed, removed if it did
    // not.
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void ScopedVariables::remember(const std::string& name) {
    // Only the first change of a name is recorded, so after repeated set calls the value from
    // before the first call is restored.
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedVariables::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedVariables::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void ScopedVariables::unsetAllLirvexVariables() {
    // Names are collected first and unset afterwards, since unsetenv changes environ while it is
    // being walked. For example, from LIRVEX_X=1 the name LIRVEX_X is kept.
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (text.starts_with("LIRVEX_")) names.push_back(text.substr(0, text.find('=')));
    }
    for (const auto& name : names) unset(name);
}

// Members are initialized in declaration order, so dir exists before home and the other paths are
// derived from it.
CommandHarness::CommandHarness()
    : home(dir / "home"),
      programPath((dir / "bin" / "lirvex").string()),
      applicationsFolder(dir / "Applications"),
      systemCommandFolder(dir / "system-bin") {
    std::filesystem::create_directories(home);
    // This comes before the sets below, so LIRVEX_PROVIDERS_DIR is set after the clearing rather
    // than being removed by it.
    variables.unsetAllLirvexVariables();
    variables.set("HOME", home.string());
    variables.set("XDG_DATA_HOME", (dir / "data").string());
    variables.set("XDG_CONFIG_HOME", (dir / "config").string());
    // A provider folder that exists and is empty: nothing of the person's is ever read.
    std::filesystem::create_directories(dir / "providers");
    variables.set("LIRVEX_PROVIDERS_DIR", (dir / "providers").string());
}

// The variables are copied from environ when this is called, so changes made through variables
// afterwards do not reach the returned environment.
CommandEnvironment CommandHarness::environment(const std::vector<std::string>& arguments) {
    CommandEnvironment environment;
    environment.arguments.push_back(programPath);
    environment.arguments.insert(environment.arguments.end(), arguments.begin(), arguments.end());
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        // An entry with no '=' is skipped, and a later entry with the same name overwrites an
        // earlier one.
        if (equals != std::string::npos) environment.variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // The streams are the harness's own members, held by pointer, so the environment must not
    // outlive the harness.
    environment.input = &input;
    environment.output = &output;
    environment.error = &error;
    // Every call returns the same constant, so output that depends on the clock is the same on
    // every run.
    environment.now = [] { return 1.8e9; };
    environment.workingDirectory = dir.path();
    environment.applicationsFolder = applicationsFolder;
    environment.systemCommandFolder = systemCommandFolder;
    return environment;
}

int CommandHarness::run(const std::vector<std::string>& arguments) {
    auto env = environment(arguments);
    return Entry::main(env);
}

FakeReader::FakeReader(const std::filesystem::path& folder, const std::string& identifier)
    : bundle(folder / "Lirvex.app") {
    writePlist(bundle / "Contents" / "Info.plist",
               {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "Lirvex"},
                {"CFBundleShortVersionString", "0.1.4"}, {"CFBundleVersion", "42"}},
               PlistFormat::xml);
    auto program = bundle / "Contents" / "MacOS" / "Lirvex";
    std::filesystem::create_directories(program.parent_path());
    // Written beside and renamed, so a reader of the file never sees half of it.
    std::string script = "#!/bin/sh\n"
                         "out='" + argumentsFile().string() + "'\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.partial\"\n"
                         "mv \"$out.partial\" \"$out\"\n";
    FILE* file = std::fopen(program.c_str(), "w");
    std::fwrite(script.data(), 1, script.size(), file);
    std::fclose(file);
    ::chmod(program.c_str(), 0755);
}

std::optional<std::vector<std::string>> FakeReader::waitForArguments() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 5 ms and gives nullopt once 20 seconds pass without the file.
    while (!std::filesystem::exists(argumentsFile())) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> arguments;
    std::istringstream lines(TempDir::read(argumentsFile()));
    for (std::string line; std::getline(lines, line);) arguments.push_back(line);
    return arguments;
}

ProgramVectors::ProgramVectors(std::string first, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& variables) {
    argumentTexts.push_back(std::move(first));
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    // For example, {HOME: /h} gives "HOME=/h"; the map keeps the variables sorted by name.
    for (const auto& [name, value] : variables) variableTexts.push_back(name + "=" + value);
    // argv and envp point into strings that are fully built before any pointer is taken, so no
    // later push_back moves them. Copying is deleted for the same reason.
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : variableTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
}

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& variables, const std::filesystem::path& scratch,
                      const std::optional<std::string>& firstArgument) {
    auto outFile = scratch / "program-stdout", errFile = scratch / "program-stderr";
    // firstArgument changes only argv[0]; posix_spawn still runs the file at program's path.
    ProgramVectors vectors(firstArgument.value_or(program.string()), arguments, variables);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child changes into scratch before exec, so relative paths the program uses resolve
    // inside it.
    posix_spawn_file_actions_addchdir_np(&actions, scratch.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The files are created with mode 0600 and truncated, so an earlier run's output in the same
    // scratch folder is replaced.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, vectors.argv.data(), vectors.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number rather than setting errno.
    if (spawned != 0) throw std::runtime_error(std::string("cannot start the program: ") + std::strerror(spawned));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProgramRun run;
    // A status of exit(3) gives 3, and death by signal N gives 128 + N.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = TempDir::read(outFile);
    run.error = TempDir::read(errFile);
    return run;
}

}  // namespace lirvex::test
