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
    };

    // The answer to a request nested deeper than the JSON reader's bound.
    static constexpr std::string_view tooDeepMessage = "Invalid Request: JSON nested deeper than 512 levels";

    MCPServer(Identity identity, Handlers handlers, OutputChannel& output,
              std::size_t maximumLineBytes = defaultMaximumLineBytes);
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
    void handleRequest(const nlohmann::json& id, const std::string& method, const nlohmann::json* params);
    void startCall(nlohmann::json id, nlohmann::json params);
    // Waits until no answer's record that was taken up before `arrival` is still pending.
    void waitForRecordsBefore(std::uint64_t arrival);
    nlohmann::json initializeResult(const nlohmann::json* params) const;
    // Whether the whole message was written.
    bool respond(const nlohmann::json& id, nlohmann::json result);
    void respondError(const nlohmann::json& id, int code, std::string_view message);
    bool writeMessage(const nlohmann::json& message);
    void cancel(const nlohmann::json& params);
    // Joins the workers that have finished; with `all`, every worker once none is running.
    std::vector<std::thread> takeFinishedWorkers(bool all);

    Identity identity_;
    Handlers handlers_;
    OutputChannel& output_;
    std::size_t maximumLineBytes_;

    std::mutex writeMutex_;

    std::mutex callsMutex_;
    std::condition_variable callsChanged_;
    std::size_t runningCalls_ = 0;
    std::multiset<std::string> runningIDs_;   // ids as compact JSON
    std::multiset<std::string> cancelledIDs_;
    // Every call's thread is joined, never left detached: a thread still ending when the process
    // exits has not yet released what its libraries keep per thread.
    std::map<std::thread::id, std::thread> workers_;
    std::vector<std::thread::id> finishedWorkers_;
    // The records of answers being written or written and not yet recorded, by the order in which
    // they were taken up; guarded by `callsMutex_`, changes announced on `callsChanged_`.
    std::uint64_t nextRecord_ = 0;
    std::set<std::uint64_t> pendingRecords_;
};

}  // namespace lirvex
