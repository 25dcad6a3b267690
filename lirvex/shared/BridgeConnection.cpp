#include "lirvex/shared/BridgeConnection.h"

#include "LirvexCore/collaboration/MCPProtocol.h"
#include "LirvexCore/foundation/JSONWriter.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace lirvex::BridgeConnection {
namespace {

// ETIMEDOUT from the socket helpers means the deadline passed; every other errno is the socket's.
[[noreturn]] void fail(int code, double seconds) {
    if (code == ETIMEDOUT) throw TimeoutError(seconds);
    throw NetworkError(code);
}

}  // namespace

TimeoutError::TimeoutError(double seconds)
    : std::runtime_error("等待响应超时（" + JSONWriter::number(seconds) + "s）"), seconds_(seconds) {}

NetworkError::NetworkError(int code) : std::runtime_error(std::strerror(code)), code_(code) {}

FrameTooLongError::FrameTooLongError()
    : std::runtime_error("响应超过 " + std::to_string(MCPProtocol::maximumFrameBytes) + " 字节仍未换行") {}

void connectAndSend(UnixSocket& connection, std::string_view path, std::string_view bytes, double seconds) {
    auto deadline = UnixSocket::deadlineAfter(seconds);
    if (int code = connection.connect(path, deadline)) fail(code, seconds);
    if (int code = connection.sendAll(bytes, deadline)) fail(code, seconds);
}

std::string receiveLine(UnixSocket& connection, std::string& pending, double seconds) {
    std::string line;
    int code = connection.receiveLine(line, pending, MCPProtocol::maximumFrameBytes, UnixSocket::deadlineAfter(seconds));
    if (code == 0) return line;
    if (code == ECONNRESET) throw ConnectionClosedError();
    if (code == EMSGSIZE) throw FrameTooLongError();
    fail(code, seconds);
}

std::string exchangeLine(std::string_view path, std::string_view bytes, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    UnixSocket connection;
    connectAndSend(connection, path, bytes, seconds);
    // What connecting took comes out of the same limit, so a slow reader costs the caller no more
    // than the limit in all.
    double left = seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (left <= 0) throw TimeoutError(seconds);
    std::string pending;
    return receiveLine(connection, pending, left);
}

bool isPermissionDenied(const std::exception& error) {
    const auto* network = dynamic_cast<const NetworkError*>(&error);
    return network != nullptr && (network->code() == EACCES || network->code() == EPERM);
}

}  // namespace lirvex::BridgeConnection
