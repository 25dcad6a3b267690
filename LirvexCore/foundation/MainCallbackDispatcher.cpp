/*
 * Keeps two process-wide states behind function-local statics: the main queue's pending work and
 * the installed host scheduler. MainQueue accepts work from any thread and runs it only when
 * someone drains it. dispatch hands each completion to the host when one is installed and to this
 * queue otherwise. Both states are allocated and never freed, so they stay usable during static
 * destruction.
 */
#include "LirvexCore/foundation/MainCallbackDispatcher.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace lirvex {
namespace {

struct MainQueueState {
    std::mutex mutex;
    std::condition_variable added;
    std::deque<std::function<void()>> items;
};

MainQueueState& mainQueue() {
    static auto* state = new MainQueueState();  // outlives every static destructor
    return *state;
}

struct DispatcherState {
    std::mutex lock;
    MainCallbackDispatcher::Host stored;
};

DispatcherState& dispatcher() {
    static auto* state = new DispatcherState();
    return *state;
}

}  // namespace

void MainQueue::async(std::function<void()> work) {
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(work));
    q.added.notify_all();
}

std::size_t MainQueue::drain() {
    auto& q = mainQueue();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(q.mutex);
        // Swapping the batch out frees the lock before any work runs, so work may queue more
        // items; those wait for the next drain.
        batch.swap(q.items);
    }
    for (auto& work : batch) work();
    return batch.size();
}

std::size_t MainQueue::drainWaiting(double seconds) {
    auto& q = mainQueue();
    {
        std::unique_lock lock(q.mutex);
        // Wakes as soon as an item is queued; on timeout drain still runs and may return 0.
        q.added.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !q.items.empty(); });
    }
    return drain();
}

bool MainQueue::isMainThread() {
    // On Linux the main thread's task id is the process id.
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

void MainCallbackDispatcher::install(Host host) {
    auto& state = dispatcher();
    std::lock_guard lock(state.lock);
    state.stored = std::move(host);
}

bool MainCallbackDispatcher::isHostInstalled() {
    auto& state = dispatcher();
    std::lock_guard lock(state.lock);
    return static_cast<bool>(state.stored);
}

void MainCallbackDispatcher::dispatch(Completion completion) {
    Host host;
    {
        auto& state = dispatcher();
        std::lock_guard lock(state.lock);
        // The host is copied and called outside the lock, so an install made during a dispatch
        // affects only later dispatches.
        host = state.stored;
    }
    if (host) {
        host(std::move(completion));
        return;
    }
    MainQueue::async(std::move(completion));
}

void MainCallbackDispatcher::assumeMainActor(const std::function<void()>& function) {
    // Off the main thread this is a programming error and stops the process.
    if (!MainQueue::isMainThread()) {
        std::fputs("lirvex: main-thread work called from another thread\n", stderr);
        std::abort();
    }
    function();
}

}  // namespace lirvex
