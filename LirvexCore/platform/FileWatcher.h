#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lirvex {

// Reports changes under a set of folders (recursively, including folders created later) and files
// on inotify. Each batch holds the paths of the events read together, one per event, in the
// kernel's order; a folder being changed is reported as itself, and files found in a folder that
// appeared are reported too. Only changes after construction are seen: the watches are in place
// when the constructor returns. The handler runs on the watcher's own thread.
//
// A given path that is a symbolic link is followed (its changes are reported under the path as
// given); links found below a watched folder are not. A given path that cannot be watched (its
// folder is missing or unreadable, the kernel's watch limit is reached) is written to the log
// and listed by `unwatchedPaths`.
class FileWatcher {
public:
    using Handler = std::function<void(std::vector<std::string> paths)>;

    // Without any path that can be watched, or when the kernel gives no inotify instance, the
    // watcher is idle.
    FileWatcher(const std::vector<std::string>& paths, Handler handler);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    bool isRunning() const;
    // The given paths, as given, that no watch could be placed for.
    const std::vector<std::string>& unwatchedPaths() const;
    // Once this returns the handler is not running and is never called again; called from the
    // handler itself, it ends the watch after the handler returns.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::string> unwatched_;
};

}  // namespace lirvex
