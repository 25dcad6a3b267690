#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// Where a command's output goes. Each call is one write of the whole bytes, so a message on
// standard error is never interleaved with another process's output.
class OutputChannel {
public:
    virtual ~OutputChannel() = default;
    virtual void write(std::string_view bytes) = 0;
    // The same write, telling whether every byte was taken (a reader that must not be told
    // twice, or must be told again, depends on it).
    virtual bool tryWrite(std::string_view bytes) {
        write(bytes);
        return true;
    }
};

// A file descriptor: one write(2) per call (continued only when the kernel took part of it).
class FileDescriptorChannel final : public OutputChannel {
public:
    explicit FileDescriptorChannel(int fd) : fd_(fd) {}
    void write(std::string_view bytes) override { tryWrite(bytes); }
    bool tryWrite(std::string_view bytes) override;

private:
    int fd_;
};

// Keeps every write, for callers that run a command in-process.
class CapturedChannel final : public OutputChannel {
public:
    void write(std::string_view bytes) override { writes.emplace_back(bytes); }
    std::string text() const;

    std::vector<std::string> writes;
};

// Everything a command takes from its process, so that tests can run commands in-process. The
// core library reads the process environment for its own default locations; the program's
// `variables` are that environment, and in-process callers keep the two alike.
struct CommandEnvironment {
    // The process arguments, the program path first.
    std::vector<std::string> arguments;
    std::map<std::string, std::string> variables;
    std::istream* input = nullptr;
    // The process's standard input when `input` is not set. A hook reads it straight from the
    // descriptor: making a stream over it sets up the C++ locale, which costs a start of the
    // program more than the whole read.
    int inputDescriptor = -1;
    OutputChannel* output = nullptr;
    OutputChannel* error = nullptr;
    // Seconds since 1970.
    std::function<double()> now;
    std::filesystem::path workingDirectory;
    // Fixed places of the system, moved aside only by tests.
    std::filesystem::path applicationsFolder = "/Applications";
    std::filesystem::path systemCommandFolder = "/usr/local/bin";
    // This is the running process itself, which ends when the command returns (a test's
    // environment is not).
    bool endsWithCommand = false;

    // The running process: its arguments, environment, standard streams, clock and folder.
    static CommandEnvironment process(int argc, char** argv);

    // `input`, or else a stream over `inputDescriptor` made at the first call; none without either.
    std::istream* inputStream();

    // The variable's value when it is set (possibly empty).
    std::optional<std::string> variable(std::string_view name) const;
    // The variable's value when it is set and not empty.
    std::optional<std::string> nonEmptyVariable(std::string_view name) const;
    // $HOME when set and not empty, else the password database's entry for this user.
    std::filesystem::path homeDirectory() const;
    // "~" and a leading "~/" taken as the home folder; anything else unchanged.
    std::string expandingTilde(std::string_view path) const;
    // An absolute path: a relative one is taken against the working folder.
    std::filesystem::path absolute(const std::filesystem::path& path) const;

    // One line on standard output.
    void print(std::string_view line) const;
    // One message on standard error, prefix and newline included, in one write.
    void report(std::string_view prefix, std::string_view message) const;
    // The prefix of messages that belong to the program as a whole rather than one subcommand.
    static constexpr std::string_view programPrefix = "lirvex: ";
};

}  // namespace lirvex
