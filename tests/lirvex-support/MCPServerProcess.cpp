/*
 * Runs the program's mcp command for a given provider as a child and talks to it over two pipes.
 * send writes newline-ended lines to its standard input, receive returns its standard output one
 * JSON line at a time, and its standard error goes to a file. closeInput ends the server's input,
 * and exitStatus waits for the child and maps its status to a code. The destructor closes the
 * input, kills and reaps a child that has not been reaped yet, and closes the output.
 */
#include "tests/lirvex-support/MCPServerProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace lirvex::test {

MCPServerProcess::MCPServerProcess(const std::filesystem::path& program,
                                   const std::map<std::string, std::string>& variables,
                                   const std::filesystem::path& errorFile, const std::string& provider) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's ends out of the child, while the dup2 copies onto descriptors 0
    // and 1 survive exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = program.string(), mcp = "mcp", option = "--provider", client = provider;
    // The command line is: program mcp --provider <provider>.
    char* argv[] = {path.data(), mcp.data(), option.data(), client.data(), nullptr};
    std::vector<std::string> envText;
    // The child's environment is exactly this map.
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) throw std::runtime_error(std::strerror(spawned));
}

MCPServerProcess::~MCPServerProcess() {
    closeInput();
    // exitStatus is skipped when a test has already called it, because it sets pid_ to -1.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        exitStatus();
    }
    ::close(output_);
}

void MCPServerProcess::send(const std::string& line) {
    std::string bytes = line + "\n";
    // ASSERT_EQ in a void function fails the test and returns from send on a short or failed
    // write.
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void MCPServerProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

std::optional<nlohmann::json> MCPServerProcess::receive() {
    while (true) {
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            auto line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            // A buffered complete line is returned before anything more is read, so lines that
            // arrive together come out one per call. parse throws if the line is not valid JSON.
            return nlohmann::json::parse(line);
        }
        pollfd ready{output_, POLLIN, 0};
        // Gives nullopt after 60 seconds without data, on a poll error, or at end of file.
        if (::poll(&ready, 1, 60'000) <= 0) return std::nullopt;
        char chunk[65536];
        auto count = ::read(output_, chunk, sizeof chunk);
        if (count <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(count));
    }
}

int MCPServerProcess::exitStatus() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Blocks until the child ends; a death by signal N gives 128 + N, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace lirvex::test
