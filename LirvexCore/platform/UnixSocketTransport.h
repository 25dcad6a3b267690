#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lirvex {

// The listening end of a Unix-domain stream socket, for servers that speak in whole messages
// over many connections. One thread of its own accepts connections and reads and writes their
// bytes; both callbacks run on that thread only, one at a time, so whoever receives them sees one
// serial context.
//
// Only this user may come in: a folder the transport makes for the socket gets mode 0700, the
// socket file mode 0600, and every accepted peer is checked with SO_PEERCRED; a peer running as
// another user is closed at once, before any callback.
class UnixSocketTransport {
public:
    using ConnectionID = std::int64_t;
    using DataHandler = std::function<void(ConnectionID, std::string_view bytes)>;
    using DisconnectHandler = std::function<void(ConnectionID)>;

    // The most bytes one read hands to the data callback.
    static constexpr std::size_t readChunkBytes = 64 * 1024;
    // While this many bytes wait to be sent on a connection, its further input is left unread,
    // so a peer that writes without reading cannot make the server hold ever more replies.
    static constexpr std::size_t pendingOutputLimit = 1024 * 1024;
    // How long a connection asked to close may keep flushing what it has to send.
    static constexpr int closeLingerMilliseconds = 2000;

    UnixSocketTransport(DataHandler onData, DisconnectHandler onDisconnect);
    ~UnixSocketTransport();
    UnixSocketTransport(const UnixSocketTransport&) = delete;
    UnixSocketTransport& operator=(const UnixSocketTransport&) = delete;

    // Listens at the socket path, making missing folders on the way (mode 0700). The socket's own
    // folder, when it exists already, must belong to this user and be closed to group and others'
    // writes, or the start fails (EPERM). A socket file
    // left behind by a server that is gone is replaced; one that still answers, or anything
    // that is not a socket, is left alone and the start fails. Throws std::system_error; calling
    // it while listening does nothing.
    void start(const std::filesystem::path& socketPath);

    // Stops listening, removes the socket file this transport made, and ends every open
    // connection (each is reported to the disconnect callback). Start may be called again.
    // Called from a callback, it takes effect when the callback returns.
    void stop();

    // Queues bytes for the connection, in call order; bytes for a connection that has ended are
    // dropped. May be called from any thread, callbacks included.
    void send(ConnectionID connection, std::string bytes);

    // Ends the connection once what is queued for it has been written (or after the linger
    // time); its disconnect is reported on the transport's thread. Any thread.
    void close(ConnectionID connection);

    bool isListening() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace lirvex
