#pragma once

#include "LirvexCore/collaboration/MCPProtocol.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lirvex {

// One connection of the bridge socket, for its lifetime; the transport chooses the values.
struct MCPConnectionID {
    std::int64_t rawValue = 0;

    MCPConnectionID() = default;
    explicit MCPConnectionID(std::int64_t value) : rawValue(value) {}
    friend bool operator==(const MCPConnectionID&, const MCPConnectionID&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::MCPConnectionID> {
    std::size_t operator()(const lirvex::MCPConnectionID& id) const noexcept {
        return std::hash<std::int64_t>()(id.rawValue);
    }
};

namespace lirvex {

// What the reader supplies to carry the bridge's bytes: accepting connections at the socket,
// reading and writing them, closing them. It gets its two callbacks when it is made (see
// `MCPBridge::TransportFactory`) and must deliver them one at a time from one serial context;
// `send` and `close` are also called from whatever thread a handler answers on.
class MCPTransport {
public:
    virtual ~MCPTransport() = default;
    // Begins listening at the socket file; throws std::exception on failure.
    virtual void start(const std::filesystem::path& endpoint) = 0;
    virtual void stop() = 0;
    // One whole reply line.
    virtual void send(std::string bytes, MCPConnectionID connection) = 0;
    virtual void close(MCPConnectionID connection) = 0;
};

// Answers a request once, from any thread: a result object, or an error text (which wins when
// both are given). A result that is not an object is answered as {}.
using MCPCompletion = std::function<void(std::optional<nlohmann::json> result, std::optional<std::string> error)>;
// A method's handler, told which connection asked.
using MCPHandler = std::function<void(MCPConnectionID connection, const nlohmann::json& params, MCPCompletion)>;
// A method's handler that does not need the connection.
using MCPShortHandler = std::function<void(const nlohmann::json& params, MCPCompletion)>;

// The bytes of one connection that no line feed has ended yet.
struct MCPLineFramer {
    struct Framing {
        std::vector<std::string> frames;  // complete lines without their line feeds, in order
        bool isOverflowing = false;

        friend bool operator==(const Framing&, const Framing&) = default;
    };

    std::string buffer;
    std::size_t maximumFrameBytes = MCPProtocol::maximumFrameBytes;

    explicit MCPLineFramer(std::size_t maximumFrameBytes) : maximumFrameBytes(maximumFrameBytes) {}

    // Held bytes plus the chunk over the limit: everything is dropped, complete lines of the
    // chunk included, and the framing is overflowing.
    Framing append(std::string_view chunk);
};

// The table from method names to handlers.
class MCPMethodRouter {
public:
    // Replaces any earlier handler of the method. (`register` is a reserved word.)
    void registerMethod(const std::string& method, MCPHandler handler);
    void registerMethod(const std::string& method, MCPShortHandler handler);
    std::set<std::string> registeredMethods() const;
    std::optional<MCPHandler> handler(const std::string& method) const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, MCPHandler> handlers_;
};

// The reader's end of the bridge socket: turns each connection's bytes into lines, routes each
// request to the handler registered for its method, compares the caller's build with the
// reader's own, and sends one reply line per request through the transport. Keeps no socket
// code of its own. Once the bridge is destroyed, its transport callbacks and every completion a
// handler still holds do nothing.
class MCPBridge {
public:
    using DataCallback = std::function<void(MCPConnectionID, std::string_view bytes)>;
    using DisconnectCallback = std::function<void(MCPConnectionID)>;
    using TransportFactory = std::function<std::shared_ptr<MCPTransport>(DataCallback, DisconnectCallback)>;
    // Where the bridge's diagnostic lines go; the system log unless a test says otherwise.
    using LogSink = std::function<void(std::string_view line)>;

    static constexpr std::size_t maximumFrameBytes = MCPProtocol::maximumFrameBytes;
    static constexpr std::size_t maximumMethodBytes = MCPProtocol::maximumMethodBytes;

    MCPBridge(std::filesystem::path endpoint, TransportFactory transport, LogSink log = {});
    ~MCPBridge();
    MCPBridge(const MCPBridge&) = delete;
    MCPBridge& operator=(const MCPBridge&) = delete;

    const std::filesystem::path& endpoint() const;

    void registerMethod(const std::string& method, MCPHandler handler);
    void registerMethod(const std::string& method, MCPShortHandler handler);
    std::set<std::string> registeredMethods() const;
    void observeDisconnects(std::function<void(MCPConnectionID)> observer);

    // Makes the transport once and starts it; a failure is logged, never thrown, and start may
    // be tried again.
    void start();
    void stop();

    // The reader's own build stamp; without one no caller is told of a mismatch.
    std::optional<nlohmann::json> buildStamp() const;
    void setBuildStamp(std::optional<nlohmann::json> stamp);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace lirvex
