#pragma once

#include "LirvexCore/collaboration/MCPBridge.h"
#include "LirvexCore/platform/UnixSocketTransport.h"

#include <functional>
#include <memory>

namespace lirvex::test {

// What the reader does to serve the bridge on Linux: the platform's socket transport behind the
// bridge's transport interface. `observe` sees every chunk before the bridge does.
class SocketBridgeTransport : public MCPTransport {
public:
    using Observer = std::function<void(MCPConnectionID, std::string_view bytes)>;

    SocketBridgeTransport(MCPBridge::DataCallback onData, MCPBridge::DisconnectCallback onDisconnect,
                          Observer observe = {})
        : socket_(
              [onData = std::move(onData), observe = std::move(observe)](std::int64_t id, std::string_view bytes) {
                  if (observe) observe(MCPConnectionID(id), bytes);
                  onData(MCPConnectionID(id), bytes);
              },
              [onDisconnect = std::move(onDisconnect)](std::int64_t id) { onDisconnect(MCPConnectionID(id)); }) {}

    // A factory for MCPBridge that also hands the made transport to `made`.
    static MCPBridge::TransportFactory factory(std::function<void(std::shared_ptr<SocketBridgeTransport>)> made = {},
                                               Observer observe = {}) {
        return [made = std::move(made), observe = std::move(observe)](MCPBridge::DataCallback onData,
                                                                      MCPBridge::DisconnectCallback onDisconnect) {
            auto transport = std::make_shared<SocketBridgeTransport>(std::move(onData), std::move(onDisconnect), observe);
            if (made) made(transport);
            return std::shared_ptr<MCPTransport>(transport);
        };
    }

    void start(const std::filesystem::path& endpoint) override { socket_.start(endpoint); }
    void stop() override { socket_.stop(); }
    void send(std::string bytes, MCPConnectionID connection) override { socket_.send(connection.rawValue, std::move(bytes)); }
    void close(MCPConnectionID connection) override { socket_.close(connection.rawValue); }
    bool isListening() const { return socket_.isListening(); }

private:
    UnixSocketTransport socket_;
};

}  // namespace lirvex::test
