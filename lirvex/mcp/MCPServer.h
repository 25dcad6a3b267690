#pragma once

#include "lirvex/mcp/MCPLocalTools.h"
#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json.hpp>

#include <array>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace lirvex {

// A Model Context Protocol server over newline-delimited JSON-RPC 2.0: it answers the handshake,
// "ping", "tools/list" and "tools/call". Calls run on threads of their own, so a call that waits on
// the reader never holds up the others; every answer is written whole, as one line, by one writer.
// A call sees what every answer written before it arrived has recorded as handed over.
//
// Running out of memory or threads ends no more than the message it struck: that message is
// answered with an internal error under its id where it has one, and the server reads on until its
// input ends.
class MCPServer {
public:
    struct Identity {
        std::string name;
        std::string version;
        std::string instructions;
    };

    struct Handlers {
        std::function<nlohmann::json()> listTools;
        // `arguments` is null when the call has none.
        std::function<MCPToolResult(const std::string& name, const nlohmann::json* arguments)> callTool;
    };

    // Starts the thread a call runs on; it throws as `std::thread` does (`std::system_error`,
    // `std::bad_alloc`) when the thread cannot be made. Empty starts a `std::thread`; tests put one
    // here that fails as the system does once a memory limit leaves no room for another stack.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    static constexpr std::array<std::string_view, 4> supportedProtocolVersions{"2025-11-25", "2025-06-18",
                                                                                "2025-03-26", "2024-11-05"};
    // A line longer than this is answered with a parse error and dropped as it arrives.
    static constexpr std::size_t defaultMaximumLineBytes = 8 * 1024 * 1024;
    // Calls beyond this many wait for one to finish before more input is read.
    static constexpr std::size_t maximumConcurrentCalls = 64;

    enum ErrorCode : int {
        parseError = -32700,
        invalidRequest = -32600,
        methodNotFound = -32601,
        invalidParams = -32602,
        internalError = -32603,
    };

    // The answer to a request nested deeper than the JSON reader's bound.
    static constexpr std::string_view tooDeepMessage = "Invalid Request: JSON nested deeper than 512 levels";
    // The answer to a call whose thread could not be made.
    static constexpr std::string_view callNotStartedMessage = "资源不足，无法开始这次调用";
    // The answer to a message that ran out of memory while it was read or answered.
    static constexpr std::string_view outOfMemoryMessage = "内存不足，无法处理这条消息";

    MCPServer(Identity identity, Handlers handlers, OutputChannel& output,
              std::size_t maximumLineBytes = defaultMaximumLineBytes, ThreadStarter startThread = {});
    ~MCPServer();
    MCPServer(const MCPServer&) = delete;
    MCPServer& operator=(const MCPServer&) = delete;

    // Reads messages until the stream ends, then waits for the calls still running.
    void serve(std::istream& input);
    // One message line, line feed excluded.
    void receive(std::string_view line);
    // Returns once no call is running.
    void waitForCalls();

private:
    using Workers = std::map<std::thread::id, std::thread>;

    // What is known of a message as it is read, for the answer when memory runs out.
    struct MessageSoFar {
        nlohmann::json id;  // null until the message's own is known
        bool notification = false;
    };

    void receiveMessage(std::string_view line, MessageSoFar& known);
    // Answers a message that ran out of memory: under its id, read from `line` where `known` has none.
    void refuseForWantOfMemory(std::string_view line, const MessageSoFar& known);
    void handleRequest(const nlohmann::json& id, const std::string& method, const nlohmann::json* params);
    void startCall(const nlohmann::json& id, nlohmann::json params);
    // The body of a call's thread; nothing leaves it, and its count is given back whatever happens.
    void runCall(const nlohmann::json& id, const nlohmann::json& params, const std::string& key,
                 std::uint64_t arrival) noexcept;
    // Waits until no answer's record that was taken up before `arrival` is still pending.
    void waitForRecordsBefore(std::uint64_t arrival);
    nlohmann::json initializeResult(const nlohmann::json* params) const;
    // Whether the whole message was written.
    bool respond(const nlohmann::json& id, nlohmann::json result);
    void respondError(const nlohmann::json& id, int code, std::string_view message);
    // The same, where nothing is left to do should memory run out even for the error.
    void tryRespondError(const nlohmann::json& id, int code, std::string_view message) noexcept;
    bool writeMessage(const nlohmann::json& message);
    void cancel(const nlohmann::json& params);
    // Takes the workers that have finished, for joining; with `all`, every worker once none is
    // running. Moves them without allocating, so that joining never fails for want of memory.
    Workers takeFinishedWorkers(bool all);

    Identity identity_;
    Handlers handlers_;
    OutputChannel& output_;
    std::size_t maximumLineBytes_;
    ThreadStarter startThread_;

    std::mutex writeMutex_;

    std::mutex callsMutex_;
    std::condition_variable callsChanged_;
    std::size_t runningCalls_ = 0;
    std::multiset<std::string> runningIDs_;   // ids as compact JSON
    std::multiset<std::string> cancelledIDs_;
    // Every call's thread is joined, never left detached: a thread still ending when the process
    // exits has not yet released what its libraries keep per thread.
    Workers workers_;
    // Room for every running call is set aside at the start: a worker that ends must always be able
    // to say so.
    std::vector<std::thread::id> finishedWorkers_;
    // The records of answers being written or written and not yet recorded, by the order in which
    // they were taken up; guarded by `callsMutex_`, changes announced on `callsChanged_`.
    std::uint64_t nextRecord_ = 0;
    std::set<std::uint64_t> pendingRecords_;
};

}  // namespace lirvex
