#pragma once

#include "LirvexCore/platform/UnixSocket.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace lirvex::BridgeConnection {

// A wait on the bridge ran out of time; the same text serves for connecting and for the reply.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(double seconds);
    double seconds() const { return seconds_; }
    std::string userMessage() const { return what(); }

private:
    double seconds_;
};

// The reader ended the stream before a whole line arrived.
class ConnectionClosedError : public std::runtime_error {
public:
    ConnectionClosedError() : std::runtime_error("连接中断") {}
    std::string userMessage() const { return what(); }
};

// A failure of the socket itself, carrying its errno; its text is the system's description.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(int code);
    int code() const { return code_; }
    std::string userMessage() const { return what(); }

private:
    int code_;
};

// A reply line longer than the bridge's frame limit: the reader never sends one, so whatever
// sent it is not a reader we can talk to, and holding more would cost unbounded memory.
class FrameTooLongError : public std::runtime_error {
public:
    FrameTooLongError();
    std::string userMessage() const { return what(); }
};

// The socket is not this user's own: its folder belongs to someone else or others may write in
// it (so anyone could have put the socket there), or the server at the other end runs as another
// user. Nothing was sent; trying again cannot help.
class UntrustedSocketError : public std::runtime_error {
public:
    explicit UntrustedSocketError(const std::string& message) : std::runtime_error(message) {}
    std::string userMessage() const { return what(); }
};

// Refuses, with UntrustedSocketError, a socket folder that exists and is not this user's own or
// that group or others may write in. A folder that is not there is left to the connect to report.
void checkSocketFolder(std::string_view path);

// Connects to the socket file at `path` and writes `bytes`, both within `seconds` together.
// Before anything is sent, the socket's folder and the server's credentials (SO_PEERCRED: the same
// user as this process) are checked; a socket that fails either throws UntrustedSocketError.
void connectAndSend(UnixSocket& connection, std::string_view path, std::string_view bytes, double seconds);

// The bytes of the next line (without its line feed), within `seconds`. Bytes after the line feed
// stay in `pending` for the next call on the same connection.
std::string receiveLine(UnixSocket& connection, std::string& pending, double seconds);

// Connects, sends `bytes` and reads the answer line, all within `seconds` together.
std::string exchangeLine(std::string_view path, std::string_view bytes, double seconds);

// Whether the socket refused this user (EACCES or EPERM).
bool isPermissionDenied(const std::exception& error);

}  // namespace lirvex::BridgeConnection
