// A stand-in for the reader application: serves the bridge socket with the core's bridge server
// over the platform's socket transport, and answers each method from a script, so tests of
// everything that talks to the reader run against real processes and a real socket.
//
//   lirvex_fake_reader [--lirvex-background-service] [script.json]
//
// Without a script argument the path comes from $LIRVEX_FAKE_READER_SCRIPT (how a test makes a
// background launch through a fake Lirvex.app find it). The script is one JSON object:
//
//   "socket"          socket path; else $LIRVEX_MCP_SOCKET_PATH
//   "ready_file"      written (atomically, content "ready\n") once the socket accepts connections;
//                     "ready\n" is also printed on standard output then
//   "log"             a file that gets one JSON line per event: {"event":"line","connection":N,
//                     "line":"<request bytes>"} for every request line received, and
//                     {"event":"disconnect","connection":N} when a connection ends
//   "launch_log"      a file that gets one line per start of this program: its arguments
//   "build_stamp"     the reader's own build stamp (callers of another build get a warning)
//   "exit_after_ms"   the program ends by itself after this long (default 120000)
//   "outlive_parent"  true: keep running when the process that started this one ends
//   "methods"         method name → reply, or a list of replies used in turn (the last one for
//                     every later call); methods not named are answered "未知方法：…"
//
// A reply is an object:
//   {"result": {...}}                 success (result optional)
//   {"error": "text"}                 refusal
//   {"result_bytes": N}               success whose result {"data": "xx…"} holds N bytes
//   {"raw": "text"}                   these bytes instead of a reply line (no line feed added)
//   {"raw_repeat": "x", "raw_count": N}   N copies of the text instead of a reply line
//   {"close": true}                   close the connection (after any raw bytes), no reply
//   {"never": true}                   never answer; the connection stays open
//   "delay_ms": N                     with any of the above: answer N ms later from another thread
#include "LirvexCore/LirvexCore.h"
#include "tests/support/SocketBridgeTransport.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace {

using json = nlohmann::json;
using lirvex::MCPConnectionID;

class EventLog {
public:
    explicit EventLog(std::string path) : path_(std::move(path)) {}

    void write(const json& event) {
        if (path_.empty()) return;
        std::lock_guard lock(mutex_);
        std::ofstream out(path_, std::ios::app | std::ios::binary);
        out << event.dump() << '\n';
    }

private:
    std::string path_;
    std::mutex mutex_;
};

// Replies of one method, taken in turn.
class Script {
public:
    explicit Script(const json& methods) {
        for (const auto& [name, replies] : methods.items()) {
            replies_[name] = replies.is_array() ? replies : json::array({replies});
        }
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& [name, replies] : replies_) names.push_back(name);
        return names;
    }

    json next(const std::string& method) {
        std::lock_guard lock(mutex_);
        const json& list = replies_.at(method);
        std::size_t& used = calls_[method];
        json reply = list.empty() ? json::object() : list.at(std::min(used, list.size() - 1));
        ++used;
        return reply;
    }

private:
    std::map<std::string, json> replies_;
    std::map<std::string, std::size_t> calls_;
    std::mutex mutex_;
};

json readScript(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "lirvex_fake_reader: cannot read script " << path << '\n';
        std::exit(2);
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        return json::parse(text.str());
    } catch (const std::exception& error) {
        std::cerr << "lirvex_fake_reader: bad script " << path << ": " << error.what() << '\n';
        std::exit(2);
    }
}

void writeReadyFile(const std::string& path) {
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "ready\n";
    }
    std::rename(temporary.c_str(), path.c_str());
}

std::string stringOr(const json& object, const char* key, std::string fallback) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scriptPath;
    std::string arguments;
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        arguments += (index > 1 ? " " : "") + argument;
        if (argument != "--lirvex-background-service") scriptPath = argument;
    }
    if (scriptPath.empty()) {
        const char* fromEnvironment = std::getenv("LIRVEX_FAKE_READER_SCRIPT");
        if (fromEnvironment) scriptPath = fromEnvironment;
    }
    if (scriptPath.empty()) {
        std::cerr << "usage: lirvex_fake_reader [--lirvex-background-service] script.json\n";
        return 2;
    }
    json script = readScript(scriptPath);
    if (!script.value("outlive_parent", false)) ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    // Signals are taken by the main thread's wait below, so they are blocked before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (std::string launchLog = stringOr(script, "launch_log", ""); !launchLog.empty()) {
        std::ofstream(launchLog, std::ios::app | std::ios::binary) << arguments << '\n';
    }
    const char* socketFromEnvironment = std::getenv("LIRVEX_MCP_SOCKET_PATH");
    std::string socketPath = stringOr(script, "socket", socketFromEnvironment ? socketFromEnvironment : "");
    if (socketPath.empty()) {
        std::cerr << "lirvex_fake_reader: no socket path\n";
        return 2;
    }

    EventLog log(stringOr(script, "log", ""));
    Script replies(script.value("methods", json::object()));
    std::shared_ptr<lirvex::test::SocketBridgeTransport> transport;
    // Request lines as the client wrote them, cut with the bridge's own framing.
    std::unordered_map<MCPConnectionID, lirvex::MCPLineFramer> framers;
    auto observe = [&](MCPConnectionID connection, std::string_view bytes) {
        auto found = framers.try_emplace(connection, lirvex::MCPLineFramer(lirvex::MCPBridge::maximumFrameBytes)).first;
        auto framing = found->second.append(bytes);
        for (const auto& line : framing.frames) {
            log.write({{"event", "line"}, {"connection", connection.rawValue}, {"line", line}});
        }
        if (framing.isOverflowing) {
            framers.erase(found);
            log.write({{"event", "overflow"}, {"connection", connection.rawValue}});
        }
    };
    lirvex::MCPBridge bridge(socketPath,
                             lirvex::test::SocketBridgeTransport::factory(
                                 [&](std::shared_ptr<lirvex::test::SocketBridgeTransport> made) { transport = made; },
                                 observe),
                             [](std::string_view line) { std::cerr << line << '\n'; });
    if (script.contains("build_stamp")) bridge.setBuildStamp(script["build_stamp"]);
    bridge.observeDisconnects([&](MCPConnectionID connection) {
        framers.erase(connection);
        log.write({{"event", "disconnect"}, {"connection", connection.rawValue}});
    });

    for (const auto& method : replies.methods()) {
        bridge.registerMethod(method, lirvex::MCPHandler([&, method](MCPConnectionID connection, const json&,
                                                                    lirvex::MCPCompletion completion) {
            json reply = replies.next(method);
            if (reply.value("never", false)) return;
            auto answer = [reply, connection, completion = std::move(completion), weak = std::weak_ptr(transport)] {
                auto socket = weak.lock();
                if (!socket) return;
                if (reply.contains("raw")) socket->send(reply["raw"].get<std::string>(), connection);
                if (reply.contains("raw_repeat")) {
                    std::string piece = reply["raw_repeat"].get<std::string>();
                    std::string bytes;
                    for (std::int64_t count = reply.value("raw_count", 0); count > 0; --count) bytes += piece;
                    socket->send(std::move(bytes), connection);
                }
                if (reply.value("close", false)) {
                    socket->close(connection);
                    return;
                }
                if (reply.contains("raw") || reply.contains("raw_repeat")) return;
                if (reply.contains("error")) {
                    completion(std::nullopt, reply["error"].get<std::string>());
                } else if (reply.contains("result_bytes")) {
                    completion(json{{"data", std::string(reply["result_bytes"].get<std::size_t>(), 'x')}}, std::nullopt);
                } else {
                    completion(reply.value("result", json::object()), std::nullopt);
                }
            };
            auto delay = std::chrono::milliseconds(reply.value("delay_ms", 0));
            if (delay.count() <= 0) {
                answer();
                return;
            }
            std::thread([delay, answer = std::move(answer)] {
                std::this_thread::sleep_for(delay);
                answer();
            }).detach();
        }));
    }

    bridge.start();
    if (!transport || !transport->isListening()) return 1;
    std::string readyFile = stringOr(script, "ready_file", "");
    if (!readyFile.empty()) writeReadyFile(readyFile);
    std::cout << "ready" << std::endl;

    auto lifetime = std::chrono::milliseconds(script.value("exit_after_ms", 120000));
    timespec wait{static_cast<time_t>(lifetime.count() / 1000), static_cast<long>(lifetime.count() % 1000) * 1000000};
    while (sigtimedwait(&signals, nullptr, &wait) < 0 && errno == EINTR) {
    }
    bridge.stop();
    return 0;
}
