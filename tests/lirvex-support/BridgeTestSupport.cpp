/*
 * Runs the fake reader as a child process configured by a JSON script file, waits for it to
 * announce it is ready, and reads back the requests it logged. The constructor writes the script,
 * spawns the reader with its standard output on a pipe, and reads up to the first newline. The
 * destructor sends SIGTERM and reaps the reader. requests parses the reader's log, one JSON object
 * per line. The file also writes a minimal app bundle whose executable is a shell script.
 */
#include "tests/lirvex-support/BridgeTestSupport.h"

#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

extern char** environ;

namespace lirvex::test {

ReaderProcess::ReaderProcess(const std::filesystem::path& folder, const nlohmann::json& methods,
                             const std::vector<std::string>& launcher)
    : socket_(folder / "mcp.sock"), log_(folder / "reader-log.jsonl") {
    // The reader gets the socket path, the log path and the methods through this file rather than
    // through its arguments.
    nlohmann::json script = {{"socket", socket_.string()}, {"log", log_.string()}, {"methods", methods},
                             {"exit_after_ms", 60000}};
    auto scriptFile = folder / "reader-script.json";
    {
        FILE* file = std::fopen(scriptFile.c_str(), "w");
        std::string text = script.dump();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    int out[2];
    // O_CLOEXEC keeps both ends out of the child, except the copy that adddup2 puts on descriptor
    // 1, because dup2 clears close-on-exec on the new descriptor.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> words = launcher;
    // The launcher's words come first, so argv[0] is the launcher when one is given and the reader
    // when none is.
    words.push_back(LIRVEX_FAKE_READER);
    words.push_back(scriptFile.string());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // A failed spawn sets pid_ to -1, which skips the wait loop and makes the destructor do
    // nothing.
    if (spawned != 0) pid_ = -1;
    // "ready" on its standard output; the limit only keeps a broken build from hanging the suite.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{out[0], POLLIN, 0};
        // A second with no data loops back so the deadline is checked again.
        if (::poll(&entry, 1, 1000) <= 0) continue;
        char buffer[64];
        ssize_t count = ::read(out[0], buffer, sizeof buffer);
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(out[0]);
    // Only exactly "ready\n" counts; any other text, or extra bytes read in the same chunk, leave
    // ready_ false.
    ready_ = text == "ready\n";
}

ReaderProcess::~ReaderProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::vector<nlohmann::json> ReaderProcess::requests() const {
    std::vector<nlohmann::json> lines;
    // If there is no log yet, no request has arrived.
    if (!std::filesystem::exists(log_)) return lines;
    std::istringstream events(TempDir::read(log_));
    for (std::string event; std::getline(events, event);) {
        auto parsed = nlohmann::json::parse(event);
        // Each logged line holds the request as a JSON string, so it is parsed a second time.
        // Events of any other kind are dropped.
        if (parsed["event"] == "line") lines.push_back(nlohmann::json::parse(parsed["line"].get<std::string>()));
    }
    return lines;
}

std::filesystem::path writeScriptBundle(const std::filesystem::path& folder, const std::string& body) {
    auto bundle = folder / "Lirvex.app";
    writePlist(bundle / "Contents" / "Info.plist",
               {{"CFBundleIdentifier", "app.lirvex.Lirvex"}, {"CFBundleExecutable", "Lirvex"}}, PlistFormat::xml);
    auto program = bundle / "Contents" / "MacOS" / "Lirvex";
    std::filesystem::create_directories(program.parent_path());
    // The body runs under /bin/sh, and the chmod below makes the file executable.
    std::string script = "#!/bin/sh\n" + body + "\n";
    FILE* file = std::fopen(program.c_str(), "w");
    std::fwrite(script.data(), 1, script.size(), file);
    std::fclose(file);
    ::chmod(program.c_str(), 0755);
    return bundle;
}

}  // namespace lirvex::test
