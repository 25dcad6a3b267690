#pragma once

#include "LirvexCore/foundation/Clock.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lirvex {

class FileWatcher;
class SerialQueue;

// Tells its owner which files changed under a set of watched folders and files. Changes made
// after the watcher was created are gathered from the first one for `latency` seconds and handed
// over as one batch of paths (one per event, in the order seen, repeats kept) on the watcher's
// own serial queue "lirvex.watcher", never on the main thread. It neither filters nor coalesces;
// the handler decides what a change means. There is no restart: to watch again, make a new one.
//
// A watched path that is a symbolic link is followed. A path that cannot be watched is not
// passed over in silence: it is written to the log and listed by `unwatchedPaths`, and a watcher
// none of whose paths can be watched is idle from the start.
class WorkspaceWatcher {
public:
    using Handler = std::function<void(const std::vector<std::string>& paths)>;

    static constexpr const char* queueLabel = "lirvex.watcher";

    // With an empty list nothing is watched and the handler is dropped uncalled.
    WorkspaceWatcher(std::vector<std::string> paths, double latency, Handler handler,
                     std::shared_ptr<MonotonicClock> clock = MonotonicClock::system());
    // Stops as `stop` does.
    ~WorkspaceWatcher();
    WorkspaceWatcher(const WorkspaceWatcher&) = delete;
    WorkspaceWatcher& operator=(const WorkspaceWatcher&) = delete;

    bool isRunning() const;
    // The paths given at creation, as given, that are not being watched.
    const std::vector<std::string>& unwatchedPaths() const { return unwatched_; }
    // Once this returns the handler is not running and never runs again, also for a batch that was
    // already gathered. Stopping an idle watcher does nothing.
    void stop();

private:
    struct Batches;
    std::shared_ptr<Batches> batches_;
    std::unique_ptr<SerialQueue> queue_;
    mutable std::mutex mutex_;
    std::unique_ptr<FileWatcher> stream_;
    std::vector<std::string> unwatched_;
};

}  // namespace lirvex
