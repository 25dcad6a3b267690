#include "lirvex/shared/BridgeConnection.h"

#include "LirvexCore/collaboration/MCPProtocol.h"
#include "LirvexCore/foundation/JSONWriter.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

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

void checkSocketFolder(std::string_view path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return;
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw UntrustedSocketError("桥 socket 不可信：所在文件夹 " + folder.string() +
                                   " 不归当前用户所有或其他用户可写，拒绝连接");
    }
}

void connectAndSend(UnixSocket& connection, std::string_view path, std::string_view bytes, double seconds) {
    auto deadline = UnixSocket::deadlineAfter(seconds);
    checkSocketFolder(path);
    if (int code = connection.connect(path, deadline)) fail(code, seconds);
    // Whoever serves the socket learns the request (a session, a folder, a process id) and is
    // believed in its answer, so it must be this user.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) fail(errno, seconds);
    if (peer.uid != ::geteuid()) {
        connection.close();
        throw UntrustedSocketError("桥 socket 不可信：mcp.sock 由另一用户（uid " + std::to_string(peer.uid) +
                                   "）提供，拒绝连接");
    }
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
