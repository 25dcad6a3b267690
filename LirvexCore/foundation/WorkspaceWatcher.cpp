#include "LirvexCore/foundation/WorkspaceWatcher.h"

#include "LirvexCore/foundation/SerialQueue.h"
#include "LirvexCore/platform/FileWatcher.h"

namespace lirvex {

// The paths gathered since the last batch, shared by the file watcher's thread and the queue.
struct WorkspaceWatcher::Batches {
    std::mutex mutex;
    std::vector<std::string> pending;
    bool flushScheduled = false;
    bool stopped = false;
    std::shared_ptr<Handler> handler;

    // On the queue: hands the gathered paths over unless the watcher stopped meanwhile.
    void flush() {
        std::vector<std::string> batch;
        std::shared_ptr<Handler> current;
        {
            std::lock_guard lock(mutex);
            flushScheduled = false;
            if (stopped) return;
            batch.swap(pending);
            current = handler;
        }
        if (current && !batch.empty()) (*current)(batch);
    }
};

WorkspaceWatcher::WorkspaceWatcher(std::vector<std::string> paths, double latency, Handler handler,
                                   std::shared_ptr<MonotonicClock> clock)
    : batches_(std::make_shared<Batches>()), queue_(std::make_unique<SerialQueue>(queueLabel, std::move(clock))) {
    if (paths.empty()) return;
    batches_->handler = std::make_shared<Handler>(std::move(handler));
    // The stream is stopped before the queue goes away, so the raw queue pointer stays valid.
    SerialQueue* queue = queue_.get();
    auto batches = batches_;
    auto stream = std::make_unique<FileWatcher>(paths, [batches, queue, latency](std::vector<std::string> changed) {
        std::lock_guard lock(batches->mutex);
        if (batches->stopped) return;
        batches->pending.insert(batches->pending.end(), std::make_move_iterator(changed.begin()),
                                std::make_move_iterator(changed.end()));
        if (batches->flushScheduled) return;
        batches->flushScheduled = true;
        queue->asyncAfter(latency, [batches] { batches->flush(); });
    });
    unwatched_ = stream->unwatchedPaths();
    if (stream->isRunning()) stream_ = std::move(stream);
}

WorkspaceWatcher::~WorkspaceWatcher() { stop(); }

bool WorkspaceWatcher::isRunning() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr;
}

void WorkspaceWatcher::stop() {
    std::unique_ptr<FileWatcher> stream;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
    }
    if (!stream) return;
    stream->stop();
    {
        std::lock_guard lock(batches_->mutex);
        batches_->stopped = true;
        batches_->pending.clear();
        batches_->handler.reset();
    }
    // Wait for a handler that is running right now, unless it is the one calling.
    if (!queue_->isCurrent()) queue_->sync([] {});
}

}  // namespace lirvex
