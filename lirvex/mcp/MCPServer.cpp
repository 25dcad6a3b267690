#include "lirvex/mcp/MCPServer.h"

#include "LirvexCore/platform/JSONReader.h"

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace lirvex {
namespace {

using json = nlohmann::json;

bool isValidID(const json& id) { return id.is_string() || id.is_number_integer(); }

std::string idKey(const json& id) { return id.dump(); }

}  // namespace

MCPServer::MCPServer(Identity identity, Handlers handlers, OutputChannel& output, std::size_t maximumLineBytes,
                     ThreadStarter startThread)
    : identity_(std::move(identity)), handlers_(std::move(handlers)), output_(output),
      maximumLineBytes_(maximumLineBytes), startThread_(std::move(startThread)) {
    if (!startThread_) startThread_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
    // Between two takings at most every running call ends.
    finishedWorkers_.reserve(maximumConcurrentCalls);
}

MCPServer::~MCPServer() { waitForCalls(); }

void MCPServer::serve(std::istream& input) {
    std::streambuf* source = input.rdbuf();
    std::string line;
    // Why the rest of the line is being dropped as it comes, if it is.
    enum class Dropping { no, overlong, outOfMemory } dropping = Dropping::no;
    auto endLine = [&] {
        if (dropping == Dropping::overlong) {
            tryRespondError(nullptr, parseError, "Parse error");
        } else if (dropping == Dropping::outOfMemory) {
            // What was held of it may still name its id.
            refuseForWantOfMemory(line, {});
            line.clear();
            line.shrink_to_fit();
        } else {
            receive(line);
        }
        dropping = Dropping::no;
        line.clear();
    };
    if (source) {
        for (int c = source->sbumpc(); c != std::char_traits<char>::eof(); c = source->sbumpc()) {
            if (c != '\n') {
                if (dropping != Dropping::no) continue;
                if (line.size() >= maximumLineBytes_) {
                    // Holding the rest would let one message take all memory: drop it as it comes.
                    dropping = Dropping::overlong;
                    line.clear();
                    line.shrink_to_fit();
                    continue;
                }
                try {
                    line.push_back(static_cast<char>(c));
                } catch (const std::bad_alloc&) {
                    dropping = Dropping::outOfMemory;
                }
                continue;
            }
            endLine();
        }
    }
    // A last message without its line feed still counts.
    if (dropping != Dropping::no || !line.empty()) endLine();
    waitForCalls();
}

void MCPServer::receive(std::string_view line) {
    MessageSoFar known;
    try {
        receiveMessage(line, known);
    } catch (const std::bad_alloc&) {
        if (!known.notification) refuseForWantOfMemory(line, known);
    }
}

void MCPServer::refuseForWantOfMemory(std::string_view line, const MessageSoFar& known) {
    json id = known.id;
    if (id.is_null()) {
        try {
            if (auto leading = JSONReader::leadingMember(line, "id"); leading && isValidID(*leading)) id = *leading;
        } catch (const std::bad_alloc&) {
            // Answered without its id, as a message that could not be read.
        }
    }
    tryRespondError(id, internalError, outOfMemoryMessage);
}

void MCPServer::receiveMessage(std::string_view line, MessageSoFar& known) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; })) return;

    JSONReader::Refusal refusal = JSONReader::Refusal::notJSON;
    auto parsed = JSONReader::parse(line, &refusal);
    if (!parsed) {
        if (refusal == JSONReader::Refusal::notJSON) return respondError(nullptr, parseError, "Parse error");
        // Everything that handles a request walks it recursively; one nested deeper than any
        // client writes is refused, under its own identifier when that comes before the depth.
        auto id = JSONReader::leadingMember(line, "id");
        return respondError(id && isValidID(*id) ? *id : json(nullptr), invalidRequest, tooDeepMessage);
    }
    json& message = *parsed;
    if (!message.is_object()) return respondError(nullptr, invalidRequest, "Invalid Request");

    auto idEntry = message.find("id");
    bool hasID = idEntry != message.end();
    json id = hasID && isValidID(*idEntry) ? *idEntry : json(nullptr);
    known.id = id;
    known.notification = !hasID;
    auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") return respondError(id, invalidRequest, "Invalid Request");

    auto method = message.find("method");
    if (method == message.end()) {
        // An answer to a request this server never sends: nothing to do with it.
        bool isResponse = message.contains("result") || message.contains("error");
        if (isResponse && hasID) return;
        return respondError(id, invalidRequest, "Invalid Request");
    }
    auto params = message.find("params");
    const json* paramsValue = params == message.end() ? nullptr : &*params;
    bool paramsShapeValid = !paramsValue || paramsValue->is_object() || paramsValue->is_array();
    if (!method->is_string() || !paramsShapeValid || (hasID && !isValidID(*idEntry))) {
        return respondError(id, invalidRequest, "Invalid Request");
    }

    const auto& name = method->get_ref<const std::string&>();
    if (!hasID) {
        if (name == "notifications/cancelled" && paramsValue) cancel(*paramsValue);
        return;  // notifications are never answered
    }
    handleRequest(id, name, paramsValue);
}

void MCPServer::handleRequest(const json& id, const std::string& method, const json* params) {
    if (method == "initialize") {
        const json* version = params && params->is_object() && params->contains("protocolVersion")
                                  ? &params->at("protocolVersion") : nullptr;
        if (!version || !version->is_string()) return respondError(id, invalidParams, "Invalid params");
        respond(id, initializeResult(params));
        return;
    }
    if (method == "ping") {
        respond(id, json::object());
        return;
    }
    if (method == "tools/list") {
        respond(id, json{{"tools", handlers_.listTools()}});
        return;
    }
    if (method == "tools/call") {
        if (!params || !params->is_object()) return respondError(id, invalidParams, "Invalid params");
        auto name = params->find("name");
        auto arguments = params->find("arguments");
        bool argumentsValid = arguments == params->end() || arguments->is_null() || arguments->is_object();
        if (name == params->end() || !name->is_string() || !argumentsValid) {
            return respondError(id, invalidParams, "Invalid params");
        }
        return startCall(id, *params);
    }
    respondError(id, methodNotFound, "Method not found");
}

json MCPServer::initializeResult(const json* params) const {
    const auto& requested = params->at("protocolVersion").get_ref<const std::string&>();
    bool supported = std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), requested) !=
                     supportedProtocolVersions.end();
    return {{"protocolVersion", supported ? requested : std::string(supportedProtocolVersions.front())},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", identity_.name}, {"version", identity_.version}}},
            {"instructions", identity_.instructions}};
}

void MCPServer::startCall(const json& id, json params) {
    std::string key = idKey(id);
    for (auto& [workerID, worker] : takeFinishedWorkers(false)) worker.join();
    // The worker's entry in the table is made before the worker: once it runs, nothing is left to
    // fail.
    Workers::node_type entry;
    {
        Workers spare;
        entry = spare.extract(spare.try_emplace(std::thread::id()).first);
    }
    std::unique_lock lock(callsMutex_);
    callsChanged_.wait(lock, [&] { return runningCalls_ < maximumConcurrentCalls; });
    const auto running = runningIDs_.insert(key);
    // Every answer the client could have read before sending this call was taken up for its
    // record before this point.
    const std::uint64_t arrival = nextRecord_;
    // Started under the lock, so the worker is in the table before it can report itself finished.
    // It is counted as running only once it exists: a count raised for a thread never made would
    // hold the end of input back for ever.
    std::thread worker;
    try {
        worker = startThread_([this, id, params = std::move(params), key, arrival] { runCall(id, params, key, arrival); });
    } catch (const std::system_error&) {
        // No room for another thread: answered below.
    } catch (const std::bad_alloc&) {
        // No room for the call's own copy of its request: answered below.
    }
    if (!worker.joinable()) {
        runningIDs_.erase(running);
        lock.unlock();
        tryRespondError(id, internalError, callNotStartedMessage);
        return;
    }
    ++runningCalls_;
    entry.key() = worker.get_id();
    entry.mapped() = std::move(worker);
    workers_.insert(std::move(entry));
}

void MCPServer::runCall(const json& id, const json& params, const std::string& key, std::uint64_t arrival) noexcept {
    // The record of an answer lands after the answer was written, so a client that asks again at
    // once would otherwise read the state from before it: an annotation it was just given would
    // still count as unread.
    waitForRecordsBefore(arrival);
    std::optional<std::uint64_t> record;
    try {
        const json& name = params.at("name");
        auto arguments = params.find("arguments");
        const json* argumentsValue = arguments == params.end() || arguments->is_null() ? nullptr : &*arguments;
        MCPToolResult result;
        try {
            result = handlers_.callTool(name.get<std::string>(), argumentsValue);
        } catch (const std::exception& error) {
            result = MCPLocalTools::textResult("工具执行失败：" + std::string(error.what()), true);
        }
        bool cancelled = false;
        {
            std::lock_guard lock(callsMutex_);
            if (auto found = cancelledIDs_.find(key); found != cancelledIDs_.end()) {
                cancelledIDs_.erase(found);
                cancelled = true;
            }
            // Taken up before the answer is written, so no call that arrives after it can miss it.
            if (!cancelled && result.afterDelivery) {
                pendingRecords_.insert(nextRecord_);
                record = nextRecord_++;
            }
        }
        // A cancelled request gets no answer: the client has stopped waiting for it. What the
        // answer hands over counts as handed over only once all of it was written.
        if (!cancelled && respond(id, result.jsonObject()) && result.afterDelivery) {
            try {
                result.afterDelivery();
            } catch (const std::exception&) {
                // The client has its answer; only the record of it is missing.
            }
        }
    } catch (const std::bad_alloc&) {
        // Nothing was written (an answer is made whole before it is written), so the client is
        // still waiting for one.
        tryRespondError(id, internalError, outOfMemoryMessage);
    }
    std::lock_guard lock(callsMutex_);
    if (record) pendingRecords_.erase(*record);
    runningIDs_.erase(runningIDs_.find(key));
    --runningCalls_;
    finishedWorkers_.push_back(std::this_thread::get_id());
    callsChanged_.notify_all();
}

void MCPServer::waitForRecordsBefore(std::uint64_t arrival) {
    std::unique_lock lock(callsMutex_);
    callsChanged_.wait(lock, [&] { return pendingRecords_.empty() || *pendingRecords_.begin() >= arrival; });
}

MCPServer::Workers MCPServer::takeFinishedWorkers(bool all) {
    std::unique_lock lock(callsMutex_);
    if (all) callsChanged_.wait(lock, [&] { return runningCalls_ == 0; });
    Workers taken;
    for (const auto& workerID : finishedWorkers_) {
        if (auto found = workers_.find(workerID); found != workers_.end()) taken.insert(workers_.extract(found));
    }
    finishedWorkers_.clear();
    return taken;
}

void MCPServer::cancel(const json& params) {
    if (!params.is_object()) return;
    auto requestID = params.find("requestId");
    if (requestID == params.end() || !isValidID(*requestID)) return;
    std::string key = idKey(*requestID);
    std::lock_guard lock(callsMutex_);
    if (runningIDs_.count(key) > cancelledIDs_.count(key)) cancelledIDs_.insert(key);
}

void MCPServer::waitForCalls() {
    for (auto& [workerID, worker] : takeFinishedWorkers(true)) worker.join();
}

bool MCPServer::respond(const json& id, json result) {
    return writeMessage({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void MCPServer::respondError(const json& id, int code, std::string_view message) {
    writeMessage({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void MCPServer::tryRespondError(const json& id, int code, std::string_view message) noexcept {
    try {
        respondError(id, code, message);
    } catch (const std::bad_alloc&) {
        // Not even the error could be made; the client hears nothing of this message.
    }
}

bool MCPServer::writeMessage(const json& message) {
    // Text that is not UTF-8 is replaced rather than allowed to end the server.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard lock(writeMutex_);
    return output_.tryWrite(line);
}

}  // namespace lirvex
