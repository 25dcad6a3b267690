#include "LirvexCore/platform/FileWatcher.h"

#include "LirvexCore/platform/PlatformLog.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace lirvex {
namespace {

constexpr std::uint32_t folderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Whether a watched folder was named by the caller or found below one. A folder the caller names
// may be a symbolic link, and then the folder it leads to is watched; a link found inside a tree
// is never followed, since it may lead anywhere, the tree itself included.
enum class Reach { named, found };

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

struct FileWatcher::State {
    // A watched folder: all of it (a watched tree), or only the named files in it (watched files,
    // followed through their folder so that a file replaced by rename stays watched).
    struct Watch {
        std::string path;
        bool wholeFolder = false;
        std::set<std::string> names;
    };

    Handler handler;
    int inotifyFD = -1;
    int wakeFD = -1;
    std::map<int, Watch> watches;  // touched only by the constructor, then by the watcher's thread
    std::vector<std::string> roots;
    std::thread thread;
    std::mutex stopMutex;
    std::atomic<bool> stopping{false};

    ~State() {
        if (inotifyFD >= 0) ::close(inotifyFD);
        if (wakeFD >= 0) ::close(wakeFD);
    }

    // Leaves errno as the kernel set it when no watch could be placed. A folder found below a root
    // that is gone or replaced by a file by now is a race with the person's own changes, not worth
    // a log line; the caller reports a root that cannot be watched.
    int addWatch(const std::string& folder, Reach reach) {
        const std::uint32_t mask = reach == Reach::named ? folderEvents : folderEvents | IN_DONT_FOLLOW;
        int wd = ::inotify_add_watch(inotifyFD, folder.c_str(), mask);
        if (wd < 0 && reach == Reach::found && errno != ENOENT && errno != ENOTDIR) {
            const int error = errno;
            PlatformLog("watcher").error("cannot watch " + folder + ": " + std::strerror(error));
            errno = error;
        }
        return wd;
    }

    // Watches the folder and every folder below it (symbolic links below it are not followed);
    // appends the paths found below it to `found`. False when the folder itself got no watch.
    bool addTree(const std::string& folder, std::vector<std::string>* found, Reach reach = Reach::found) {
        int wd = addWatch(folder, reach);
        if (wd < 0) return false;
        auto& watch = watches[wd];
        if (watch.path.empty()) watch.path = folder;
        watch.wholeFolder = true;
        DIR* directory = ::opendir(folder.c_str());
        if (!directory) return true;
        std::vector<std::string> subfolders;
        while (dirent* entry = ::readdir(directory)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = folder == "/" ? "/" + name : folder + "/" + name;
            if (found) found->push_back(path);
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                isFolder = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (isFolder) subfolders.push_back(std::move(path));
        }
        ::closedir(directory);
        for (const auto& subfolder : subfolders) addTree(subfolder, found);
        return true;
    }

    // Drops the watches of a folder that moved away and of everything below it.
    void removeTree(const std::string& folder) {
        const std::string prefix = folder + "/";
        for (auto it = watches.begin(); it != watches.end();) {
            if (it->second.path == folder || it->second.path.starts_with(prefix)) {
                ::inotify_rm_watch(inotifyFD, it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A path that cannot be watched is logged and refused, so that the owner can tell the person
    // instead of waiting for changes that will never be reported.
    bool addRoot(const std::string& given) {
        std::string path = withoutTrailingSlash(given);
        if (!path.empty() && watchRoot(path)) return true;
        const int error = path.empty() ? ENOENT : errno;
        PlatformLog("watcher").error("cannot watch " + given + ": " + std::strerror(error));
        return false;
    }

    // Paths are reported as the caller wrote them, also below a root that is a symbolic link.
    bool watchRoot(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            if (!addTree(path, nullptr, Reach::named)) return false;
            roots.push_back(path);
            return true;
        }
        // A file is watched through its folder, so that a file replaced by rename stays watched.
        auto slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        int wd = addWatch(folder, Reach::named);
        if (wd < 0) return false;
        roots.push_back(path);
        auto& watch = watches[wd];
        if (watch.path.empty()) watch.path = folder;
        watch.names.insert(path.substr(slash == std::string::npos ? 0 : slash + 1));
        return true;
    }

    void handle(const inotify_event& event, std::vector<std::string>& batch) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: everything watched may have changed.
            batch.insert(batch.end(), roots.begin(), roots.end());
            return;
        }
        auto found = watches.find(event.wd);
        if (found == watches.end()) return;
        if (event.mask & IN_IGNORED) {
            watches.erase(found);
            return;
        }
        const Watch& watch = found->second;
        if (event.len == 0) {
            if (watch.wholeFolder) batch.push_back(watch.path);
            return;
        }
        std::string name = event.name;
        if (!watch.wholeFolder && !watch.names.contains(name)) return;
        std::string path = watch.path == "/" ? "/" + name : watch.path + "/" + name;
        batch.push_back(path);
        if (!watch.wholeFolder || !(event.mask & IN_ISDIR)) return;
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            addTree(path, &batch);
        } else if (event.mask & IN_MOVED_FROM) {
            removeTree(path);
        }
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotifyFD, POLLIN, 0}, {wakeFD, POLLIN, 0}};
        while (!stopping.load()) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (stopping.load() || (fds[1].revents & POLLIN)) break;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t count = ::read(inotifyFD, buffer, sizeof buffer);
            if (count <= 0) {
                if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                break;
            }
            std::vector<std::string> batch;
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                handle(*event, batch);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (!batch.empty() && !stopping.load()) handler(std::move(batch));
        }
    }
};

FileWatcher::FileWatcher(const std::vector<std::string>& paths, Handler handler) {
    if (paths.empty()) return;
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    state->inotifyFD = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state->wakeFD = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->inotifyFD < 0 || state->wakeFD < 0) {
        PlatformLog("watcher").error(std::string("cannot start watching: ") + std::strerror(errno));
        unwatched_ = paths;
        return;
    }
    for (const auto& path : paths) {
        if (!state->addRoot(path)) unwatched_.push_back(path);
    }
    // Nothing could be watched: stay idle, as without paths.
    if (state->roots.empty()) return;
    // The thread holds the state too, so a watcher stopped from its own handler can go away.
    state->thread = std::thread([state] { state->run(); });
    state_ = std::move(state);
}

FileWatcher::~FileWatcher() { stop(); }

bool FileWatcher::isRunning() const { return state_ && !state_->stopping.load(); }

const std::vector<std::string>& FileWatcher::unwatchedPaths() const { return unwatched_; }

void FileWatcher::stop() {
    if (!state_) return;
    std::shared_ptr<State> state = std::move(state_);
    std::lock_guard lock(state->stopMutex);
    state->stopping.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(state->wakeFD, &one, sizeof one);
    if (!state->thread.joinable()) return;
    if (state->thread.get_id() == std::this_thread::get_id()) {
        state->thread.detach();  // the loop ends once the handler returns
    } else {
        state->thread.join();
    }
}

}  // namespace lirvex
