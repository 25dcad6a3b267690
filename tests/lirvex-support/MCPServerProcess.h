#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lirvex::test {

// `<program> mcp --provider <provider>` (the built program) on real pipes, spoken to one line at a time, as a
// client speaks to it: each answer can be read before the next request is sent.
class MCPServerProcess {
public:
    // Standard error goes to `errorFile`.
    MCPServerProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& variables,
                     const std::filesystem::path& errorFile, const std::string& provider = "codex");
    ~MCPServerProcess();
    MCPServerProcess(const MCPServerProcess&) = delete;
    MCPServerProcess& operator=(const MCPServerProcess&) = delete;

    // One message line; the line feed is added.
    void send(const std::string& line);
    void closeInput();
    // The next line on standard output; nothing at its end. The wait is bounded only against a
    // broken build.
    std::optional<nlohmann::json> receive();
    // Waits for the end: the code, or 128 + the signal that ended it.
    int exitStatus();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

}  // namespace lirvex::test
