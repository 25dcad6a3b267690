#pragma once

#include <cstddef>
#include <functional>

namespace lirvex {

// The process's main queue. Nothing runs it on its own: the main thread of the host program
// drains it (a command-line program does so while it waits, a test when it wants completions).
struct MainQueue {
    static void async(std::function<void()> work);
    // Runs what is queued now, on the calling thread; returns how many items ran.
    static std::size_t drain();
    // Waits up to the given seconds for at least one item, then drains; returns how many ran.
    static std::size_t drainWaiting(double seconds);
    // Whether the calling thread is the process's main thread.
    static bool isMainThread();
};

// The one way core services hand a completion back to the user interface. A host may install
// its own scheduler; without one, completions go to the main queue.
struct MainCallbackDispatcher {
    using Completion = std::function<void()>;
    using Host = std::function<void(Completion)>;

    static void install(Host host);
    static bool isHostInstalled();
    static void dispatch(Completion completion);
    // Runs the function now; the caller must be on the main thread.
    static void assumeMainActor(const std::function<void()>& function);
};

}  // namespace lirvex
