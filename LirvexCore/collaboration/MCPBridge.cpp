#include "LirvexCore/collaboration/MCPBridge.h"

#include "LirvexCore/foundation/JSONNumbers.h"
#include "LirvexCore/platform/PlatformLog.h"

#include <atomic>

namespace lirvex {

using json = nlohmann::json;

MCPLineFramer::Framing MCPLineFramer::append(std::string_view chunk) {
    Framing framing;
    if (buffer.size() + chunk.size() > maximumFrameBytes) {
        buffer.clear();
        buffer.shrink_to_fit();
        framing.isOverflowing = true;
        return framing;
    }
    // Lines are cut straight from the chunk; only a line begun in an earlier chunk is joined
    // with the held bytes, so each line's bytes are copied once.
    std::size_t start = 0;
    for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n', start)) {
        if (buffer.empty()) {
            framing.frames.emplace_back(chunk.substr(start, newline - start));
        } else {
            buffer.append(chunk.substr(start, newline - start));
            framing.frames.push_back(std::move(buffer));
            buffer.clear();
        }
        start = newline + 1;
    }
    buffer.append(chunk.substr(start));
    return framing;
}

void MCPMethodRouter::registerMethod(const std::string& method, MCPHandler handler) {
    std::lock_guard lock(lock_);
    handlers_[method] = std::move(handler);
}

void MCPMethodRouter::registerMethod(const std::string& method, MCPShortHandler handler) {
    registerMethod(method, MCPHandler([handler = std::move(handler)](MCPConnectionID, const json& params,
                                                                      MCPCompletion completion) {
        handler(params, std::move(completion));
    }));
}

std::set<std::string> MCPMethodRouter::registeredMethods() const {
    std::lock_guard lock(lock_);
    std::set<std::string> names;
    for (const auto& [name, handler] : handlers_) names.insert(name);
    return names;
}

std::optional<MCPHandler> MCPMethodRouter::handler(const std::string& method) const {
    std::lock_guard lock(lock_);
    auto found = handlers_.find(method);
    if (found == handlers_.end()) return std::nullopt;
    return found->second;
}

struct MCPBridge::State : std::enable_shared_from_this<MCPBridge::State> {
    std::filesystem::path endpoint;
    TransportFactory makeTransport;
    LogSink log;
    MCPMethodRouter router;

    // Touched only from the transport's callbacks, which come one at a time.
    std::unordered_map<MCPConnectionID, MCPLineFramer> framers;

    // Completions send from any thread, so the slot is made and read under a lock.
    std::mutex transportLock;
    std::shared_ptr<MCPTransport> transportSlot;

    std::mutex observerLock;
    std::vector<std::function<void(MCPConnectionID)>> disconnectObservers;

    // The reader may set its stamp on any thread while requests are compared with it.
    mutable std::mutex stampLock;
    std::optional<json> buildStamp;
    std::set<std::string> reportedMismatches;

    // Set when the reader releases the bridge; from then on nothing reaches the transport.
    std::atomic<bool> released{false};

    // Needs transportLock.
    MCPTransport* transportLocked() {
        if (released) return nullptr;
        if (!transportSlot) {
            std::weak_ptr<State> weak = weak_from_this();
            transportSlot = makeTransport(
                [weak](MCPConnectionID connection, std::string_view bytes) {
                    auto self = weak.lock();
                    if (self && !self->released) self->receive(connection, bytes);
                },
                [weak](MCPConnectionID connection) {
                    auto self = weak.lock();
                    if (self && !self->released) self->disconnected(connection);
                });
        }
        return transportSlot.get();
    }

    // For start and stop, which may wait for the transport's thread and so run without the lock.
    std::shared_ptr<MCPTransport> transport() {
        std::lock_guard lock(transportLock);
        transportLocked();
        return transportSlot;
    }

    // Sends and closes hold the lock instead of a reference, so the transport's own thread never
    // ends up holding the last reference to it when the bridge is released meanwhile.
    template <class Use>
    void withTransport(Use use) {
        std::lock_guard lock(transportLock);
        if (MCPTransport* carrier = transportLocked()) use(*carrier);
    }

    void reply(MCPConnectionID connection, const json& object) {
        auto line = MCPProtocol::encode(object);
        if (!line) return;
        withTransport([&](MCPTransport& carrier) { carrier.send(std::move(*line), connection); });
    }

    void receive(MCPConnectionID connection, std::string_view bytes) {
        auto found = framers.find(connection);
        if (found == framers.end()) found = framers.emplace(connection, MCPLineFramer(maximumFrameBytes)).first;
        MCPLineFramer::Framing framing = found->second.append(bytes);
        if (framing.isOverflowing) framers.erase(found);
        for (const auto& frame : framing.frames) handleLine(connection, frame);
        if (!framing.isOverflowing) return;
        withTransport([&](MCPTransport& carrier) { carrier.close(connection); });
    }

    // The warnings for a request that reaches its handler; logs a caller build the first time.
    std::vector<std::string> compareBuilds(const std::optional<json>& callerBuild) {
        std::string logLine;
        {
            std::lock_guard lock(stampLock);
            if (!buildStamp || !callerBuild || MCPProtocol::sameBuild(*callerBuild, *buildStamp)) return {};
            if (reportedMismatches.insert(MCPProtocol::callerBuildKey(*callerBuild)).second) {
                logLine = MCPProtocol::mismatchLogLine(*callerBuild, *buildStamp);
            }
        }
        if (!logLine.empty()) log(logLine);
        return {std::string(MCPProtocol::versionMismatchWarning)};
    }

    void handleLine(MCPConnectionID connection, std::string_view line) {
        MCPProtocol::DecodedRequest request = MCPProtocol::decode(line);
        if (auto* rejected = std::get_if<MCPProtocol::Rejected>(&request)) {
            reply(connection, MCPProtocol::failure(rejected->id, rejected->message));
            return;
        }
        auto& call = std::get<MCPProtocol::Call>(request);
        auto handler = router.handler(call.method);
        if (!handler) {
            reply(connection, MCPProtocol::failure(call.id, MCPProtocol::unknownMethodMessage(call.method)));
            return;
        }
        // Answers carry the identifier as an integer; anything else becomes 0.
        std::int64_t id = exactInt64(call.id).value_or(0);
        std::vector<std::string> warnings = compareBuilds(call.clientBuild);
        std::weak_ptr<State> weak = weak_from_this();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        try {
            (*handler)(connection, call.params,
                       [weak, connection, id, answered, warnings = std::move(warnings)](
                           std::optional<json> result, std::optional<std::string> error) {
                           answered->store(true);
                           auto self = weak.lock();
                           if (!self || self->released) return;
                           if (error) {
                               self->reply(connection, MCPProtocol::failure(id, *error));
                               return;
                           }
                           if (result && !result->is_object()) result.reset();
                           self->reply(connection, MCPProtocol::success(id, result, warnings));
                       });
        } catch (const std::exception& error) {
            // Thrown on the transport's thread, it would end the whole reader: the request is
            // answered as failed instead, unless the handler answered before it threw.
            if (!answered->exchange(true)) {
                reply(connection, MCPProtocol::failure(id, MCPProtocol::handlerFailedMessage(error.what())));
            }
        } catch (...) {
            if (!answered->exchange(true)) {
                reply(connection, MCPProtocol::failure(id, MCPProtocol::handlerFailedMessage("")));
            }
        }
    }

    void disconnected(MCPConnectionID connection) {
        framers.erase(connection);
        std::vector<std::function<void(MCPConnectionID)>> observers;
        {
            std::lock_guard lock(observerLock);
            observers = disconnectObservers;
        }
        for (const auto& observer : observers) observer(connection);
    }
};

MCPBridge::MCPBridge(std::filesystem::path endpoint, TransportFactory transport, LogSink log)
    : state_(std::make_shared<State>()) {
    state_->endpoint = std::move(endpoint);
    state_->makeTransport = std::move(transport);
    state_->log = log ? std::move(log) : LogSink([](std::string_view line) { PlatformLog("bridge").error(line); });
}

MCPBridge::~MCPBridge() {
    // The transport is let go here, on the releasing thread, not by whichever callback happens to
    // hold the state last: a transport nobody else keeps then ends before this returns.
    std::shared_ptr<MCPTransport> transport;
    {
        std::lock_guard lock(state_->transportLock);
        state_->released = true;
        transport = std::move(state_->transportSlot);
    }
}

const std::filesystem::path& MCPBridge::endpoint() const { return state_->endpoint; }

void MCPBridge::registerMethod(const std::string& method, MCPHandler handler) {
    state_->router.registerMethod(method, std::move(handler));
}

void MCPBridge::registerMethod(const std::string& method, MCPShortHandler handler) {
    state_->router.registerMethod(method, std::move(handler));
}

std::set<std::string> MCPBridge::registeredMethods() const { return state_->router.registeredMethods(); }

void MCPBridge::observeDisconnects(std::function<void(MCPConnectionID)> observer) {
    std::lock_guard lock(state_->observerLock);
    state_->disconnectObservers.push_back(std::move(observer));
}

void MCPBridge::start() {
    try {
        state_->transport()->start(state_->endpoint);  // never released while the bridge exists
    } catch (const std::exception& error) {
        state_->log(std::string("[Lirvex] MCP 桥启动失败：") + error.what());
    }
}

void MCPBridge::stop() { state_->transport()->stop(); }

std::optional<json> MCPBridge::buildStamp() const {
    std::lock_guard lock(state_->stampLock);
    return state_->buildStamp;
}

void MCPBridge::setBuildStamp(std::optional<json> stamp) {
    std::lock_guard lock(state_->stampLock);
    state_->buildStamp = std::move(stamp);
}

}  // namespace lirvex
