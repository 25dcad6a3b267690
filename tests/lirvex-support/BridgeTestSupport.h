#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lirvex::test {

// The fake reader serving a socket in `folder` with the given "methods", as a child process
// ended with the object. `launcher`, when given, is the command that starts it (its arguments
// before the reader's own), such as setpriv to run it as another user.
class ReaderProcess {
public:
    ReaderProcess(const std::filesystem::path& folder, const nlohmann::json& methods,
                  const std::vector<std::string>& launcher = {});
    ~ReaderProcess();
    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    bool ready() const { return ready_; }
    const std::filesystem::path& socketPath() const { return socket_; }
    // Every request line the reader received, parsed, in order.
    std::vector<nlohmann::json> requests() const;

private:
    std::filesystem::path socket_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A reader bundle "<folder>/<name>/Lirvex.app" whose program is a shell script running `body`.
std::filesystem::path writeScriptBundle(const std::filesystem::path& folder, const std::string& body);

}  // namespace lirvex::test
