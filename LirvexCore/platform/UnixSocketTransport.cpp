#include "LirvexCore/platform/UnixSocketTransport.h"

#include "LirvexCore/platform/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lirvex {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Makes the missing folders of `folder`, each with mode 0700; folders already there are left as
// they are.
void makeFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) fail(ENOTDIR, "socket folder " + folder.string());
        return;
    }
    if (errno != ENOENT) fail(errno, "socket folder " + folder.string());
    if (folder.has_parent_path() && folder.parent_path() != folder) makeFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "cannot make " + folder.string());
    // mkdir applies the umask; a stricter one is kept, a laxer one is not.
    if (::chmod(folder.c_str(), 0700) != 0) fail(errno, "cannot protect " + folder.string());
}

// The socket's own folder must be this user's and closed to others' writes, as makeFolders leaves
// one it makes: whoever may write in it may swap the socket for one of their own, or remove it.
void requirePrivateFolder(std::filesystem::path folder) {
    if (folder.empty()) folder = ".";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) fail(errno, "socket folder " + folder.string());
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fail(EPERM, "socket folder " + folder.string() + " is not this user's own or others may write in it");
    }
}

// A socket file at the path that nobody serves any more is removed; a live one, or any other
// kind of file, makes the start fail rather than be taken over.
void clearStaleSocket(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        fail(errno, "socket path " + path);
    }
    if (!S_ISSOCK(info.st_mode)) fail(EEXIST, "not a socket: " + path);
    UnixSocket probe;
    int error = probe.connect(path, UnixSocket::deadlineAfter(0.5));
    if (error == ECONNREFUSED) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove stale socket " + path);
        return;
    }
    if (error == ENOENT) return;
    fail(error == 0 || error == ETIMEDOUT ? EADDRINUSE : error, "socket in use: " + path);
}

}  // namespace

struct UnixSocketTransport::State {
    struct Connection {
        int fd = -1;
        std::string output;          // bytes not yet written, from `written` on
        std::size_t written = 0;
        bool closeRequested = false;
        Clock::time_point closeBy{};
        std::size_t pending() const { return output.size() - written; }
    };

    DataHandler onData;
    DisconnectHandler onDisconnect;

    mutable std::mutex mutex;  // guards everything below
    std::map<ConnectionID, Connection> connections;
    ConnectionID nextID = 1;
    int listenFD = -1;
    int wakeFD = -1;
    std::string socketPath;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    bool stopping = false;
    bool silenced = false;  // the owner is gone: no more callbacks
    std::thread thread;

    ~State() {
        for (auto& [id, connection] : connections) ::close(connection.fd);
        if (listenFD >= 0) ::close(listenFD);
        if (wakeFD >= 0) ::close(wakeFD);
    }

    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wakeFD, &one, sizeof one);
    }

    // Writes what the socket takes now. False when the peer is gone. Needs the lock.
    static bool flush(Connection& connection) {
        while (connection.pending() > 0) {
            ssize_t count = ::send(connection.fd, connection.output.data() + connection.written, connection.pending(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count >= 0) {
                connection.written += static_cast<std::size_t>(count);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return true;
            connection.output.clear();
            connection.written = 0;
            return false;
        }
        connection.output.clear();
        connection.written = 0;
        return true;
    }

    // Closes the connection's descriptor and forgets it; the caller reports the disconnect.
    // Needs the lock.
    void drop(ConnectionID id) {
        auto found = connections.find(id);
        if (found == connections.end()) return;
        ::close(found->second.fd);
        connections.erase(found);
    }

    void report(const std::vector<ConnectionID>& ended) {
        for (ConnectionID id : ended) {
            {
                std::lock_guard lock(mutex);
                if (silenced) return;
            }
            if (onDisconnect) onDisconnect(id);
        }
    }

    bool isSilenced() {
        std::lock_guard lock(mutex);
        return silenced;
    }

    void accept() {
        for (;;) {
            int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // EAGAIN: nothing more waiting; anything else: try on the next wake-up
            }
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
                ::close(fd);
                continue;
            }
            connections[nextID++].fd = fd;
        }
    }

    // Reads once from the connection; false when it ended.
    bool read(ConnectionID id, int fd) {
        char buffer[readChunkBytes];
        for (;;) {
            ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count > 0) {
                if (!isSilenced() && onData) onData(id, std::string_view(buffer, static_cast<std::size_t>(count)));
                return true;
            }
            if (count < 0 && errno == EINTR) continue;
            return count < 0 && errno == EAGAIN;
        }
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<ConnectionID> ids;
        for (;;) {
            std::vector<ConnectionID> ended;
            int timeout = -1;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                auto now = Clock::now();
                fds.assign({{wakeFD, POLLIN, 0}, {listenFD, POLLIN, 0}});
                ids.assign({0, 0});
                for (auto it = connections.begin(); it != connections.end();) {
                    auto& [id, connection] = *it;
                    ++it;
                    if (connection.closeRequested && (connection.pending() == 0 || now >= connection.closeBy)) {
                        ended.push_back(id);
                        drop(id);
                        continue;
                    }
                    short events = 0;
                    if (!connection.closeRequested && connection.pending() < pendingOutputLimit) events |= POLLIN;
                    if (connection.pending() > 0) events |= POLLOUT;
                    if (connection.closeRequested) {
                        auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.closeBy - now).count();
                        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
                    }
                    fds.push_back({connection.fd, events, 0});
                    ids.push_back(id);
                }
            }
            report(ended);
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto ignored = ::read(wakeFD, &count, sizeof count);
            }
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                if (fds[1].revents & POLLIN) accept();
            }
            ended.clear();
            for (std::size_t index = 2; index < fds.size(); ++index) {
                short revents = fds[index].revents;
                if (revents == 0) continue;
                ConnectionID id = ids[index];
                bool alive = true;
                if (revents & POLLOUT) {
                    std::lock_guard lock(mutex);
                    auto found = connections.find(id);
                    if (found != connections.end()) alive = flush(found->second);
                }
                if (alive && (revents & (POLLIN | POLLHUP | POLLERR))) {
                    bool wantsInput = fds[index].events & POLLIN;
                    alive = wantsInput ? read(id, fds[index].fd) : !(revents & (POLLHUP | POLLERR));
                }
                if (!alive) {
                    std::lock_guard lock(mutex);
                    if (connections.contains(id)) {
                        drop(id);
                        ended.push_back(id);
                    }
                }
                if (isStopping()) break;
            }
            report(ended);
        }
        shutDown();
    }

    bool isStopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Ends the listener and every connection when the loop leaves.
    void shutDown() {
        std::vector<ConnectionID> ended;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, connection] : connections) {
                ::close(connection.fd);
                ended.push_back(id);
            }
            connections.clear();
            closeListener();
        }
        report(ended);
    }

    // Needs the lock.
    void closeListener() {
        if (listenFD < 0) return;
        ::close(listenFD);
        listenFD = -1;
        // Only the file this transport bound goes; a newer server's socket at the same path stays.
        struct stat info {};
        if (::lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == socketDevice &&
            info.st_ino == socketInode) {
            ::unlink(socketPath.c_str());
        }
    }
};

UnixSocketTransport::UnixSocketTransport(DataHandler onData, DisconnectHandler onDisconnect)
    : state_(std::make_shared<State>()) {
    state_->onData = std::move(onData);
    state_->onDisconnect = std::move(onDisconnect);
    state_->wakeFD = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->wakeFD < 0) fail(errno, "eventfd");
}

UnixSocketTransport::~UnixSocketTransport() {
    {
        std::lock_guard lock(state_->mutex);
        state_->silenced = true;
    }
    stop();
}

void UnixSocketTransport::start(const std::filesystem::path& socketPath) {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.listenFD >= 0 && !state.stopping) return;
    if (state.thread.joinable()) {
        if (state.thread.get_id() == std::this_thread::get_id()) fail(EBUSY, "transport still stopping");
        lock.unlock();
        state.thread.join();
        lock.lock();
    }
    state.stopping = false;
    std::string path = socketPath.string();
    sockaddr_un address{};
    socklen_t length = 0;
    if (int error = UnixSocket::makeAddress(path, address, length)) fail(error, "socket path " + path);
    makeFolders(socketPath.parent_path());
    requirePrivateFolder(socketPath.parent_path());
    clearStaleSocket(path);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(errno, "socket");
    // The file bind makes takes its mode from the socket's own, so it is never open to others,
    // not even for a moment; chmod afterwards covers kernels that do not do so.
    ::fchmod(fd, 0600);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        int error = errno;
        ::close(fd);
        fail(error, "cannot bind " + path);
    }
    struct stat info {};
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        fail(error, "cannot listen at " + path);
    }
    state.listenFD = fd;
    state.socketPath = path;
    state.socketDevice = info.st_dev;
    state.socketInode = info.st_ino;
    // The thread holds the state too, so a transport released from its own callback can go away.
    state.thread = std::thread([shared = state_] { shared->run(); });
}

void UnixSocketTransport::stop() {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    if (!state.thread.joinable()) {
        state.closeListener();
        return;
    }
    state.stopping = true;
    state.wake();
    if (state.thread.get_id() == std::this_thread::get_id()) {
        // Called from a callback: the loop ends once it returns. A transport going away from
        // here leaves its thread to finish on its own.
        if (state.silenced) state.thread.detach();
        return;
    }
    lock.unlock();
    state.thread.join();
}

void UnixSocketTransport::send(ConnectionID connection, std::string bytes) {
    if (bytes.empty()) return;
    auto& state = *state_;
    std::lock_guard lock(state.mutex);
    auto found = state.connections.find(connection);
    if (found == state.connections.end() || found->second.closeRequested) return;
    auto& entry = found->second;
    bool wasIdle = entry.pending() == 0;
    entry.output += bytes;
    if (!wasIdle) return;
    if (!State::flush(entry)) {
        entry.closeRequested = true;
        entry.closeBy = Clock::now();
    }
    // The loop has to watch for room to write the rest, or close a connection that broke.
    if (entry.pending() > 0 || entry.closeRequested) state.wake();
}

void UnixSocketTransport::close(ConnectionID connection) {
    auto& state = *state_;
    std::lock_guard lock(state.mutex);
    auto found = state.connections.find(connection);
    if (found == state.connections.end() || found->second.closeRequested) return;
    found->second.closeRequested = true;
    found->second.closeBy = Clock::now() + std::chrono::milliseconds(closeLingerMilliseconds);
    state.wake();
}

bool UnixSocketTransport::isListening() const {
    std::lock_guard lock(state_->mutex);
    return state_->listenFD >= 0 && !state_->stopping;
}

}  // namespace lirvex
