#pragma once

#include "LirvexCore/foundation/Clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace lirvex {

// A serial queue: submitted work runs one item at a time, in order. A stateful service owns one
// and enters it once per public call. Work given to `async` or `asyncAfter` runs on the queue's
// worker thread, started by the first such submission. Such work that runs out of memory
// (std::bad_alloc) ends there, as its refusal, and the queue goes on with the next item; any other
// exception escaping it leaves the worker thread and ends the process (std::terminate), because no
// one is waiting to receive it. `sync` hands the work's exception back to its caller instead.
class SerialQueue {
public:
    using Work = std::function<void()>;

    // Cancels a delayed submission that has not run yet.
    class Timer {
    public:
        void cancel() { if (cancelled_) cancelled_->store(true); }
        bool isCancelled() const { return cancelled_ && cancelled_->load(); }

    private:
        friend class SerialQueue;
        std::shared_ptr<std::atomic<bool>> cancelled_;
    };

    explicit SerialQueue(std::string label, std::shared_ptr<MonotonicClock> clock = MonotonicClock::system());
    ~SerialQueue();  // finishes the work already submitted, drops delayed work not yet due
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    const std::shared_ptr<MonotonicClock>& clock() const { return core_->clock; }
    bool isCurrent() const;

    void async(Work work);
    Timer asyncAfter(double seconds, Work work);
    Timer asyncAtNanoseconds(std::int64_t deadline, Work work);

    // Runs the function on the queue and waits for it; its value or exception comes back.
    // Calling it from the queue itself runs the function in place rather than deadlocking. When
    // nothing else is running or waiting, the function runs on the caller's thread while the queue
    // is held for it: the caller waits either way, and handing the work to the worker and back
    // would cost two thread wake-ups, each a wait for a processor on a busy machine (a store's
    // public call made from a short command-line process is mostly this case).
    template <class F>
    auto sync(F&& f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) return f();
        if (enterInPlace()) {
            InPlace held(core_);
            return f();
        }
        std::packaged_task<R()> task(std::forward<F>(f));
        auto future = task.get_future();
        async([&task] { task(); });
        return future.get();
    }

private:
    // What the worker thread works on. The worker shares it, so a queue whose last owner lets go
    // of it from one of its own items (the destructor then detaches the worker) leaves the worker
    // a whole state to finish that item and the rest on.
    struct Core {
        std::shared_ptr<MonotonicClock> clock;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Work> ready;
        std::multimap<std::int64_t, std::pair<std::shared_ptr<std::atomic<bool>>, Work>> delayed;
        bool stopping = false;
        bool busy = false;  // an item runs, on the worker or in place
        std::atomic<std::thread::id> workerID{};
        std::atomic<std::thread::id> inPlaceID{};

        // Takes the queue for the calling thread when nothing runs, is ready or is due.
        bool enterInPlace();
        void leaveInPlace();
        void run();
    };
    // Holds the queue for a caller running work in place, and hands it back, even when the work
    // let go of the queue itself.
    struct InPlace {
        std::shared_ptr<Core> core;
        explicit InPlace(std::shared_ptr<Core> held) : core(std::move(held)) {}
        ~InPlace() { core->leaveInPlace(); }
        InPlace(const InPlace&) = delete;
        InPlace& operator=(const InPlace&) = delete;
    };
    bool enterInPlace() { return core_->enterInPlace(); }

    // Under the core's mutex.
    void startWorkerIfNeeded();

    std::string label_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<std::function<void()>> clockObserver_;
    std::thread worker_;
};

}  // namespace lirvex
